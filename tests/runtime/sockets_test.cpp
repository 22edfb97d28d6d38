// Socket accounting: the site names, the opened/closed/reused/failed-close counters and the errno map,
// closes of descriptors that were never tagged, the inputs that are ignored, the count of live sockets
// without a peer, the reset for tests, the live descriptor map under concurrent use, SIGPIPE being ignored,
// and the detached thread starter.
#include "runtime/sockets.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/util.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace {

// A number the kernel never hands out (far above any descriptor limit), so closing it always fails
// with EBADF and no other thread's socket can be hit by mistake.
constexpr int kNeverOpenFd = 0x7ffffff0;

// A failed socket() is recorded as a test failure, but EXPECT_GE lets the helper go on and hand
// back -1. The descriptor it returns is not yet in the registry: nothing is counted until the
// caller passes it to RegisterSocket.
int NewSocket() {
    const int h = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(h, 0) << "socket failed, errno " << errno;
    return h;
}

// F_GETFD asks about the number, not about one particular socket. The answer after a close only
// holds as long as nothing else in the process has been given the same number, so the callers
// probe right after closing.
bool IsOpen(int h) {
    return ::fcntl(h, F_GETFD) != -1;
}

TEST(SocketAccountingTest, SiteNamesAreFixedInOrder) {
    // Indexed by the site's numeric value. The array has SOCKET_SITE_COUNT elements, so a surplus
    // name does not compile, and a missing one leaves a null pointer that EXPECT_STREQ reports as
    // a mismatch.
    const char* const names[SOCKET_SITE_COUNT] = {
        "external-ip probe",      "listen socket",     "inbound accept",         "rendezvous dial",
        "rendezvous listen",      "rendezvous accept", "loopback pair listener", "loopback pair app end",
        "loopback pair pump end", "nostr relay",
    };
    for (int nSite = 0; nSite < SOCKET_SITE_COUNT; nSite++) EXPECT_STREQ(SocketSiteName(nSite), names[nSite]);
    // Both edges just outside 0..SOCKET_SITE_COUNT-1 must give the fallback name instead of
    // reading past the table.
    EXPECT_STREQ(SocketSiteName(-1), "unknown");
    EXPECT_STREQ(SocketSiteName(SOCKET_SITE_COUNT), "unknown");
    // Pins the enum to the table above: "nostr relay" is the tenth name, hence 9. The threads in
    // ConcurrentOpenAndCloseStayBalanced pass that 9 as a literal.
    EXPECT_EQ(static_cast<int>(SocketSite::NostrRelay), 9);
    EXPECT_EQ(static_cast<int>(SocketSite::LoopbackPairPumpEnd), 8);
}

// Takes one socket per site through its whole life, with a snapshot before, between and after, so
// a counter that moves at the wrong moment shows up as well as one that moves by the wrong amount.
TEST(SocketAccountingTest, RegisterAndCloseAreCountedPerSite) {
    for (int nSite = 0; nSite < SOCKET_SITE_COUNT; nSite++) {
        SCOPED_TRACE(SocketSiteName(nSite));
        // The counters belong to the whole process and earlier cases have already moved them, so
        // the checks compare differences against a snapshot, not absolute values.
        const SocketAccounting before = GetSocketAccounting();
        const int h = NewSocket();
        // RegisterSocket returns the descriptor it was given, which is what lets other cases wrap
        // it straight around the call that creates the socket.
        ASSERT_EQ(RegisterSocket(h, nSite), h);

        SocketAccounting mid = GetSocketAccounting();
        EXPECT_EQ(mid.vSites[nSite].nOpened, before.vSites[nSite].nOpened + 1);
        EXPECT_EQ(mid.vSites[nSite].nClosed, before.vSites[nSite].nClosed);
        // An ASSERT, because at() on the next line would throw if the descriptor were missing. The
        // map leads from descriptor to site number.
        ASSERT_EQ(mid.mapLiveSockets.count(h), 1u);
        EXPECT_EQ(mid.mapLiveSockets.at(h), nSite);

        CloseSocket(h);
        EXPECT_FALSE(IsOpen(h));
        const SocketAccounting after = GetSocketAccounting();
        EXPECT_EQ(after.vSites[nSite].nOpened, before.vSites[nSite].nOpened + 1);
        EXPECT_EQ(after.vSites[nSite].nClosed, before.vSites[nSite].nClosed + 1);
        EXPECT_EQ(after.vSites[nSite].nCloseFailed, before.vSites[nSite].nCloseFailed);
        EXPECT_EQ(after.vSites[nSite].nReused, before.vSites[nSite].nReused);
        EXPECT_EQ(after.mapLiveSockets.count(h), 0u);
        // A tagged close is charged to its site alone. The never-tagged counter is for descriptors
        // the registry does not know.
        EXPECT_EQ(after.nClosedNeverTagged, before.nClosedNeverTagged);
    }
}

// Follows one descriptor through two labels. The old site ends with opened +1, reused +1 and
// closed +0, the new one with opened +1 and closed +1. Opened minus closed minus reused is
// therefore 1 - 0 - 1 = 0 for the old site and 1 - 1 - 0 = 0 for the new one, so neither appears
// to hold a socket at the end.
TEST(SocketAccountingTest, RegisteringALiveNumberAgainCountsReuseAndRelabels) {
    const int nOld = static_cast<int>(SocketSite::InboundAccept);
    const int nNew = static_cast<int>(SocketSite::RendezvousAccept);
    const SocketAccounting before = GetSocketAccounting();
    const int h = NewSocket();
    RegisterSocket(h, nOld);
    // The earlier owner lost track of the number without CloseSocket; a new socket got the same one.
    RegisterSocket(h, nNew);

    const SocketAccounting mid = GetSocketAccounting();
    EXPECT_EQ(mid.vSites[nOld].nReused, before.vSites[nOld].nReused + 1);
    EXPECT_EQ(mid.vSites[nNew].nReused, before.vSites[nNew].nReused);
    EXPECT_EQ(mid.vSites[nOld].nOpened, before.vSites[nOld].nOpened + 1);
    EXPECT_EQ(mid.vSites[nNew].nOpened, before.vSites[nNew].nOpened + 1);
    // The latest registration wins. This label decides which site the later CloseSocket is charged
    // to.
    EXPECT_EQ(mid.mapLiveSockets.at(h), nNew);

    CloseSocket(h);
    const SocketAccounting after = GetSocketAccounting();
    EXPECT_EQ(after.vSites[nNew].nClosed, before.vSites[nNew].nClosed + 1);
    EXPECT_EQ(after.vSites[nOld].nClosed, before.vSites[nOld].nClosed);
}

TEST(SocketAccountingTest, FailedCloseIsCountedWithItsErrno) {
    const int nSite = static_cast<int>(SocketSite::RendezvousListen);
    const SocketAccounting before = GetSocketAccounting();
    // Registration takes the number as it is and does not ask whether it is open, which makes it
    // possible to set up a tagged close that is bound to fail.
    ASSERT_EQ(RegisterSocket(kNeverOpenFd, nSite), kNeverOpenFd);
    CloseSocket(kNeverOpenFd);

    const SocketAccounting after = GetSocketAccounting();
    const SocketSiteCounters& b = before.vSites[nSite];
    const SocketSiteCounters& a = after.vSites[nSite];
    // A failed close counts in both places: nClosed is the number of closes attempted and
    // nCloseFailed the part of them that failed.
    EXPECT_EQ(a.nClosed, b.nClosed + 1);
    EXPECT_EQ(a.nCloseFailed, b.nCloseFailed + 1);
    // The snapshot is const, so operator[] is not available, and at() throws for an absent key. An
    // errno not seen before counts as 0.
    const uint64_t nBadfBefore = b.mapCloseErrno.count(EBADF) ? b.mapCloseErrno.at(EBADF) : 0;
    ASSERT_EQ(a.mapCloseErrno.count(EBADF), 1u);
    EXPECT_EQ(a.mapCloseErrno.at(EBADF), nBadfBefore + 1);
    // The map gains an entry only the first time an errno appears. If EBADF stood at 2 before, it
    // must now be 3 with the size unchanged; if it was absent, the count is 1 and the size grows
    // by one.
    EXPECT_EQ(a.mapCloseErrno.size(), b.mapCloseErrno.size() + (nBadfBefore == 0 ? 1 : 0));
    // The number leaves the live map even though close failed. Otherwise the next registration of
    // it would be taken for a reuse.
    EXPECT_EQ(after.mapLiveSockets.count(kNeverOpenFd), 0u);
    EXPECT_EQ(after.nClosedNeverTagged, before.nClosedNeverTagged);
}

TEST(SocketAccountingTest, ClosingAnUntaggedDescriptorCountsItAndStillCloses) {
    const SocketAccounting before = GetSocketAccounting();
    const int h = NewSocket();
    CloseSocket(h);
    EXPECT_FALSE(IsOpen(h));
    CloseSocket(kNeverOpenFd);  // a second close of a number nobody registered: counted, nothing else

    const SocketAccounting after = GetSocketAccounting();
    // One for h, whose close succeeds, and one for kNeverOpenFd, whose close fails. The failure is
    // not charged to any site, as the loop below confirms.
    EXPECT_EQ(after.nClosedNeverTagged, before.nClosedNeverTagged + 2);
    for (int nSite = 0; nSite < SOCKET_SITE_COUNT; nSite++) {
        EXPECT_EQ(after.vSites[nSite].nClosed, before.vSites[nSite].nClosed);
        EXPECT_EQ(after.vSites[nSite].nCloseFailed, before.vSites[nSite].nCloseFailed);
    }
}

TEST(SocketAccountingTest, MinusOneAndSitesOutOfRangeAreIgnored) {
    const int h = NewSocket();
    const SocketAccounting before = GetSocketAccounting();
    // The site is valid here, so it is the descriptor alone that gets the call ignored. Passing -1
    // through lets a caller wrap a failing socket() and still test the result.
    EXPECT_EQ(RegisterSocket(-1, 3), -1);
    // SOCKET_SITE_COUNT is the first value past the end. For a bad site the descriptor still comes
    // back unchanged, only without a label.
    EXPECT_EQ(RegisterSocket(h, SOCKET_SITE_COUNT), h);
    EXPECT_EQ(RegisterSocket(h, 1000), h);
    EXPECT_EQ(RegisterSocket(h, -1), h);
    CloseSocket(-1);
    const SocketAccounting after = GetSocketAccounting();
    for (int nSite = 0; nSite < SOCKET_SITE_COUNT; nSite++) {
        EXPECT_EQ(after.vSites[nSite].nOpened, before.vSites[nSite].nOpened);
        EXPECT_EQ(after.vSites[nSite].nClosed, before.vSites[nSite].nClosed);
    }
    EXPECT_EQ(after.mapLiveSockets.count(h), 0u);
    EXPECT_EQ(after.nClosedNeverTagged, before.nClosedNeverTagged);
    // An ignored registration must leave the descriptor open. As it never entered the registry, it
    // is closed below with plain close(), which adds nothing to the never-tagged count.
    EXPECT_TRUE(IsOpen(h));
    ::close(h);
}

TEST(SocketAccountingTest, HandleClosesThroughTheRegistry) {
    const int nSite = static_cast<int>(SocketSite::RendezvousDial);
    const SocketAccounting before = GetSocketAccounting();
    int h = -1;
    {
        // Declared outside the inner block so that it outlives hInner and becomes the only owner
        // of the descriptor.
        CSocketHandle hOuter;
        {
            CSocketHandle hInner(RegisterSocket(NewSocket(), nSite));
            h = hInner.Get();
            // Move assignment hands the descriptor over and must empty hInner. If hInner kept the
            // number, its destructor at the end of the inner block would close a socket that
            // hOuter still owns.
            hOuter = std::move(hInner);
            EXPECT_FALSE(hInner.IsValid());
        }
        EXPECT_TRUE(IsOpen(h));
    }
    EXPECT_FALSE(IsOpen(h));
    CSocketHandle hReleased(RegisterSocket(NewSocket(), nSite));
    // Release gives up ownership without closing or unlisting, so the descriptor is still live in
    // the registry and has to be closed by hand below.
    const int hKept = hReleased.Release();
    const SocketAccounting after = GetSocketAccounting();
    // Two sockets were registered, but only the one held by hOuter has been closed when this
    // snapshot is taken.
    EXPECT_EQ(after.vSites[nSite].nClosed, before.vSites[nSite].nClosed + 1);
    EXPECT_EQ(after.mapLiveSockets.count(hKept), 1u);
    CloseSocket(hKept);
}

// A TCP socket listening on 127.0.0.1 with a system-chosen port.
int NewListeningSocket() {
    const int h = NewSocket();
    sockaddr_in sin{};
    // The port stays zero from the initialiser, which asks bind for any free one, so the helper
    // cannot collide with a port already in use.
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(h, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)), 0);
    EXPECT_EQ(::listen(h, 4), 0);
    return h;
}

// Listening sockets and sockets never connected have no peer; both ends of a connected pair have one.
TEST(SocketAccountingTest, UnconnectedSocketsAreCountedPerSite) {
    const int nListen = static_cast<int>(SocketSite::LoopbackPairListener);
    const int nDial = static_cast<int>(SocketSite::RendezvousDial);
    const int nApp = static_cast<int>(SocketSite::LoopbackPairAppEnd);
    const int nPump = static_cast<int>(SocketSite::LoopbackPairPumpEnd);
    // One count per site, taken first because other live sockets may already be in the registry.
    const auto before = CountUnconnectedSockets();

    const int hListen = RegisterSocket(NewListeningSocket(), nListen);
    const int hUnconnected = RegisterSocket(NewSocket(), nDial);
    int fds[2];
    // The two ends of a socketpair are connected from the start, which gives two sockets with a
    // peer without any connect and accept.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    RegisterSocket(fds[0], nApp);
    RegisterSocket(fds[1], nPump);

    const auto during = CountUnconnectedSockets();
    for (int nSite = 0; nSite < SOCKET_SITE_COUNT; nSite++) {
        SCOPED_TRACE(SocketSiteName(nSite));
        // The condition covers both comparisons: 1 for the listener and the dial site, 0 for the
        // others, including the two that hold the ends of the pair.
        const uint64_t nAdded = nSite == nListen || nSite == nDial ? 1 : 0;
        EXPECT_EQ(during[nSite], before[nSite] + nAdded);
    }
    EXPECT_EQ(during[nApp], before[nApp]);
    EXPECT_EQ(during[nPump], before[nPump]);

    for (int h : {hListen, hUnconnected, fds[0], fds[1]}) CloseSocket(h);
    // Only sockets still in the registry are counted, so closing all four must bring the whole
    // array back to where it began.
    EXPECT_EQ(CountUnconnectedSockets(), before);
}

TEST(SocketAccountingTest, ResetForgetsEveryCounterAndEveryLiveSocket) {
    const int h = RegisterSocket(NewSocket(), SocketSite::NostrRelay);
    // Gives one site nonzero opened, closed and failed counters and an errno entry, so the reset
    // has something to clear besides the live socket h.
    RegisterSocket(kNeverOpenFd, SocketSite::RendezvousDial);
    CloseSocket(kNeverOpenFd);

    // This wipes state shared by the whole process. A snapshot taken before the call cannot be
    // compared with one taken after it.
    ResetSocketAccounting();
    const SocketAccounting cleared = GetSocketAccounting();
    for (int nSite = 0; nSite < SOCKET_SITE_COUNT; nSite++) {
        SCOPED_TRACE(SocketSiteName(nSite));
        EXPECT_EQ(cleared.vSites[nSite].nOpened, 0u);
        EXPECT_EQ(cleared.vSites[nSite].nClosed, 0u);
        EXPECT_EQ(cleared.vSites[nSite].nCloseFailed, 0u);
        EXPECT_EQ(cleared.vSites[nSite].nReused, 0u);
        EXPECT_TRUE(cleared.vSites[nSite].mapCloseErrno.empty());
    }
    EXPECT_TRUE(cleared.mapLiveSockets.empty());
    EXPECT_EQ(cleared.nClosedNeverTagged, 0u);
    // h is open and has no peer at this point, yet it no longer counts, because the registry has
    // forgotten it.
    EXPECT_EQ(CountUnconnectedSockets(), (std::array<uint64_t, SOCKET_SITE_COUNT>{}));

    CloseSocket(h);  // forgotten: closed all the same, as never tagged
    EXPECT_FALSE(IsOpen(h));
    // An absolute value can be checked here because the reset put the counter at zero.
    EXPECT_EQ(GetSocketAccounting().nClosedNeverTagged, 1u);
}

// Threads that open and close sockets at once leave a balanced registry: every number they registered is
// gone again and no reuse was seen, because each number is unlisted before the kernel can hand it out anew.
TEST(SocketAccountingTest, ConcurrentOpenAndCloseStayBalanced) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    const int nSite = static_cast<int>(SocketSite::NostrRelay);
    const SocketAccounting before = GetSocketAccounting();
    std::vector<std::thread> vThreads;
    for (int t = 0; t < kThreads; t++) {
        vThreads.emplace_back([] {
            for (int i = 0; i < kRounds; i++) {
                // 9 is SocketSite::NostrRelay, the same site as nSite. The result of socket() is
                // not checked in the thread: a -1 would be ignored by both calls, and the opened
                // count below would then fall short.
                const int h = RegisterSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 9);
                CloseSocket(h);
            }
        });
    }
    // The snapshot must wait for every thread, or it would catch sockets that are registered and
    // not yet closed.
    for (std::thread& t : vThreads) t.join();
    const SocketAccounting after = GetSocketAccounting();
    // 4 threads with 500 rounds each must add exactly 2000; a lost update between threads would
    // leave less.
    EXPECT_EQ(after.vSites[nSite].nOpened, before.vSites[nSite].nOpened + kThreads * kRounds);
    EXPECT_EQ(after.vSites[nSite].nClosed, before.vSites[nSite].nClosed + kThreads * kRounds);
    EXPECT_EQ(after.vSites[nSite].nReused, before.vSites[nSite].nReused);
    EXPECT_EQ(after.vSites[nSite].nCloseFailed, before.vSites[nSite].nCloseFailed);
    EXPECT_EQ(after.mapLiveSockets, before.mapLiveSockets);
}

TEST(SocketAccountingTest, WritesToAClosedPeerFailInsteadOfEndingTheProcess) {
    // Called twice to show that repeating it does no harm.
    IgnoreSigPipe();
    IgnoreSigPipe();
    struct sigaction sa {};
    // With a null new action sigaction only reads the current one, so the check does not disturb
    // what it looks at.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    const char c = 'x';
    // On a Unix socketpair the very first write after the peer has closed fails. Under the default
    // action SIGPIPE would end the test process here instead of letting the write return.
    EXPECT_EQ(::write(fds[0], &c, 1), -1);  // plain write: no MSG_NOSIGNAL to hide a missing SIG_IGN
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[0]);
}

// Shared between the test body and the thread it starts. The promise reports the thread's id and
// also marks the moment from which nValue may be read.
struct ThreadProbe {
    std::promise<std::thread::id> started;
    int nValue = 0;
};

TEST(StartDetachedThreadTest, RunsTheFunctionWithItsArgumentOnAnotherThread) {
    ThreadProbe probe;
    probe.nValue = 41;
    std::future<std::thread::id> fut = probe.started.get_future();
    const pthread_t thread = StartDetachedThread(
        [](void* p) {
            auto* pProbe = static_cast<ThreadProbe*>(p);
            // The increment must come before set_value. Fulfilling the promise is what makes the
            // new value visible to the waiting test, so the later read of nValue is no data race.
            pProbe->nValue++;
            pProbe->started.set_value(std::this_thread::get_id());
        },
        &probe);
    ASSERT_NE(thread, NO_THREAD);
    // A detached thread cannot be joined, so the future is the only sign that the function ran.
    // The time limit turns a thread that never runs into a failure instead of a hang.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(fut.get(), std::this_thread::get_id());
    EXPECT_EQ(probe.nValue, 42);
}

TEST(StartDetachedThreadTest, AnEscapingExceptionIsLoggedAndContained) {
    orvtest::UseTestDataDir();
    // An exception that leaves a thread's start function ends the process through std::terminate,
    // so it has to be caught between this body and the thread's entry point.
    const pthread_t thread = StartDetachedThread(
        [](void*) { throw std::runtime_error("detached body failed on purpose"); }, nullptr);
    ASSERT_NE(thread, NO_THREAD);
    // The banner is the last thing the thread does; the process is still here to read it.
    EXPECT_TRUE(orvtest::WaitUntil(
        [] {
            // The log is read afresh on each poll, since the thread writes it at its own pace.
            // Both the message and the name of the place must be present; the message is matched
            // through its padding and newline, so a half-written line does not pass.
            const std::string strLog = orvtest::ReadFile(LogFilePath());
            return strLog.find("detached body failed on purpose       \n") != std::string::npos &&
                   strLog.find("in StartDetachedThread()") != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20)));
}

}  // namespace
