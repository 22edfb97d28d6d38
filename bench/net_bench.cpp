// Cost of the peer framing: cutting a receive stream that arrives in 64 KiB reads (as the socket thread
// delivers it) into messages, a 32 MiB message arriving piece by piece, and composing "inv" messages
// into a send stream. Prints one line per figure.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/framing.h"
#include "net/peer.h"
#include "net/protocol.h"
#include "runtime/serialize.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr size_t READ_SIZE = 65536;  // one recv() of the socket thread

std::vector<unsigned char> Frame(const std::string& strCommand,
                                 const std::vector<unsigned char>& vchPayload) {
    CDataStream ss(0);
    ss << CMessageHeader(strCommand, static_cast<uint32_t>(vchPayload.size()));
    ss.write(vchPayload);
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

// A peer on one end of a socket pair; nothing is ever sent on it.
struct BenchPeer {
    int hOther = -1;
    std::unique_ptr<CPeer> pPeer;
    BenchPeer() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        hOther = fds[1];
        pPeer = std::make_unique<CPeer>(fds[0], CPeerAddress::FromBytes(10, 0, 0, 1, 1), false);
    }
    ~BenchPeer() {
        pPeer.reset();
        if (hOther >= 0) ::close(hOther);
    }
};

// Feeds vchTraffic in READ_SIZE pieces with one ProcessMessages pass after each; returns the seconds.
double FeedInReads(CPeer& peer, const std::vector<unsigned char>& vchTraffic) {
    const Clock::time_point start = Clock::now();
    LOCK(peer.csRecv);
    for (size_t nPos = 0; nPos < vchTraffic.size(); nPos += READ_SIZE) {
        const size_t n = std::min(READ_SIZE, vchTraffic.size() - nPos);
        peer.ssRecv.write(std::span<const unsigned char>(vchTraffic.data() + nPos, n));
        ProcessMessages(&peer);
    }
    return SecondsSince(start);
}

}  // namespace

int main() {
    uint64_t nMessages = 0, nPayloadBytes = 0;
    nethooks::ProcessMessage.Install([&](CPeer*, const std::string&, CDataStream& vRecv) {
        ++nMessages;
        nPayloadBytes += vRecv.size();
        return true;
    });

    BenchPeer peer;
    if (!peer.pPeer) {
        std::printf("net: socketpair failed\n");
        return 1;
    }

    // Small messages as a busy peer sends them: an "inv" of one item and a "ping", alternately.
    std::vector<unsigned char> vchInvPayload(1 + 36, 0x11);
    vchInvPayload[0] = 1;
    const std::vector<unsigned char> vchInv = Frame("inv", vchInvPayload), vchPing = Frame("ping", {});
    std::vector<unsigned char> vchSmall;
    const int nPairs = 200000;
    for (int i = 0; i < nPairs; ++i) {
        vchSmall.insert(vchSmall.end(), vchInv.begin(), vchInv.end());
        vchSmall.insert(vchSmall.end(), vchPing.begin(), vchPing.end());
    }
    double dSeconds = FeedInReads(*peer.pPeer, vchSmall);
    std::printf("ProcessMessages small messages:     %9.0f messages/s, %6.1f MB/s (%llu messages)\n",
                static_cast<double>(nMessages) / dSeconds,
                static_cast<double>(vchSmall.size()) / dSeconds / 1e6,
                static_cast<unsigned long long>(nMessages));

    // The largest message there is, arriving in reads: waits as incomplete, then one copy out.
    nMessages = 0;
    const std::vector<unsigned char> vchBig =
        Frame("block", std::vector<unsigned char>(MAX_MESSAGE_SIZE, 0x5A));
    const int nBigRounds = 4;
    dSeconds = 0;
    for (int i = 0; i < nBigRounds; ++i) dSeconds += FeedInReads(*peer.pPeer, vchBig);
    std::printf("ProcessMessages 32 MiB messages:    %9.1f MB/s (%llu messages, %d reads each)\n",
                static_cast<double>(vchBig.size()) * nBigRounds / dSeconds / 1e6,
                static_cast<unsigned long long>(nMessages), static_cast<int>(vchBig.size() / READ_SIZE + 1));

    // Garbage only: each pass keeps the last 20 bytes.
    const std::vector<unsigned char> vchGarbage(64 * 1024 * 1024, 0x01);
    dSeconds = FeedInReads(*peer.pPeer, vchGarbage);
    std::printf("ProcessMessages garbage:            %9.1f MB/s\n",
                static_cast<double>(vchGarbage.size()) / dSeconds / 1e6);

    // Composition: "inv" messages of 1000 items into a send stream that is drained now and then.
    std::vector<CInv> vInv(1000);
    for (size_t i = 0; i < vInv.size(); ++i) vInv[i] = CInv(MSG_TX, uint256(i));
    const int nCompose = 20000;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < nCompose; ++i) {
        peer.pPeer->SendPeerMessage("inv", vInv);
        if (i % 64 == 63) {
            LOCK(peer.pPeer->csSend);
            peer.pPeer->ssSend.clear();
        }
    }
    dSeconds = SecondsSince(start);
    std::printf("SendPeerMessage inv of 1000 items:  %9.0f messages/s, %6.1f MB/s\n", nCompose / dSeconds,
                nCompose * (20.0 + 3 + 36000) / dSeconds / 1e6);
    return 0;
}
