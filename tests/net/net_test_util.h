// Helpers for the peer-network tests: peers on one end of a local socket pair, frames built byte by
// byte, the messages a peer has queued for sending, and peers listed in vPeers for one test.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/net.h"
#include "net/peer.h"
#include "net/protocol.h"
#include "runtime/options.h"
#include "runtime/util.h"

namespace nettest {

using Bytes = std::vector<unsigned char>;

// A CPeer on one end of a socketpair; the test keeps the other end (closed when the object ends).
struct PeerOnSocketPair {
    int hOtherEnd = -1;
    std::unique_ptr<CPeer> pPeer;

    explicit PeerOnSocketPair(bool fInbound = false,
                              const CPeerAddress& addr = CPeerAddress::FromBytes(10, 1, 2, 3, 4567, 1)) {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair failed";
            return;
        }
        hOtherEnd = fds[1];
        // Reads on the test's end never wait long, whatever the code under test does.
        timeval tv{2, 0};
        ::setsockopt(hOtherEnd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        pPeer = std::make_unique<CPeer>(fds[0], addr, fInbound);
    }
    ~PeerOnSocketPair() {
        pPeer.reset();
        if (hOtherEnd >= 0) ::close(hOtherEnd);
    }
    PeerOnSocketPair(const PeerOnSocketPair&) = delete;
    PeerOnSocketPair& operator=(const PeerOnSocketPair&) = delete;

    CPeer& operator*() const { return *pPeer; }
    CPeer* operator->() const { return pPeer.get(); }
    CPeer* get() const { return pPeer.get(); }
};

inline Bytes Header(const Bytes& vchStart, const std::string& strCommand, uint32_t nSize) {
    Bytes v(vchStart);
    Bytes vchCommand(MESSAGE_COMMAND_SIZE, 0);
    std::copy_n(strCommand.begin(), std::min(strCommand.size(), MESSAGE_COMMAND_SIZE), vchCommand.begin());
    v.insert(v.end(), vchCommand.begin(), vchCommand.end());
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(nSize >> (8 * i)));
    return v;
}

inline Bytes SelectedStart() {
    return Bytes(MessageStart().begin(), MessageStart().end());
}

// A whole message of the selected network.
inline Bytes Frame(const std::string& strCommand, const Bytes& vchPayload = {}) {
    Bytes v = Header(SelectedStart(), strCommand, static_cast<uint32_t>(vchPayload.size()));
    v.insert(v.end(), vchPayload.begin(), vchPayload.end());
    return v;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes v;
    for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

inline Bytes Unread(const CDataStream& ss) {
    return Bytes(ss.begin(), ss.end());
}

struct SentMessage {
    std::string strCommand;
    Bytes vchPayload;
};

// Cuts the peer's unsent bytes into messages, checking that every header is valid and that its size
// field matches the bytes that follow. Consumes nothing.
inline std::vector<SentMessage> SentMessages(CPeer& peer) {
    std::vector<SentMessage> v;
    LOCK(peer.csSend);
    const Bytes vch = Unread(peer.ssSend);
    size_t nPos = 0;
    while (nPos < vch.size()) {
        if (vch.size() - nPos < MESSAGE_HEADER_SIZE) {
            ADD_FAILURE() << "truncated header in the send stream";
            break;
        }
        CDataStream ss(std::span<const unsigned char>(vch.data() + nPos, MESSAGE_HEADER_SIZE), 0);
        CMessageHeader hdr;
        ss >> hdr;
        EXPECT_TRUE(hdr.IsValid());
        nPos += MESSAGE_HEADER_SIZE;
        if (vch.size() - nPos < hdr.nMessageSize) {
            ADD_FAILURE() << "size field of " << hdr.GetCommand() << " exceeds the bytes sent";
            break;
        }
        v.push_back(
            {hdr.GetCommand(), Bytes(vch.begin() + static_cast<std::ptrdiff_t>(nPos),
                                     vch.begin() + static_cast<std::ptrdiff_t>(nPos + hdr.nMessageSize))});
        nPos += hdr.nMessageSize;
    }
    return v;
}

// Drops whatever the peer has queued (its "version" included).
inline void DrainSend(CPeer& peer) {
    LOCK(peer.csSend);
    peer.ssSend.clear();
}

// Lists peers in vPeers for the life of the object and unlists them afterwards.
class ListedPeers {
public:
    explicit ListedPeers(std::vector<CPeer*> v) : vListed(std::move(v)) {
        LOCK(csPeers);
        vPeers.insert(vPeers.end(), vListed.begin(), vListed.end());
    }
    ~ListedPeers() {
        LOCK(csPeers);
        for (CPeer* p : vListed) std::erase(vPeers, p);
    }
    ListedPeers(const ListedPeers&) = delete;
    ListedPeers& operator=(const ListedPeers&) = delete;

private:
    std::vector<CPeer*> vListed;
};

// Mock time and the "net" log category for one test; both restored afterwards.
class ScopedNetTestClock {
public:
    explicit ScopedNetTestClock(int64_t nTime) : fOldDebug(fDebugLog) {
        SetMockTime(nTime);
        fDebugLog = true;
    }
    ~ScopedNetTestClock() {
        SetMockTime(0);
        fDebugLog = fOldDebug;
    }
    ScopedNetTestClock(const ScopedNetTestClock&) = delete;
    ScopedNetTestClock& operator=(const ScopedNetTestClock&) = delete;

private:
    bool fOldDebug;
};

}  // namespace nettest
