// The socket and message threads against local socket pairs and 127.0.0.1 connections, with mock time
// for every rule measured in seconds: removal of closing peers (at once when drained, after 60 s when
// stuck), destruction only after 300 s and the last hold, the inbound limit, the inactivity rules, a
// message travelling through both threads each way, the diagnostics report and the restart after an
// exception, StopNode waiting for the threads and the miners, start-up failures, the threads StartNode
// starts and the address it takes from the wallet, and the external-address probe against a loopback
// HTTP server. The overlay threads are stand-ins throughout, so no test dials beyond 127.0.0.1.
#include "net/netthreads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chain/chainstate.h"
#include "consensus/chainparams.h"
#include "net/churn.h"
#include "net/discoveryhooks.h"
#include "net/externalip.h"
#include "net/framing.h"
#include "net/net.h"
#include "net/orv_test_util.h"
#include "net/orvconnect.h"
#include "net/peer.h"
#include "net/protocol_handler.h"
#include "net/peercache.h"
#include "net_test_util.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "storage/db.h"
#include "support/log_capture.h"
#include "support/seam_util.h"
#include "support/socket_test_util.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "wallet/walletdb.h"

namespace {

using namespace std::chrono_literals;
using nettest::Bytes;

constexpr int64_t T0 = 1900000000;

// Polls pred until it holds or 20 s have passed; a hang becomes a failed expectation.
template <typename Pred>
bool WaitFor(Pred&& pred) {
    return orvtest::WaitUntil(std::forward<Pred>(pred), 20s, 2ms);
}

// Waits until the socket thread has completed n more passes.
bool WaitSocketPasses(uint64_t n) {
    const uint64_t nStart = nSocketHandlerPasses;
    return WaitFor([&] { return nSocketHandlerPasses >= nStart + n; });
}

bool IsListed(const std::vector<CPeer*>& v, const CPeer* p) {
    LOCK(csPeers);
    return std::find(v.begin(), v.end(), p) != v.end();
}

void CloseFd(int& h) {
    if (h >= 0) ::close(h);
    h = -1;
}

// Reads exactly n bytes (the socket has a receive time-out); false on end of stream or time-out.
bool ReadExactly(int h, Bytes& vch, size_t n) {
    vch.assign(n, 0);
    size_t nGot = 0;
    while (nGot < n) {
        const ssize_t r = ::recv(h, vch.data() + nGot, n - nGot, 0);
        if (r <= 0) return false;
        nGot += static_cast<size_t>(r);
    }
    return true;
}

void SetReceiveTimeout(int h, int nSeconds) {
    const timeval tv{nSeconds, 0};
    ::setsockopt(h, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// A TCP connection to 127.0.0.1:nPort (host order), or -1.
int ConnectLoopback(uint16_t nPort) {
    const int h = ::socket(AF_INET, SOCK_STREAM, 0);
    if (h < 0) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(nPort);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(h, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(h);
        return -1;
    }
    SetReceiveTimeout(h, 10);
    return h;
}

// A listening socket on 127.0.0.1 with a system-chosen port (returned in nPort, host order).
int ListenLoopback(uint16_t& nPort) {
    const int h = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(sin);
    if (h < 0 || ::bind(h, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || ::listen(h, 16) != 0 ||
        ::getsockname(h, reinterpret_cast<sockaddr*>(&sin), &nLen) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        if (h >= 0) ::close(h);
        return -1;
    }
    nPort = ntohs(sin.sin_port);
    return h;
}

// Relayed peers the churn statistics counted as dropped after their grace period, of every kind.
int64_t GraceDrops(const COrvChurnStats& stats) {
    return stats.nGraceSilent + stats.nGraceNoRecv + stats.nGraceNoSend;
}

class NetThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SelectParams(false);
        {
            LOCK(csChain);
            ResetChainState();
        }
        fStopRequested = false;
        SetMockTime(T0);
        fOldDebug = fDebugLog;
        fDebugLog = true;
        nOldPort = nP2PPort;
        nP2PPort = 0;
        strBindAddress = "127.0.0.1";
        vOldServices = vExternalIpServices;
        vExternalIpServices.clear();
        strOldConnectOrv = strConnectOrv;
        strConnectOrv.clear();
        // Nothing started here may ask the built-in public Nostr relays.
        vOldNostrRelays = vNostrRelays;
        vNostrRelays.clear();
        // Stand-ins for the overlay threads, which would otherwise dial the built-in seed and relays.
        nethooks::ThreadReconnectCachedOrvPeers.Install([] {});
        nethooks::ThreadOrvAccept.Install([] {});
        nethooks::ThreadOrvConnect.Install([](const std::string&) {});
        nethooks::StartNostrSeed.Install([] {});
    }

    void TearDown() override {
        if (fStarted) StopNode();
        DestroyAllPeers();
        for (int& h : vOtherEnds) CloseFd(h);
        fStopRequested = false;
        SetMockTime(0);
        fDebugLog = fOldDebug;
        nP2PPort = nOldPort;
        strBindAddress.clear();
        vExternalIpServices = vOldServices;
        strConnectOrv = strOldConnectOrv;
        vNostrRelays = vOldNostrRelays;
    }

    void Start() {
        std::string strError;
        ASSERT_TRUE(StartNode(strError)) << strError;
        fStarted = true;
        ASSERT_TRUE(WaitSocketPasses(1));
    }

    // A peer on one end of a socket pair, given its creator's hold (its connection's own) and listed in
    // vPeers (which owns it from then on), with its identity and kept-link flag set before. The test
    // keeps the other end; fDrain empties the send stream first.
    CPeer* ListPeer(bool fDrain, int* phOtherEnd = nullptr, const std::string& strMeetingNode = "",
                    const CPeerAddress& addr = CPeerAddress::FromBytes(10, 1, 2, 3, 4567, 1),
                    const std::string& strIdentity = "", bool fKeptLink = false) {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair failed";
            return nullptr;
        }
        SetReceiveTimeout(fds[1], 10);
        vOtherEnds.push_back(fds[1]);
        if (phOtherEnd) *phOtherEnd = fds[1];
        auto pPeer = std::make_unique<CPeer>(fds[0], addr, false);
        if (fDrain) nettest::DrainSend(*pPeer);
        pPeer->strOverlayAddress = strMeetingNode.empty() ? "" : "peer.orv";
        pPeer->strMeetingNode = strMeetingNode;
        pPeer->strPeerIdentity = strIdentity;
        pPeer->fKeptLink = fKeptLink;
        pPeer->AddHold();
        LOCK(csPeers);
        vPeers.push_back(pPeer.get());
        return pPeer.release();
    }

    bool fStarted = false;
    bool fOldDebug = false;
    uint16_t nOldPort = 0;
    std::vector<CExternalIpService> vOldServices;
    std::string strOldConnectOrv;
    std::vector<std::string> vOldNostrRelays;
    std::vector<int> vOtherEnds;
    // Every seam a test here installs a stand-in in goes back to what it was.
    orvtest::SeamsRestorer restoreSeams{nethooks::ThreadReconnectCachedOrvPeers,
                                        nethooks::ThreadOrvAccept,
                                        nethooks::ThreadOrvConnect,
                                        nethooks::StartNostrSeed,
                                        nethooks::ProcessMessage,
                                        nethooks::BuildDiagnosticsReport,
                                        nethooks::MinersActive};
};

TEST_F(NetThreadsTest, DrainedPeerIsRemovedAtOnceAndDestroyedAfterLingerAndLastHold) {
    int hHeldEnd = -1;
    CPeer* pHeld = ListPeer(true, &hHeldEnd);
    CPeer* pFree = ListPeer(true, nullptr, "", CPeerAddress::FromBytes(10, 1, 2, 4, 4567, 1));
    ASSERT_TRUE(pHeld && pFree);
    pHeld->AddHold();  // a user of the peer besides its creator
    Start();

    pHeld->fCloseRequested = true;
    pFree->fCloseRequested = true;
    // Nothing to send or read: removed without waiting for any time to pass.
    ASSERT_TRUE(
        WaitFor([&] { return IsListed(vDisconnectedPeers, pHeld) && IsListed(vDisconnectedPeers, pFree); }));
    EXPECT_FALSE(IsListed(vPeers, pHeld));
    EXPECT_FALSE(IsListed(vPeers, pFree));
    EXPECT_EQ(pHeld->hSock.load(), -1);
    Bytes vch;
    EXPECT_FALSE(ReadExactly(hHeldEnd, vch, 1));  // the socket was closed: end of stream
    // The creator's hold went with the link (a message pass begun earlier may still hold it a moment).
    EXPECT_TRUE(WaitFor([&] { return pHeld->nHolds == 1; }));

    for (int64_t nTime : {T0, T0 + 299}) {
        SetMockTime(nTime);
        ASSERT_TRUE(WaitSocketPasses(3));
        EXPECT_TRUE(IsListed(vDisconnectedPeers, pFree)) << nTime - T0;
        EXPECT_TRUE(IsListed(vDisconnectedPeers, pHeld)) << nTime - T0;
    }
    SetMockTime(T0 + 301);
    EXPECT_TRUE(WaitFor([&] { return !IsListed(vDisconnectedPeers, pFree); }));
    ASSERT_TRUE(WaitSocketPasses(3));
    EXPECT_TRUE(IsListed(vDisconnectedPeers, pHeld));

    pHeld->ReleaseHold();
    EXPECT_TRUE(WaitFor([&] { return !IsListed(vDisconnectedPeers, pHeld); }));
}

TEST_F(NetThreadsTest, StuckPeerIsDroppedAfterSixtySecondsWithItsUnsentCount) {
    orvtest::LogCapture log;
    CPeer* pPeer = ListPeer(true);
    ASSERT_TRUE(pPeer);
    constexpr size_t nQueued = 8 << 20;  // far more than the socket pair buffers
    {
        LOCK(pPeer->csSend);
        pPeer->ssSend.write(Bytes(nQueued, 0x5a));
    }
    Start();
    pPeer->fCloseRequested = true;
    ASSERT_TRUE(WaitSocketPasses(3));  // seen ready to close at T0

    SetMockTime(T0 + 60);
    ASSERT_TRUE(WaitSocketPasses(5));
    EXPECT_TRUE(IsListed(vPeers, pPeer));

    SetMockTime(T0 + 61);
    ASSERT_TRUE(WaitFor([&] { return IsListed(vDisconnectedPeers, pPeer); }));
    StopNode();
    fStarted = false;

    const std::string& strLog = log.Text();
    const std::string strPrefix = "dropping stuck node 10.1.2.3:4567 after 61 s with ";
    const size_t nPos = strLog.find(strPrefix);
    ASSERT_NE(nPos, std::string::npos) << strLog;
    EXPECT_EQ(strLog.find(strPrefix, nPos + 1), std::string::npos) << "logged more than once";
    const long nUnsent = std::strtol(strLog.c_str() + nPos + strPrefix.size(), nullptr, 10);
    EXPECT_GT(nUnsent, 0);
    EXPECT_LT(nUnsent, static_cast<long>(nQueued));
    EXPECT_NE(strLog.find(" bytes unsent\n", nPos), std::string::npos);
}

TEST_F(NetThreadsTest, HundredTwentyFifthInboundIsAcceptedAndTheNextRefused) {
    for (int i = 0; i < 124; ++i)
        ASSERT_TRUE(ListPeer(false, nullptr, "",
                             CPeerAddress::FromBytes(10, 9, static_cast<unsigned char>(i), 1, 4000, 1)));
    Start();
    const uint16_t nPort = LocalHostAddress().GetPort();
    ASSERT_NE(nPort, 0);

    int hFirst = ConnectLoopback(nPort);
    ASSERT_GE(hFirst, 0);
    vOtherEnds.push_back(hFirst);
    ASSERT_TRUE(WaitFor([] { return PeerCount() == 125; }));
    const CPeer* pInbound = nullptr;
    {
        LOCK(csPeers);
        pInbound = vPeers.back();
    }
    EXPECT_TRUE(pInbound->fInboundLink);
    EXPECT_EQ(pInbound->addrPeer.ToStringIP(), "127.0.0.1");
    // Its creator's hold, besides the message thread's while a pass runs.
    EXPECT_TRUE(WaitFor([&] { return pInbound->nHolds == 1; }));
    // The accepted peer's "version" reaches the client.
    Bytes vchHeader;
    ASSERT_TRUE(ReadExactly(hFirst, vchHeader, MESSAGE_HEADER_SIZE));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vchHeader.data()) + MESSAGE_START_SIZE), "version");

    int hSecond = ConnectLoopback(nPort);
    ASSERT_GE(hSecond, 0);
    vOtherEnds.push_back(hSecond);
    char c;
    EXPECT_EQ(::recv(hSecond, &c, 1, 0), 0);  // closed unread
    ASSERT_TRUE(WaitSocketPasses(3));
    EXPECT_EQ(PeerCount(), 125u);
}

TEST_F(NetThreadsTest, AConnectionSelectCannotWatchIsRefused) {
    Start();
    const uint16_t nPort = LocalHostAddress().GetPort();
    orvtest::LogCapture log;
    {
        const orvtest::LowDescriptorsTaken taken;
        if (!taken.Usable()) GTEST_SKIP() << "the descriptor limit leaves no room above FD_SETSIZE";
        const int h = ConnectLoopback(nPort);
        ASSERT_GE(h, FD_SETSIZE);
        vOtherEnds.push_back(h);
        char c;
        EXPECT_EQ(::recv(h, &c, 1, 0), 0);  // closed unread
    }
    ASSERT_TRUE(WaitSocketPasses(3));
    EXPECT_EQ(PeerCount(), 0u);
    EXPECT_NE(log.Text().find(" is beyond what select() watches\n"), std::string::npos) << log.Text();
}

// Queues n bytes for the peer that its other end will not read.
void QueueUnread(CPeer* pPeer, size_t n) {
    LOCK(pPeer->csSend);
    pPeer->ssSend.write(Bytes(n, 0));
}

// Writes vch to the socket on a thread of its own (the writes block while nobody reads), giving up when
// the socket closes.
class BackgroundWriter {
public:
    BackgroundWriter(int h, Bytes vch)
        : done_(std::async(std::launch::async,
                           [h, vch = std::move(vch)] { return orvtest::WriteAll(h, vch); })) {}
    // True when every byte was written within the wait.
    bool Finished() { return done_.wait_for(20s) == std::future_status::ready && done_.get(); }

private:
    std::future<bool> done_;
};

TEST_F(NetThreadsTest, APeerThatKeepsSendingWhileItsRequestsWaitIsDisconnected) {
    int hOtherEnd = -1;
    CPeer* pPeer = ListPeer(true, &hOtherEnd);
    ASSERT_TRUE(pPeer);
    pPeer->nLastRecvTime = T0;
    pPeer->nLastSendTime = T0;
    // The peer has not taken what it was sent (more than the socket pair's buffers hold), so its
    // messages wait: the first of them complete, the next one of the largest size.
    QueueUnread(pPeer, MAX_PEER_SEND_BACKLOG + 4 * 1024 * 1024);
    {
        LOCK(pPeer->csRecv);
        pPeer->ssRecv.write(nettest::Frame("ping"));
        pPeer->ssRecv.write(nettest::Header(nettest::SelectedStart(), "block", MAX_MESSAGE_SIZE));
        pPeer->ssRecv.write(Bytes(MAX_MESSAGE_SIZE, 0));
    }
    std::atomic<int> nHandled{0};
    nethooks::ProcessMessage.Install([&](CPeer*, const std::string&, CDataStream&) {
        ++nHandled;
        return true;
    });
    orvtest::LogCapture log;
    Start();
    ASSERT_TRUE(WaitFor([&] { return pPeer->fRequestsPaused.load(); }));

    // A little more than the bound allows arrives, and the peer is dropped with what it sent.
    BackgroundWriter writer(hOtherEnd, Bytes(2 * 1024 * 1024, 7));
    ASSERT_TRUE(WaitFor([&] { return pPeer->fCloseRequested.load(); }));
    ASSERT_TRUE(WaitFor([&] { return PeerCount() == 0; }));
    EXPECT_EQ(nHandled, 0);
    StopNode();
    fStarted = false;
    const std::string strLine = "disconnecting 10.1.2.3:4567: ";
    const size_t nPos = log.Text().find(strLine);
    ASSERT_NE(nPos, std::string::npos) << log.Text();
    const unsigned long long nUnprocessed =
        std::strtoull(log.Text().c_str() + nPos + strLine.size(), nullptr, 10);
    EXPECT_GT(nUnprocessed, MAX_PEER_RECV_BYTES);
    EXPECT_LE(nUnprocessed, MAX_PEER_RECV_BYTES + 65536);
    EXPECT_NE(log.Text().find(" bytes received and not yet processed\n", nPos), std::string::npos);
}

TEST_F(NetThreadsTest, APeerSendingFasterThanTheNodeHandlesItsMessagesWaitsInItsSocket) {
    int hSlow = -1, hFast = -1;
    CPeer* pSlow = ListPeer(true, &hSlow, "", CPeerAddress::FromBytes(10, 1, 2, 3, 4567, 1));
    CPeer* pFast = ListPeer(true, &hFast, "", CPeerAddress::FromBytes(10, 1, 2, 4, 4567, 1));
    ASSERT_TRUE(pSlow && pFast);
    for (CPeer* p : {pSlow, pFast}) {
        p->nLastRecvTime = T0;
        p->nLastSendTime = T0;
    }
    // The message thread is held up in a message of the slow peer until the test lets it go.
    std::atomic<bool> fRelease{false};
    std::atomic<int> nFastHandled{0};
    nethooks::ProcessMessage.Install([&](CPeer* pPeer, const std::string&, CDataStream&) {
        if (pPeer == pSlow) {
            for (int i = 0; i < 20000 && !fRelease; ++i) std::this_thread::sleep_for(1ms);
        } else {
            ++nFastHandled;
        }
        return true;
    });
    Start();
    const Bytes vchPing = nettest::Frame("ping");
    ASSERT_EQ(::send(hSlow, vchPing.data(), vchPing.size(), 0), static_cast<ssize_t>(vchPing.size()));

    // Meanwhile the other peer sends three times what the socket thread reads ahead.
    const Bytes vchMessage = nettest::Frame("ping", Bytes(60000, 1));
    constexpr int nMessages = 3 * static_cast<int>(RECV_PAUSE_BYTES / 60000);
    Bytes vchAll;
    for (int i = 0; i < nMessages; ++i) vchAll.insert(vchAll.end(), vchMessage.begin(), vchMessage.end());
    BackgroundWriter writer(hFast, vchAll);
    auto Unprocessed = [&] {
        LOCK(pFast->csRecv);
        return pFast->ssRecv.size();
    };
    ASSERT_TRUE(WaitFor([&] { return Unprocessed() >= RECV_PAUSE_BYTES; }));
    ASSERT_TRUE(WaitSocketPasses(20));
    EXPECT_LT(Unprocessed(), RECV_PAUSE_BYTES + 65536);  // the rest waits in the socket
    EXPECT_FALSE(pFast->fCloseRequested);

    fRelease = true;
    EXPECT_TRUE(writer.Finished());
    EXPECT_TRUE(WaitFor([&] { return nFastHandled == nMessages; }));
    EXPECT_FALSE(pFast->fCloseRequested);
}

struct InactivityCase {
    const char* pszName;
    int64_t nLastRecv;  // offsets from the connection time; -1 = never
    int64_t nLastSend;
    int64_t nDrained;
    bool fBytesWaiting;  // far more queued than the other end, which reads nothing, can take
    int64_t nAt;
    bool fClosed;
    bool fGraceEvent;
};

TEST_F(NetThreadsTest, InactivityRules) {
    const InactivityCase cases[] = {
        {"silent, 60 s", -1, -1, 0, false, 60, false, false},
        {"silent, 61 s", -1, -1, 0, false, 61, true, true},
        {"received but never sent, 61 s", 1, -1, 0, false, 61, true, true},
        {"idle both ways, 1800 s", 1, 1300, 1300, false, 1800, false, false},
        {"nothing received, 1801 s", 0, 1300, 1300, false, 1801, true, false},
        {"bytes waiting, nothing sent, 601 s", 500, 0, 0, true, 601, true, false},
        {"bytes waiting, sent long ago but drained lately, 601 s", 500, 0, 300, true, 601, false, false},
        // Nothing to send is not failing to send: the keep-alive is due, not the end of the link.
        {"nothing waiting, nothing sent, 601 s", 500, 0, 0, false, 601, false, false},
    };
    for (const InactivityCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        SetMockTime(T0);
        CPeer* pPeer = ListPeer(true, nullptr, "relay.example:8434");
        ASSERT_TRUE(pPeer);
        if (c.fBytesWaiting) {
            LOCK(pPeer->csSend);
            pPeer->ssSend.write(Bytes(8 << 20, 0x5a));
        }
        pPeer->nConnectedAt = T0;
        pPeer->nLastRecvTime = c.nLastRecv < 0 ? 0 : T0 + c.nLastRecv;
        pPeer->nLastSendTime = c.nLastSend < 0 ? 0 : T0 + c.nLastSend;
        pPeer->nSendDrainedAt = T0 + c.nDrained;
        pPeer->AddHold();  // keeps the pointer valid past its removal
        const COrvChurnStats before = GetOrvChurnStats();
        Start();

        SetMockTime(T0 + c.nAt);
        if (c.fClosed) {
            EXPECT_TRUE(WaitFor([&] { return pPeer->fCloseRequested.load(); }));
        } else {
            ASSERT_TRUE(WaitSocketPasses(3));
            EXPECT_FALSE(pPeer->fCloseRequested);
        }
        const COrvChurnStats after = GetOrvChurnStats();
        if (c.fGraceEvent) {
            EXPECT_EQ(GraceDrops(after), GraceDrops(before) + 1);  // counted once, not on every pass
            EXPECT_EQ(after.strLastHandshake, StrFormat("peer.orv via relay.example:8434 recv=%d send=%d",
                                                        c.nLastRecv >= 0 ? 1 : 0, c.nLastSend >= 0 ? 1 : 0));
        } else {
            EXPECT_EQ(GraceDrops(after), GraceDrops(before));
        }

        StopNode();
        fStarted = false;
        fStopRequested = false;
        pPeer->ReleaseHold();
        DestroyAllPeers();
    }
}

// At 601 s without sending, an idle link's keep-alive is due in the same second as the rule against links
// that do not send; whichever thread comes first, a link whose peer works stays. Many links at once, so a
// race either way would show.
TEST_F(NetThreadsTest, IdleLinksWithWorkingPeersStayThroughTheKeepAliveSecond) {
    constexpr int nLinks = 16;
    std::vector<std::pair<CPeer*, int>> vLinks;
    for (int i = 0; i < nLinks; ++i) {
        int hOtherEnd = -1;
        CPeer* pPeer = ListPeer(true, &hOtherEnd, "",
                                CPeerAddress::FromBytes(10, 7, 0, static_cast<unsigned char>(i), 4000, 1));
        ASSERT_TRUE(pPeer);
        pPeer->nPeerVersion = PROTOCOL_VERSION;  // the handshake is done, so keep-alives go out
        pPeer->nLastRecvTime = T0;
        pPeer->nLastSendTime = T0;
        pPeer->nSendDrainedAt = T0;
        pPeer->AddHold();  // keeps the pointer valid whatever happens
        vLinks.emplace_back(pPeer, hOtherEnd);
    }
    Start();
    ASSERT_TRUE(WaitSocketPasses(3));

    SetMockTime(T0 + 601);
    for (const auto& [pPeer, hOtherEnd] : vLinks) {
        Bytes vchHeader;
        ASSERT_TRUE(ReadExactly(hOtherEnd, vchHeader, MESSAGE_HEADER_SIZE));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(vchHeader.data()) + MESSAGE_START_SIZE), "ping");
    }
    ASSERT_TRUE(WaitSocketPasses(5));
    for (const auto& [pPeer, hOtherEnd] : vLinks) {
        EXPECT_FALSE(pPeer->fCloseRequested);
        EXPECT_EQ(pPeer->nLastSendTime.load(), T0 + 601);
    }
    StopNode();
    fStarted = false;
    for (const auto& link : vLinks) link.first->ReleaseHold();
}

// A block being checked holds the chain lock for seconds; accepting a plain peer meanwhile must not wait
// for it, or every other peer's bytes would wait too.
TEST_F(NetThreadsTest, AcceptingAPlainPeerDoesNotWaitForTheChainLock) {
    Start();
    const uint16_t nPort = LocalHostAddress().GetPort();
    {
        LOCK(csChain);
        const int h = ConnectLoopback(nPort);
        ASSERT_GE(h, 0);
        vOtherEnds.push_back(h);
        EXPECT_TRUE(orvtest::WaitUntil([] { return PeerCount() == 1; }, 5s, 2ms));
        Bytes vchHeader;
        EXPECT_TRUE(ReadExactly(h, vchHeader, MESSAGE_HEADER_SIZE));  // its "version" is on its way
    }
    LOCK(csPeers);
    ASSERT_EQ(vPeers.size(), 1u);
    EXPECT_TRUE(vPeers[0]->fInboundLink);
    EXPECT_EQ(vPeers[0]->strPeerIdentity, "ip:127.0.0.1");
}

// Every way a peer is connected, found connected again, duplicated and removed leaves it holds that all
// go back: once its link is closed and the linger has passed, every peer is deleted.
TEST_F(NetThreadsTest, EveryPeerIsDeletedAfterConnectDuplicateAndRemovalSequences) {
    // The overlay tests' clock, so that the connect operations' rate-limited lines logged here never
    // silence theirs when the suites share a process.
    const int64_t nStart = orvnettest::AdvanceMockTime();
    orvnettest::ScopedOrvNode node;
    orvnettest::RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    Start();

    // Two plain peers from one address. The node's own address is not the smaller, so this side leaves
    // them both alone.
    const uint16_t nPort = LocalHostAddress().GetPort();
    for (int i = 0; i < 2; ++i) {
        const int h = ConnectLoopback(nPort);
        ASSERT_GE(h, 0);
        vOtherEnds.push_back(h);
    }
    ASSERT_TRUE(WaitFor([] { return PeerCount() == 2; }));

    // An overlay peer the reconnect thread dials, which the /connectorv thread and then discovery find
    // connected and keep, each with the hold its connect gave it.
    const orvnettest::TestOrvKeys keys;
    auto pListener = std::make_unique<orvnettest::RegisteredListener>(keys, relay.Port());
    ASSERT_TRUE(pListener->Registered());
    RememberOrvPeer(keys.Address(), relay.Endpoint(), keys.encPubkey, "");
    ASSERT_TRUE(WaitFor([] {
        ThreadReconnectCachedOrvPeers();  // a dial may outrun the relay's filing of the registration
        return PeerCount() == 3;
    }));
    nethooks::OrvResolve.Install([&](const std::string&, std::string& strMeetingRet, OrvKey32& keyRet) {
        strMeetingRet = relay.Endpoint();
        keyRet = keys.encPubkey;
        return true;
    });
    CPeer* pDialled = ConnectNodeOrv(keys.Address());
    ASSERT_NE(pDialled, nullptr);
    KeepDialledLink(pDialled);  // the /connectorv thread's pass
    CPeer* pAgain = ConnectNodeOrvVia(keys.Address(), relay.Endpoint(), keys.encPubkey);
    ASSERT_EQ(pAgain, pDialled);
    KeepDialledLink(pAgain);  // a discovered-peer dial
    EXPECT_TRUE(pDialled->fKeptLink);
    EXPECT_EQ(PeerCount(), 3u);

    // Duplicate links of three identities: neither kept, one kept, both kept. This side's address is the
    // smaller, so it drops one link of each and the survivor is kept when either was.
    struct Pair {
        bool fFirstKept, fSecondKept;
        CPeer* apLinks[2];
    };
    Pair pairs[] = {{false, false, {}}, {true, false, {}}, {true, true, {}}};
    for (int i = 0; i < 3; ++i) {
        std::array<unsigned char, 32> key{};
        key.fill(static_cast<unsigned char>(0xF0 + i));
        const CPeerAddress addr = OverlayPeerAddress(key);
        ASSERT_LT(LocalHostAddress().nIPv4, addr.nIPv4);
        for (int j = 0; j < 2; ++j) {
            pairs[i].apLinks[j] = ListPeer(true, nullptr, "", addr, OverlayPeerIdentity(key),
                                           j == 0 ? pairs[i].fFirstKept : pairs[i].fSecondKept);
            ASSERT_TRUE(pairs[i].apLinks[j]);
        }
    }
    ASSERT_TRUE(WaitFor([&] {
        LOCK(csPeers);
        return std::all_of(std::begin(pairs), std::end(pairs), [](const Pair& pair) {
            return pair.apLinks[0]->fCloseRequested != pair.apLinks[1]->fCloseRequested;
        });
    })) << "one link of each duplicate pair is closed";
    {
        LOCK(csPeers);
        for (const Pair& pair : pairs) {
            const CPeer* pSurvivor = pair.apLinks[0]->fCloseRequested ? pair.apLinks[1] : pair.apLinks[0];
            EXPECT_EQ(pSurvivor->fKeptLink, pair.fFirstKept || pair.fSecondKept);
        }
    }

    // Every link closes from the far end; the removed peers linger 300 s, then nothing is left.
    for (int& h : vOtherEnds) CloseFd(h);
    pListener.reset();
    ASSERT_TRUE(WaitFor([] { return PeerCount() == 0; }));
    SetMockTime(nStart + DISCONNECTED_PEER_LINGER_SECONDS + 1);
    EXPECT_TRUE(WaitFor([] {
        LOCK(csPeers);
        return vDisconnectedPeers.empty();
    })) << "a hold was never given back";
}

TEST_F(NetThreadsTest, MessagesTravelThroughBothThreads) {
    std::mutex cs;
    std::vector<std::pair<std::string, Bytes>> vReceived;
    nethooks::ProcessMessage.Install([&](CPeer*, const std::string& strCommand, CDataStream& vRecv) {
        std::lock_guard<std::mutex> lock(cs);
        vReceived.emplace_back(strCommand, Bytes(vRecv.begin(), vRecv.end()));
        return true;
    });
    int hOtherEnd = -1;
    CPeer* pPeer = ListPeer(true, &hOtherEnd);
    ASSERT_TRUE(pPeer);
    Start();

    const Bytes vchFrame = nettest::Frame("hello", {1, 2, 3});
    ASSERT_EQ(::send(hOtherEnd, vchFrame.data(), vchFrame.size(), 0), static_cast<ssize_t>(vchFrame.size()));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(cs);
        return !vReceived.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(cs);
        ASSERT_EQ(vReceived.size(), 1u);
        EXPECT_EQ(vReceived[0].first, "hello");
        EXPECT_EQ(vReceived[0].second, Bytes({1, 2, 3}));
    }
    EXPECT_NE(pPeer->nLastRecvTime.load(), 0);

    pPeer->SendPeerMessage("greeting", int32_t{7});
    Bytes vch;
    ASSERT_TRUE(ReadExactly(hOtherEnd, vch, MESSAGE_HEADER_SIZE + 4));
    const Bytes vchExpected = nettest::Frame("greeting", {7, 0, 0, 0});
    EXPECT_EQ(vch, vchExpected);
    EXPECT_TRUE(WaitFor([&] {
        LOCK(pPeer->csSend);
        return pPeer->ssSend.empty();
    }));
    EXPECT_NE(pPeer->nLastSendTime.load(), 0);
}

TEST_F(NetThreadsTest, DiagnosticsReportRunsAMinuteAfterStartAndAThrowRestartsTheThread) {
    orvtest::LogCapture log;
    std::atomic<int> nCalls{0};
    nethooks::BuildDiagnosticsReport.Install([&]() -> std::string {
        if (++nCalls == 1) throw std::runtime_error("report trouble");
        return "Orvalith node diagnostics (test)";
    });
    Start();

    SetMockTime(T0 + 60);
    ASSERT_TRUE(WaitSocketPasses(3));
    EXPECT_EQ(nCalls.load(), 0);

    SetMockTime(T0 + 61);
    ASSERT_TRUE(WaitFor([&] { return nCalls == 1; }));
    // The body comes back after its pause and carries on with the same schedule.
    ASSERT_TRUE(WaitSocketPasses(2));
    EXPECT_EQ(nCalls.load(), 1);
    SetMockTime(T0 + 61 + 601);
    ASSERT_TRUE(WaitFor([&] { return nCalls == 2; }));
    StopNode();
    fStarted = false;

    const std::string& strLog = log.Text();
    EXPECT_NE(strLog.find("report trouble"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("in ThreadSocketHandler()"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("Orvalith node diagnostics (test)\n"), std::string::npos) << strLog;
}

TEST_F(NetThreadsTest, StopNodeReturnsOnlyAfterTheThreadsEndAndTheMinersAreIdle) {
    std::atomic<bool> fMinersBusy{true};
    std::atomic<int> nProbes{0};
    nethooks::MinersActive.Install([&] {
        ++nProbes;
        return fMinersBusy.load();
    });
    Start();
    ASSERT_TRUE(WaitFor([] { return nMessageHandlerPasses > 0; }));
    const uint16_t nPort = LocalHostAddress().GetPort();
    const uint32_t nPoolUpdatesBefore = nPoolUpdates;

    auto stopped = std::async(std::launch::async, [] { return StopNode(); });
    ASSERT_TRUE(WaitFor([&] { return nProbes >= 5; }));
    EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);
    fMinersBusy = false;
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    fStarted = false;
    EXPECT_NE(nPoolUpdates.load(), nPoolUpdatesBefore);  // miners waiting on a pool change wake up

    for (const std::atomic<bool>& f : vThreadActive) EXPECT_FALSE(f);
    const uint64_t nSocketPasses = nSocketHandlerPasses, nMessagePasses = nMessageHandlerPasses;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(nSocketHandlerPasses.load(), nSocketPasses);
    EXPECT_EQ(nMessageHandlerPasses.load(), nMessagePasses);
    // The listening socket went with the socket thread.
    const int h = ConnectLoopback(nPort);
    EXPECT_LT(h, 0);
    if (h >= 0) ::close(h);
}

TEST_F(NetThreadsTest, StartNodeReportsAPortInUseAndStartsNothing) {
    uint16_t nPort = 0;
    int hBusy = ListenLoopback(nPort);
    ASSERT_GE(hBusy, 0);
    vOtherEnds.push_back(hBusy);
    nP2PPort = htons(nPort);
    const uint64_t nPasses = nSocketHandlerPasses;

    std::string strError;
    EXPECT_FALSE(StartNode(strError));
    EXPECT_EQ(strError, "Error: Unable to bind to port 127.0.0.1:" + std::to_string(nPort) +
                            " on this computer. The program is probably already running.");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(nSocketHandlerPasses.load(), nPasses);
}

TEST_F(NetThreadsTest, StartNodeStartsTheOverlayThreadsAndDiscoveryAndTakesTheWalletsAddress) {
    std::promise<void> reconnect, seed;
    std::promise<std::string> connect;
    nethooks::ThreadReconnectCachedOrvPeers.Install([&] { reconnect.set_value(); });
    nethooks::StartNostrSeed.Install([&] { seed.set_value(); });
    nethooks::ThreadOrvConnect.Install([&](const std::string& strAddress) { connect.set_value(strAddress); });
    strConnectOrv = "peer-to-keep.orv";
    const CPeerAddress addrOldIncoming = addrIncoming;
    addrIncoming = CPeerAddress::FromBytes(198, 51, 100, 9, 8433);  // as the wallet remembered it

    Start();
    addrIncoming = addrOldIncoming;
    EXPECT_EQ(reconnect.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(seed.get_future().wait_for(20s), std::future_status::ready);
    auto fConnect = connect.get_future();
    ASSERT_EQ(fConnect.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fConnect.get(), "peer-to-keep.orv");
    EXPECT_EQ(LocalHostAddress().ToStringIP(), "198.51.100.9");
    EXPECT_NE(LocalHostAddress().GetPort(), 0);  // the port the system chose
}

TEST_F(NetThreadsTest, DuplicateKeptLinkHandsItsFlagToTheOtherLink) {
    CPeer* pKept = ListPeer(true);
    CPeer* pOther = ListPeer(true);
    ASSERT_TRUE(pKept && pOther);
    pKept->strPeerIdentity = pOther->strPeerIdentity = "orv:same key";
    // Its one hold is its connection's. After removal it lingers for 300 s, and the clock stays put.
    pKept->fKeptLink = true;
    pOther->AddHold();  // the test's
    Start();
    // Duplicates are resolved only by the side whose own address is the smaller.
    ASSERT_LT(LocalHostAddress().nIPv4, pOther->addrPeer.nIPv4);

    ASSERT_TRUE(WaitFor([&] { return pKept->fCloseRequested.load(); }));
    ASSERT_TRUE(WaitSocketPasses(2));
    EXPECT_FALSE(pOther->fCloseRequested);
    StopNode();
    fStarted = false;
    EXPECT_TRUE(pOther->fKeptLink);
    EXPECT_FALSE(pKept->fKeptLink);
    EXPECT_EQ(pOther->nHolds.load(), 2);  // its connection's and the test's: the flag brought none
    EXPECT_EQ(pKept->nHolds.load(), 0);
    pOther->ReleaseHold();
}

TEST_F(NetThreadsTest, BehindTheNetworkWarningAfterFiveMinutes) {
    orvtest::LogCapture log;
    {
        LOCK(csChain);
        nBestChainHeight = 10;
    }
    CPeer* pPeer = ListPeer(true);
    ASSERT_TRUE(pPeer);
    pPeer->nPeerHeight = 20;
    pPeer->nLastRecvTime = T0;  // a live link for the whole test
    pPeer->nLastSendTime = T0;
    Start();
    const auto WaitMessagePasses = [](uint64_t n) {
        const uint64_t nStart = nMessageHandlerPasses;
        return WaitFor([&] { return nMessageHandlerPasses >= nStart + n; });
    };
    ASSERT_TRUE(WaitMessagePasses(2));  // behind since T0
    SetMockTime(T0 + 299);
    ASSERT_TRUE(WaitMessagePasses(2));
    SetMockTime(T0 + 300);
    ASSERT_TRUE(WaitMessagePasses(2));
    SetMockTime(T0 + 400);  // within five minutes of the warning: not repeated
    ASSERT_TRUE(WaitMessagePasses(2));
    StopNode();
    fStarted = false;
    {
        LOCK(csChain);
        nBestChainHeight = -1;
    }
    const std::string strLine =
        "WARNING: 10 blocks behind the network (height 10, peers report 20) for 5 minutes\n";
    const std::string& strLog = log.Text();
    const size_t nPos = strLog.find(strLine);
    ASSERT_NE(nPos, std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("blocks behind the network", nPos + strLine.size()), std::string::npos) << strLog;
}

TEST_F(NetThreadsTest, MorePeersThanSelectWatchesAreWarnedAboutOnceAMinute) {
    orvtest::LogCapture log;
    CPeer* pWatched = ListPeer(true);
    ASSERT_TRUE(pWatched);
    pWatched->nLastRecvTime = T0;  // no inactivity rule may thin the list during the test
    pWatched->nLastSendTime = T0;
    {
        // Peers without a socket are never placed in the sets but count towards the warning.
        std::vector<std::unique_ptr<CPeer>> vNew;
        for (int i = 0; i < MAX_SELECT_PEERS; ++i) {
            vNew.push_back(
                std::make_unique<CPeer>(-1, CPeerAddress::FromBytes(10, 8, i >> 8, i & 0xff, 1, 1), false));
            vNew.back()->nLastRecvTime = T0;
            vNew.back()->nLastSendTime = T0;
            vNew.back()->AddHold();
        }
        LOCK(csPeers);
        for (auto& p : vNew) vPeers.push_back(p.release());
    }
    Start();
    for (int64_t nAt : {0, 60, 61}) {
        SetMockTime(T0 + nAt);
        ASSERT_TRUE(WaitSocketPasses(3));
    }
    EXPECT_EQ(nPeersWatched.load(), 1);
    StopNode();
    fStarted = false;

    const std::string strLine =
        "WARNING: 1024 peers but select() can only watch 1023 -- 1 are not being read\n";
    const std::string& strLog = log.Text();
    const size_t nFirst = strLog.find(strLine);
    ASSERT_NE(nFirst, std::string::npos) << strLog;
    const size_t nSecond = strLog.find(strLine, nFirst + 1);
    ASSERT_NE(nSecond, std::string::npos) << "not repeated after a minute";
    EXPECT_EQ(strLog.find(strLine, nSecond + 1), std::string::npos) << "repeated within a minute";
}

// ---- External-address probe ----

// Answers one HTTP request on 127.0.0.1 with a fixed response and records the request.
class OneShotHttpServer {
public:
    explicit OneShotHttpServer(std::string strResponse) : strResponse_(std::move(strResponse)) {
        hListen_ = ListenLoopback(nPort_);
        if (hListen_ >= 0) thread_ = std::thread([this] { Serve(); });
    }
    ~OneShotHttpServer() {
        if (thread_.joinable()) thread_.join();
        if (hListen_ >= 0) ::close(hListen_);
    }
    OneShotHttpServer(const OneShotHttpServer&) = delete;
    OneShotHttpServer& operator=(const OneShotHttpServer&) = delete;

    std::string Port() const { return std::to_string(nPort_); }
    // Valid once the probe has returned.
    std::string Request() {
        if (thread_.joinable()) thread_.join();
        return strRequest_;
    }

private:
    void Serve() {
        // Never waits for ever: a probe that does not come leaves the accept after the time-out.
        const timeval tv{10, 0};
        ::setsockopt(hListen_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        const int h = ::accept(hListen_, nullptr, nullptr);
        if (h < 0) return;
        SetReceiveTimeout(h, 10);
        char buf[512];
        while (strRequest_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(h, buf, sizeof(buf), 0);
            if (n <= 0) break;
            strRequest_.append(buf, static_cast<size_t>(n));
        }
        size_t nSent = 0;
        while (nSent < strResponse_.size()) {
            const ssize_t n =
                ::send(h, strResponse_.data() + nSent, strResponse_.size() - nSent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the probe stopped reading
            nSent += static_cast<size_t>(n);
        }
        ::close(h);
    }

    std::string strResponse_;
    uint16_t nPort_ = 0;
    int hListen_ = -1;
    std::string strRequest_;
    std::thread thread_;
};

std::string Dotted(uint32_t nIPv4) {
    in_addr addr{};
    addr.s_addr = nIPv4;
    char sz[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, sz, sizeof(sz));
    return sz;
}

TEST_F(NetThreadsTest, ExternalAddressProbeReadsTheBodyOfALocalService) {
    const std::string strOk = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    struct Case {
        const char* pszName;
        std::string strResponse;
        const char* pszExpected;  // null: refused
    };
    const Case cases[] = {
        {"address out of range", strOk + "999.1.1.1", nullptr},
        {"zero address", strOk + "0.0.0.0", nullptr},
        {"address and line end", strOk + "203.0.113.7\r\n", "203.0.113.7"},
        {"address and port", strOk + "203.0.113.7:1234", "203.0.113.7"},
        {"bare line feeds", "HTTP/1.0 200 OK\n\n198.51.100.4\n", "198.51.100.4"},
        {"no end of headers", "HTTP/1.0 200 OK\r\n203.0.113.7", nullptr},
        {"three fields", strOk + "203.0.113", nullptr},
        {"body of 100 characters", strOk + "203.0.113.7:" + std::string(88, '1'), nullptr},
        {"headers ending within the 4096 bytes read",
         "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n203.0.113.7", "203.0.113.7"},
        {"headers ending beyond the bytes read",
         "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(5000, 'p') + "\r\n\r\n203.0.113.7", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        OneShotHttpServer server(c.strResponse);
        vExternalIpServices = {{"127.0.0.1", server.Port(), "/"}};
        uint32_t nIPv4 = 0x01020304;
        const bool fOk = GetMyExternalIP(nIPv4);
        if (c.pszExpected) {
            EXPECT_TRUE(fOk);
            EXPECT_EQ(Dotted(nIPv4), c.pszExpected);
        } else {
            EXPECT_FALSE(fOk);
            EXPECT_EQ(nIPv4, 0x01020304u);  // untouched
        }
        EXPECT_EQ(server.Request(), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
}

TEST_F(NetThreadsTest, ExternalAddressProbeTriesTheNextServiceAndAsksNobodyWithAnEmptyList) {
    OneShotHttpServer bad("HTTP/1.0 200 OK\r\n\r\nnot an address");
    OneShotHttpServer good("HTTP/1.0 200 OK\r\n\r\n192.0.2.55\r\n");
    vExternalIpServices = {{"127.0.0.1", bad.Port(), "/"}, {"127.0.0.1", good.Port(), "/plain"}};
    uint32_t nIPv4 = 0;
    ASSERT_TRUE(GetMyExternalIP(nIPv4));
    EXPECT_EQ(Dotted(nIPv4), "192.0.2.55");
    EXPECT_EQ(good.Request(), "GET /plain HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");

    orvtest::LogCapture log;
    vExternalIpServices.clear();
    EXPECT_FALSE(GetMyExternalIP(nIPv4));
    EXPECT_EQ(log.Text(), "ERROR: GetMyExternalIP() : all services failed\n");
}

TEST_F(NetThreadsTest, ExternalAddressThreadUpdatesAndStoresTheNodeAddress) {
    OneShotHttpServer server("HTTP/1.0 200 OK\r\n\r\n203.0.113.7\r\n");
    vExternalIpServices = {{"127.0.0.1", server.Port(), "/"}};
    SetLocalHostAddress(CPeerAddress::FromBytes(127, 0, 0, 1, 8433, NODE_NETWORK));
    // A wallet.dat of its own for the wallet to remember the address in.
    orvtest::TempDir dir;
    const std::string strOldDataDir = strDataDir;
    const CPeerAddress addrOldIncoming = addrIncoming;
    strDataDir = dir.path();
    { CWalletDB walletdb("cr"); }

    orvtest::LogCapture log;
    ThreadExternalAddress(nullptr);
    EXPECT_EQ(LocalHostAddress().ToString(), "203.0.113.7:8433");
    EXPECT_EQ(addrIncoming, LocalHostAddress());
    CPeerAddress addrStored;
    {
        CWalletDB walletdb("r");
        EXPECT_TRUE(walletdb.ReadSetting("addrIncoming", addrStored));
    }
    EXPECT_EQ(addrStored, LocalHostAddress());
    EXPECT_NE(log.Text().find("External IP updated: 203.0.113.7\n"), std::string::npos) << log.Text();

    DBFlush(true);
    addrIncoming = addrOldIncoming;
    strDataDir = strOldDataDir;
}

TEST(ExternalIpBody, Parse) {
    const std::pair<std::string, const char*> cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"1.2.3.4  \r\n", "1.2.3.4"},
        {"255.255.255.255:65535", "255.255.255.255"},
        {"1.2.3.4:", nullptr},
        {"1.2.3.4:80x", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1.2.3.256", nullptr},
        {"a.b.c.d", nullptr},
        {"1..3.4", nullptr},
        {" 1.2.3.4", nullptr},
        {"", nullptr},
        {"0.0.0.0:80", nullptr},
    };
    for (const auto& [strBody, pszExpected] : cases) {
        SCOPED_TRACE(strBody);
        uint32_t nIPv4 = 0;
        const bool fOk = ParseExternalIpBody(strBody, nIPv4);
        EXPECT_EQ(fOk, pszExpected != nullptr);
        if (pszExpected) {
            EXPECT_EQ(Dotted(nIPv4), pszExpected);
        }
    }
}

}  // namespace
