// Helpers for the overlay tests of the peer network: a node identity in a temporary data directory with
// the discovery seams and the registered meeting node reset afterwards, the orvalith-rvrelay program on
// 127.0.0.1, test-made overlay keys and descriptors, a loopback listener registered by the test, peers
// listed by the code under test collected and deleted, and bounded waits.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/discoveryhooks.h"
#include "net/net.h"
#include "net/peer.h"
#include "nostr/discovery.h"
#include "overlay/address.h"
#include "overlay/descriptor.h"
#include "overlay/identity.h"
#include "overlay/meetingnode.h"
#include "overlay/rendezvous.h"
#include "runtime/hex.h"
#include "runtime/options.h"
#include "runtime/sockets.h"
#include "runtime/util.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/wait.h"

extern char** environ;

namespace orvnettest {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Every wait of these tests ends by this time-out at the latest; none of them measures speed.
constexpr std::chrono::seconds kWait{30};

// Sets a mock time later than any this function set before, in steps of 1,000 s, and returns it: log
// lines rate-limited by the mock clock are then never swallowed for an earlier test's sake.
inline int64_t AdvanceMockTime() {
    static std::atomic<int64_t> nNext{1800000000};
    const int64_t nTime = nNext += 1000;
    SetMockTime(nTime);
    return nTime;
}

using orvtest::WaitUntil;

// A thread body run by the test: stopped through fStopRequested when the object ends (or by Stop),
// failing the test loudly instead of hanging when it does not end in time.
class ThreadUnderTest {
public:
    explicit ThreadUnderTest(std::function<void()> body)
        : done_(std::async(std::launch::async, std::move(body))) {}
    ~ThreadUnderTest() { Stop(); }
    ThreadUnderTest(const ThreadUnderTest&) = delete;
    ThreadUnderTest& operator=(const ThreadUnderTest&) = delete;
    // True when the body ended on its own within kWait.
    bool WaitForEnd() { return done_.wait_for(kWait) == std::future_status::ready; }
    void Stop() {
        if (!done_.valid()) return;
        fStopRequested = true;
        if (done_.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "thread under test did not stop";
            std::abort();  // a hanging thread would otherwise outlive every object it uses
        }
        done_.get();
        fStopRequested = false;
    }

private:
    std::future<void> done_;
};

// The node's identity in a fresh data directory, "net" logging on, the discovery seams at their
// defaults with no Nostr relay to ask (the real resolver would otherwise try the built-in public
// relays), empty discovery tables and no registered meeting node; everything restored afterwards.
class ScopedOrvNode {
public:
    ScopedOrvNode() : strSavedDataDir_(strDataDir), fSavedDebug_(fDebugLog) {
        orvtest::UseTestDataDir();  // debug.log stays in the suite's directory
        strSavedDataDir_ = strDataDir;
        strDataDir = dir_.path();
        fDebugLog = true;
        ResetOrvIdentity();
        EXPECT_TRUE(EnsureOrvIdentity());
        ResetDiscovery();
        vSavedSeeds_ = vExtraSeeds;
        vSavedNostrRelays_ = vNostrRelays;
        vNostrRelays.clear();
    }
    ~ScopedOrvNode() {
        ResetDiscovery();
        vNostrRelays = vSavedNostrRelays_;
        vExtraSeeds = vSavedSeeds_;
        ResetOrvIdentity();
        strDataDir = strSavedDataDir_;
        fDebugLog = fSavedDebug_;
    }
    ScopedOrvNode(const ScopedOrvNode&) = delete;
    ScopedOrvNode& operator=(const ScopedOrvNode&) = delete;

    static void ResetDiscovery() {
        nethooks::OrvResolve.Install({});
        nethooks::OwnDescriptorText.Install({});
        nethooks::ListRendezvousRelays.Install({});
        nethooks::StartNostrSeed.Install({});
        ResetDiscoveryTables();
        SetRegisteredMeetingNode("");
    }

    const orvtest::TempDir& dir() const { return dir_; }
    static OrvKey32 PublicKey() {
        LOCK(csOrvIdentity);
        return orvIdentity.pubkey;
    }
    static OrvKey32 EncPublicKey() {
        LOCK(csOrvIdentity);
        return orvIdentity.encPubkey;
    }

private:
    orvtest::TempDir dir_;
    std::string strSavedDataDir_;
    bool fSavedDebug_;
    std::vector<std::pair<std::string, std::string>> vSavedSeeds_;
    std::vector<std::string> vSavedNostrRelays_;
};

// Another overlay node made up by the test: signing key, x-only public key, encryption key pair.
struct TestOrvKeys {
    OrvKey32 secret{};
    OrvKey32 pubkey{};
    OrvKey32 encPubkey{};
    OrvKey32 encSecret{};

    TestOrvKeys() {
        const CSecpContext ctx = MakeOrvSigningContext();
        do {
            randombytes_buf(secret.data(), secret.size());
        } while (!OrvXOnlyFromSecret(ctx.get(), secret, pubkey));
        crypto_box_curve25519xchacha20poly1305_keypair(encPubkey.data(), encSecret.data());
    }
    std::string Address() const { return OrvAddressFromKey(pubkey); }
    std::string EncHex() const { return HexStr(encPubkey); }
    std::string Descriptor(const std::string& strMeetingNode, uint64_t nCreated = 1700000000,
                           const std::string& strEnc = "") const {
        const CSecpContext ctx = MakeOrvSigningContext();
        return BuildOrvDescriptor(ctx.get(), secret, strEnc.empty() ? EncHex() : strEnc, strMeetingNode,
                                  nCreated);
    }
};

// Peers the code under test lists in vPeers during the object's life are unlisted and deleted at its end.
class CollectNewPeers {
public:
    CollectNewPeers() {
        LOCK(csPeers);
        vBefore_ = vPeers;
    }
    ~CollectNewPeers() {
        std::vector<CPeer*> vNew;
        {
            LOCK(csPeers);
            for (CPeer* p : vPeers)
                if (std::find(vBefore_.begin(), vBefore_.end(), p) == vBefore_.end()) vNew.push_back(p);
            for (CPeer* p : vNew) std::erase(vPeers, p);
        }
        for (CPeer* p : vNew) delete p;  // the socket thread's job, which these tests do not run
    }
    CollectNewPeers(const CollectNewPeers&) = delete;
    CollectNewPeers& operator=(const CollectNewPeers&) = delete;

    std::vector<CPeer*> New() const {
        std::vector<CPeer*> vNew;
        LOCK(csPeers);
        for (CPeer* p : vPeers)
            if (std::find(vBefore_.begin(), vBefore_.end(), p) == vBefore_.end()) vNew.push_back(p);
        return vNew;
    }

private:
    std::vector<CPeer*> vBefore_;
};

// Sends all bytes on a socket (a test's own end or a peer's).
inline bool SendAll(int h, const std::string& str) {
    size_t nDone = 0;
    while (nDone < str.size()) {
        const ssize_t r = ::send(h, str.data() + nDone, str.size() - nDone, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        nDone += static_cast<size_t>(r);
    }
    return true;
}

// Reads exactly n bytes within kWait; whatever arrived when it gives up.
inline std::string RecvExactly(int h, size_t n) {
    std::string str;
    const auto deadline = Clock::now() + kWait;
    while (str.size() < n && Clock::now() < deadline) {
        pollfd pfd{h, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char ach[4096];
        const ssize_t r = ::recv(h, ach, std::min(sizeof(ach), n - str.size()), 0);
        if (r <= 0) break;
        str.append(ach, static_cast<size_t>(r));
    }
    return str;
}

// The orvalith-rvrelay program on 127.0.0.1 with a port the kernel picked, read back from the line it
// prints; stopped with SIGTERM (killed if it lingers) when the object ends.
class RelayProcess {
public:
    RelayProcess() {
        std::vector<std::string> vArgs{ORV_RVRELAY_BINARY, "--listen=127.0.0.1:0"};
        std::vector<char*> vArgv;
        for (auto& s : vArgs) vArgv.push_back(s.data());
        vArgv.push_back(nullptr);
        int anPipe[2];
        if (::pipe2(anPipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, anPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int nSpawn = posix_spawn(&pid_, vArgv[0], &actions, nullptr, vArgv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(anPipe[1]);
        if (nSpawn != 0) {
            pid_ = -1;
            ::close(anPipe[0]);
            return;
        }
        const std::string strPrefix = "rvrelay listening on 127.0.0.1:";
        std::string strLine;
        const auto deadline = Clock::now() + kWait;
        while (strLine.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd pfd{anPipe[0], POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char ach[256];
            const ssize_t n = ::read(anPipe[0], ach, sizeof(ach));
            if (n <= 0) break;
            strLine.append(ach, static_cast<size_t>(n));
        }
        ::close(anPipe[0]);
        if (strLine.rfind(strPrefix, 0) == 0) nPort_ = std::atoi(strLine.c_str() + strPrefix.size());
    }
    ~RelayProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int nStatus = 0;
        if (WaitUntil([&] { return ::waitpid(pid_, &nStatus, WNOHANG) == pid_; }, kWait)) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &nStatus, 0);
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    int Port() const { return nPort_; }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(nPort_); }

private:
    pid_t pid_ = -1;
    int nPort_ = 0;
};

// A listener registered by the test under its own key: registers, waits for one dial and answers the
// channel handshake on a thread of its own; App() is the plaintext end once that is done (-1 on failure).
class RegisteredListener {
public:
    RegisteredListener(const TestOrvKeys& keys, int nRelayPort) {
        CSocketHandle hWaiting(RvServiceRegister("127.0.0.1", nRelayPort, keys.pubkey));
        fRegistered_ = hWaiting.IsValid();
        if (!fRegistered_) return;
        const OrvKey32 encSecret = keys.encSecret;
        answered_ = std::async(std::launch::async, [h = hWaiting.Release(), encSecret]() mutable {
            if (!RvWaitForPair(h, static_cast<int>(kWait.count()))) {
                CloseSocket(h);
                return -1;
            }
            return OrvServiceWrap(h, encSecret);
        });
    }
    ~RegisteredListener() {
        if (answered_.valid() && answered_.wait_for(kWait) == std::future_status::ready)
            hApp_.Reset(answered_.get());
    }
    RegisteredListener(const RegisteredListener&) = delete;
    RegisteredListener& operator=(const RegisteredListener&) = delete;

    bool Registered() const { return fRegistered_; }
    // Waits for the dial; the application end of the tunnel, or -1.
    int App() {
        if (answered_.valid()) {
            if (answered_.wait_for(kWait) != std::future_status::ready) return -1;
            hApp_.Reset(answered_.get());
        }
        return hApp_.Get();
    }

private:
    bool fRegistered_ = false;
    std::future<int> answered_;
    CSocketHandle hApp_;
};

}  // namespace orvnettest
