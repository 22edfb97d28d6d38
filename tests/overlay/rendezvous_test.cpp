// Rendezvous relays: the node's service operations against the real orvalith-rvrelay program started on
// 127.0.0.1 (registration, pairing, dialling, the encrypted tunnel across a joined pair, unknown keys,
// replaced registrations, the relay's bounds and its survival of malformed and abandoned connections),
// against small stand-in relays written here (answers other than 0x01, a silent relay), the socket
// accounting of a failed connection, and the text parsers of both sides.
#include "overlay/rendezvous.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "overlay/echan.h"
#include "runtime/hex.h"
#include "runtime/sockets.h"
#include "rvrelay/rvserver.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/socket_test_util.h"
#include "support/test_support.h"
#include "support/wait.h"

// Runs both sides of a rendezvous over loopback and compares what each socket finally reads. A
// typical test starts a relay, registers a key, waits until the relay shows that registration,
// dials the same key, then exchanges bytes or watches for a close. The wait in the middle is
// needed because RvServiceRegister returns without any answer from the relay, so an immediate dial
// could find nobody. Progress is seen through log text for the child process and through counters
// for the in-process relay. Socket accounting is shared by the whole test process, so tests that
// need it to start at zero first wait for earlier tunnels to drain.
extern char** environ;

namespace {

using orvtest::Bytes;
using orvtest::Clock;
using Key = std::array<unsigned char, RV_KEY_BYTES>;

// Every wait of these tests ends by this time-out at the latest; none of them measures speed.
constexpr std::chrono::seconds kWait = orvtest::kTestWait;
const std::string kLoopback = "127.0.0.1";

// A fresh key for each registration keeps log searches apart: WaitForLog looks for the key's hex
// text, so a reused key would match an older line of the same relay.
Key RandomKey() {
    Key key;
    randombytes_buf(key.data(), key.size());
    return key;
}

Bytes RandomBytes(size_t n) {
    Bytes v(n);
    if (n > 0) randombytes_buf(v.data(), v.size());  // an empty vector's data() may be null
    return v;
}

using orvtest::BoundSocket;
using orvtest::ReadEnd;
using orvtest::ReadExactly;
using orvtest::ReadSome;
using orvtest::WriteAll;

// True when the other end closed (cleanly or by reset) before the time-out; bytes still arriving are
// kept in pExtra when given.
bool ClosedByPeer(int h, Bytes* pExtra = nullptr) {
    // One deadline covers the whole loop, so a peer that keeps sending cannot extend the wait by
    // making each read succeed.
    const auto deadline = Clock::now() + kWait;
    Bytes vSink;
    for (;;) {
        // Done only means that bytes arrived, so the loop reads on. A reset counts as a close
        // because a relay that closes with unread input makes the kernel send one instead of a
        // clean end-of-stream.
        const ReadEnd end = ReadSome(h, deadline, pExtra ? *pExtra : vSink, 65536);
        if (end == ReadEnd::EndOfStream || end == ReadEnd::Reset) return true;
        if (end != ReadEnd::Done) return false;
    }
}

// A plain blocking TCP connection made by the test itself (not through the code under test).
int ConnectRaw(int nPort) {
    // SOCK_CLOEXEC keeps the descriptor out of relay processes spawned later. An inherited copy
    // would hold the connection open, and the far end would not see the close that a test makes.
    const int h = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(h, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(h);
        return -1;
    }
    BoundSocket(h);
    return h;
}

// Owns a descriptor made by the test with plain socket calls.
class RawSocket {
public:
    // Copying is deleted because two owners would close the same number twice, and the second
    // close could hit an unrelated descriptor that had reused it. A value of -1 means nothing is
    // owned.
    explicit RawSocket(int h = -1) : h_(h) {}
    ~RawSocket() { Reset(); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    int Get() const { return h_; }
    // Closes the held descriptor before taking the new one. Called without an argument it is an
    // explicit close, and the -1 it leaves behind makes the destructor's call do nothing.
    void Reset(int h = -1) {
        if (h_ >= 0) ::close(h_);
        h_ = h;
    }

private:
    int h_;
};

// Builds the fixed-size request: the kind byte at offset 0, then the key from offset 1. 'S'
// registers and 'C' dials; other kinds are passed in to see them refused.
Bytes Request(unsigned char chKind, const Key& key) {
    Bytes v(RV_REQUEST_BYTES);
    v[0] = chKind;
    std::copy(key.begin(), key.end(), v.begin() + 1);
    return v;
}

// How the relay names a key in its log: the first eight bytes in hex.
std::string KeyLogText(const Key& key) {
    return orvtest::ToHex(std::span<const unsigned char>(key.data(), 8));
}

// Must match the relay's own log wording, since WaitForLog searches for it as a substring. The key
// part is 16 hex characters for its first 8 bytes.
std::string Registered(const Key& key) {
    return "registered " + KeyLogText(key);
}

using orvtest::LiveSocketsAt;

// Tunnels of earlier tests close their relay sockets from their own pump threads; this waits for them.
bool WaitForNoRendezvousSockets() {
    // Both counts are taken from one snapshot per poll, so a socket that closes between two
    // separate queries cannot give a false zero.
    return orvtest::WaitUntil(
        [] {
            const SocketAccounting acc = GetSocketAccounting();
            return LiveSocketsAt(acc, SocketSite::RendezvousDial) == 0 &&
                   LiveSocketsAt(acc, SocketSite::LoopbackPairPumpEnd) == 0;
        },
        kWait);
}

// The orvalith-rvrelay program on 127.0.0.1 with a port the kernel picked, read back from the line it
// prints. Stopped with SIGTERM (killed if it does not end) when the object ends; its standard error is
// kept in a temporary file and shown when a test failed.
class RelayProcess {
public:
    // Leaves nPort_ at 0 whenever the relay does not come up, which is why tests check Port()
    // before anything else. Extra arguments follow the default --listen, so a test can pass a
    // second --listen to choose its own address.
    explicit RelayProcess(std::vector<std::string> vExtraArgs = {}) {
        std::vector<std::string> vArgs{ORV_RVRELAY_BINARY, "--listen=127.0.0.1:0"};
        vArgs.insert(vArgs.end(), vExtraArgs.begin(), vExtraArgs.end());
        std::vector<char*> vArgv;
        // The pointers refer to the strings inside vArgs, so vArgs must not change or go away
        // before posix_spawn has returned. The null entry added afterwards is the end mark that
        // argv needs.
        for (auto& s : vArgs) vArgv.push_back(s.data());
        vArgv.push_back(nullptr);

        int anPipe[2];
        // Close-on-exec applies to both pipe ends, yet the child keeps its standard output because
        // the copy made by dup2 does not carry the flag. The child is thus left with exactly one
        // write end.
        if (::pipe2(anPipe, O_CLOEXEC) != 0) return;
        strErrPath_ = dir_.file("rvrelay.err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, anPipe[1], STDOUT_FILENO);
        // Standard error goes to a file and not to a pipe, so the relay cannot block on a full
        // pipe and the log can be read again from the start at any time, even while the relay
        // runs.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, strErrPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int nSpawn = posix_spawn(&pid_, vArgv[0], &actions, nullptr, vArgv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(anPipe[1]);
        // The parent's write end is closed by now, so the child holds the only one. If it exits
        // without printing its line, read returns 0 and the constructor gives up at once instead
        // of waiting out kWait. Keeping the read end open for the object's life also spares the
        // relay a broken pipe on later output.
        hOut_.Reset(anPipe[0]);
        // After a failed spawn the content of pid_ is unspecified, so it is set back to -1, the
        // value that Stop and StillRunning take as no process.
        if (nSpawn != 0) {
            pid_ = -1;
            return;
        }
        // "rvrelay listening on 127.0.0.1:PORT"
        const std::string strPrefix = "rvrelay listening on 127.0.0.1:";
        const auto deadline = Clock::now() + kWait;
        std::string strLine;
        // Polls in slices of 100 ms so that the deadline is checked regularly. The line may arrive
        // in pieces, so they are collected until a newline is seen.
        while (strLine.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd pfd{hOut_.Get(), POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char ach[256];
            const ssize_t n = ::read(hOut_.Get(), ach, sizeof(ach));
            if (n <= 0) return;
            strLine.append(ach, static_cast<size_t>(n));
        }
        if (strLine.find('\n') == std::string::npos) return;
        strLine.resize(strLine.find('\n'));
        if (strLine.rfind(strPrefix, 0) != 0) return;
        nPort_ = std::atoi(strLine.c_str() + strPrefix.size());
    }

    // Stops the relay first, so the log printed after a failure includes its last lines. The
    // members are destroyed only after this body, so the temporary directory still exists when the
    // file is read.
    ~RelayProcess() {
        Stop();
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- relay log ---\n%s", StdErr().c_str());
    }

    int Port() const { return nPort_; }
    bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !fExited_; }
    std::string StdErr() const { return orvtest::ReadFile(strErrPath_); }

    // SIGTERM (or the given signal), then the exit status (-1 when it had to be killed or never ran).
    int Stop(int nSignal = SIGTERM) {
        // A process is reaped only once. After that the kernel may give its number to another
        // process, so further calls return the stored status and send no signal. This also lets
        // the destructor call Stop again after a test already did.
        if (pid_ <= 0 || fExited_) return nExit_;
        ::kill(pid_, nSignal);
        int nStatus = 0;
        // WNOHANG makes waitpid return 0 while the relay is still running, so the poll goes on
        // every 10 ms until it returns the pid, and that same call fills nStatus.
        if (orvtest::WaitUntil([&] { return ::waitpid(pid_, &nStatus, WNOHANG) == pid_; }, kWait,
                               std::chrono::milliseconds(10))) {
            fExited_ = true;
            // Only a normal exit yields its code. A relay ended by the signal itself gives -1, so
            // a test that expects 0 also proves that the relay handled the signal and left by its
            // own path.
            nExit_ = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
            return nExit_;
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &nStatus, 0);
        // nExit_ is left at its initial -1 here, which tells the caller that the relay had to be
        // killed.
        fExited_ = true;
        return nExit_;
    }

    // Waits until the relay's log holds needle at least nTimes times.
    bool WaitForLog(const std::string& needle, size_t nTimes = 1) const {
        // Reads the whole log again on each poll and counts from the beginning. Earlier lines
        // therefore count too: to see a second registration of the same key a caller must ask for
        // two occurrences, as one is already there.
        return orvtest::WaitUntil(
            [&] {
                const std::string strLog = StdErr();
                size_t nFound = 0;
                for (size_t n = strLog.find(needle); n != std::string::npos; n = strLog.find(needle, n + 1))
                    ++nFound;
                return nFound >= nTimes;
            },
            kWait);
    }

    // Whether the process is still running without reaping it.
    bool StillRunning() {
        if (pid_ <= 0 || fExited_) return false;
        int nStatus = 0;
        // If the process has ended, this call reaps it, so the status is stored for a later Stop,
        // which then returns it without sending a signal. A return of 0 means it is still running.
        if (::waitpid(pid_, &nStatus, WNOHANG) == pid_) {
            fExited_ = true;
            nExit_ = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
            return false;
        }
        return true;
    }

private:
    // Holds the log file, so it has to outlive every StdErr call, including the one in the
    // destructor.
    orvtest::TempDir dir_;
    std::string strErrPath_;
    RawSocket hOut_;
    pid_t pid_ = -1;
    // Stays 0 until the listening line was read and parsed; tests take 0 as a failed start.
    int nPort_ = 0;
    bool fExited_ = false;
    int nExit_ = -1;
};

class RendezvousTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvtest::UseTestDataDir();
        // A fatal failure in SetUp keeps the test body from running, so no test gets to its
        // encrypted part when the channel code is not ready.
        ASSERT_TRUE(EchanReady());
    }
};

// Registers under a fresh key and dials it; both raw joined sockets, or invalid handles.
struct JoinedPair {
    CSocketHandle hWaiting;
    CSocketHandle hDialler;
};

// Returns as soon as a step fails, leaving the later handle invalid, so a valid hDialler implies a
// valid hWaiting. The pair byte on the waiting side is still unread on return; callers take it
// with RvWaitForPair before they read payload.
JoinedPair JoinThrough(const RelayProcess& relay, const Key& key) {
    const int nPort = relay.Port();
    JoinedPair pair;
    pair.hWaiting = CSocketHandle(RvServiceRegister(kLoopback, nPort, key));
    // Dialling before the relay has logged the registration would be a race: the dial could be
    // handled first and be refused as an unknown key.
    if (!pair.hWaiting.IsValid() || !relay.WaitForLog(Registered(key))) return pair;
    BoundSocket(pair.hWaiting.Get());
    pair.hDialler = CSocketHandle(RvDial(kLoopback, nPort, key));
    if (pair.hDialler.IsValid()) BoundSocket(pair.hDialler.Get());
    return pair;
}

// ---- Against the real relay program ----

TEST_F(RendezvousTest, RegisterAndDialAreJoinedAndBytesFlowBothWays) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    const Key key = RandomKey();
    JoinedPair pair = JoinThrough(relay, key);
    ASSERT_TRUE(pair.hWaiting.IsValid());
    ASSERT_TRUE(pair.hDialler.IsValid());
    // Consumes the pair byte. Without this step the comparison below would be off by one, with
    // 0x01 in front of the payload.
    ASSERT_TRUE(RvWaitForPair(pair.hWaiting.Get(), 30));

    const Bytes toWaiting = RandomBytes(200000), toDialler = RandomBytes(3000);
    // The write runs on its own thread because 200000 bytes may not fit in the socket buffers on
    // the way. Writing and then reading on one thread could block for good with nobody draining
    // the other end.
    std::thread writer([&] { EXPECT_TRUE(WriteAll(pair.hDialler.Get(), toWaiting)); });
    Bytes got;
    EXPECT_TRUE(ReadExactly(pair.hWaiting.Get(), toWaiting.size(), got));
    writer.join();
    EXPECT_TRUE(got == toWaiting);
    ASSERT_TRUE(WriteAll(pair.hWaiting.Get(), toDialler));
    EXPECT_TRUE(ReadExactly(pair.hDialler.Get(), toDialler.size(), got));
    EXPECT_TRUE(got == toDialler);

    // One registration serves one connection: the key is free again.
    EXPECT_EQ(RvDial(kLoopback, relay.Port(), key), -1);

    // Either side closing ends the joined pair for the other.
    pair.hDialler.Reset();
    EXPECT_TRUE(ClosedByPeer(pair.hWaiting.Get()));
    EXPECT_EQ(relay.Stop(), 0);
}

TEST_F(RendezvousTest, ServiceDialAndWrapTalkThroughTheEncryptedTunnel) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    const Key identity = RandomKey();
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> encPub;
    std::array<unsigned char, ECHAN_SECRET_KEY_BYTES> encSec;
    crypto_box_curve25519xchacha20poly1305_keypair(encPub.data(), encSec.data());

    CSocketHandle hRegistered(RvServiceRegister(kLoopback, relay.Port(), identity));
    ASSERT_TRUE(hRegistered.IsValid());
    ASSERT_TRUE(relay.WaitForLog(Registered(identity)));
    // The relay answers the dial as soon as it joins the pair, before the waiting side reads anything.
    CSocketHandle hDialApp(OrvServiceDial(kLoopback, relay.Port(), identity, encPub));
    ASSERT_TRUE(hDialApp.IsValid());
    ASSERT_TRUE(RvWaitForPair(hRegistered.Get(), 30));
    // Release hands the descriptor over, because the wrap takes ownership and closes it itself if
    // it fails. Keeping it in hRegistered as well would lead to a second close.
    CSocketHandle hAcceptApp(OrvServiceWrap(hRegistered.Release(), encSec));
    // Wiped while the tunnel is still in use, so the exchange below would fail if the tunnel went
    // on reading the caller's array after the wrap returned.
    sodium_memzero(encSec.data(), encSec.size());
    ASSERT_TRUE(hAcceptApp.IsValid());
    BoundSocket(hDialApp.Get());
    BoundSocket(hAcceptApp.Get());

    const Bytes hello = RandomBytes(100000), reply = RandomBytes(777);
    std::thread writer([&] { EXPECT_TRUE(WriteAll(hDialApp.Get(), hello)); });
    Bytes got;
    EXPECT_TRUE(ReadExactly(hAcceptApp.Get(), hello.size(), got));
    writer.join();
    EXPECT_TRUE(got == hello);
    ASSERT_TRUE(WriteAll(hAcceptApp.Get(), reply));
    EXPECT_TRUE(ReadExactly(hDialApp.Get(), reply.size(), got));
    EXPECT_TRUE(got == reply);

    hDialApp.Reset();
    EXPECT_TRUE(ClosedByPeer(hAcceptApp.Get()));
    hAcceptApp.Reset();
    // The accounting can reach zero only after both application ends are closed, since that is
    // what lets the tunnels end and close their relay sockets.
    EXPECT_TRUE(WaitForNoRendezvousSockets());
}

TEST_F(RendezvousTest, DialWithTheWrongEncryptionKeyGivesATunnelThatCloses) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    const Key identity = RandomKey();
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> encPub, otherPub;
    std::array<unsigned char, ECHAN_SECRET_KEY_BYTES> encSec, otherSec;
    crypto_box_curve25519xchacha20poly1305_keypair(encPub.data(), encSec.data());
    crypto_box_curve25519xchacha20poly1305_keypair(otherPub.data(), otherSec.data());

    CSocketHandle hRegistered(RvServiceRegister(kLoopback, relay.Port(), identity));
    ASSERT_TRUE(hRegistered.IsValid());
    ASSERT_TRUE(relay.WaitForLog(Registered(identity)));
    // The dial still succeeds, because the relay matches only the identity key and knows nothing
    // of the encryption key. The mismatch shows up only once data goes through the tunnel.
    CSocketHandle hDialApp(OrvServiceDial(kLoopback, relay.Port(), identity, otherPub));
    ASSERT_TRUE(hDialApp.IsValid());
    ASSERT_TRUE(RvWaitForPair(hRegistered.Get(), 30));
    CSocketHandle hAcceptApp(OrvServiceWrap(hRegistered.Release(), encSec));
    ASSERT_TRUE(hAcceptApp.IsValid());
    BoundSocket(hDialApp.Get());
    BoundSocket(hAcceptApp.Get());

    ASSERT_TRUE(WriteAll(hDialApp.Get(), RandomBytes(64)));
    Bytes extra;
    EXPECT_TRUE(ClosedByPeer(hAcceptApp.Get(), &extra));
    // No byte may reach the accepting application: data that does not decrypt must end the tunnel
    // and must not be delivered in any form.
    EXPECT_TRUE(extra.empty());
    EXPECT_TRUE(ClosedByPeer(hDialApp.Get()));
}

TEST_F(RendezvousTest, DialOfAnUnknownKeyIsAnsweredWithZeroAndClosed) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    const Key key = RandomKey();
    EXPECT_EQ(RvDial(kLoopback, relay.Port(), key), -1);
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> encPub;
    randombytes_buf(encPub.data(), encPub.size());
    EXPECT_EQ(OrvServiceDial(kLoopback, relay.Port(), key, encPub), -1);

    // RvDial reports only -1, which does not tell a refusal from a lost connection. A raw socket
    // shows the exact answer: one 0x00 byte and then the close.
    RawSocket h(ConnectRaw(relay.Port()));
    ASSERT_GE(h.Get(), 0);
    ASSERT_TRUE(WriteAll(h.Get(), Request('C', key)));
    Bytes got;
    EXPECT_TRUE(ClosedByPeer(h.Get(), &got));
    EXPECT_EQ(got, Bytes{0x00});
    EXPECT_TRUE(WaitForNoRendezvousSockets());
}

TEST_F(RendezvousTest, RegisteringTwiceLeavesOnlyTheSecondWaiting) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    const Key key = RandomKey();
    CSocketHandle hFirst(RvServiceRegister(kLoopback, relay.Port(), key));
    ASSERT_TRUE(hFirst.IsValid());
    BoundSocket(hFirst.Get());
    // Fixes the order of the two registrations. If both were sent at once, the relay could handle
    // the second first and then replace it with the first.
    ASSERT_TRUE(relay.WaitForLog(Registered(key)));
    CSocketHandle hSecond(RvServiceRegister(kLoopback, relay.Port(), key));
    ASSERT_TRUE(hSecond.IsValid());
    BoundSocket(hSecond.Get());

    ASSERT_TRUE(relay.WaitForLog(Registered(key), 2));
    // The relay closes the first without a pair byte once the second is registered.
    EXPECT_FALSE(RvWaitForPair(hFirst.Get(), 30));
    CSocketHandle hDial(RvDial(kLoopback, relay.Port(), key));
    ASSERT_TRUE(hDial.IsValid());
    EXPECT_TRUE(RvWaitForPair(hSecond.Get(), 30));
    ASSERT_TRUE(WriteAll(hDial.Get(), {'p', 'i', 'n', 'g'}));
    Bytes got;
    EXPECT_TRUE(ReadExactly(hSecond.Get(), 4, got));
    EXPECT_EQ(got, (Bytes{'p', 'i', 'n', 'g'}));
}

TEST_F(RendezvousTest, RegistrationsBeyondTheWaitingLimitAreClosed) {
    RelayProcess relay({"--max-waiting=2"});
    ASSERT_GT(relay.Port(), 0);
    const Key k1 = RandomKey(), k2 = RandomKey(), k3 = RandomKey();
    CSocketHandle h1(RvServiceRegister(kLoopback, relay.Port(), k1));
    // Each registration is confirmed before the next is sent, so k1 and k2 surely hold the two
    // places and k3 is the one turned away.
    ASSERT_TRUE(relay.WaitForLog(Registered(k1)));
    CSocketHandle h2(RvServiceRegister(kLoopback, relay.Port(), k2));
    ASSERT_TRUE(relay.WaitForLog(Registered(k2)));
    CSocketHandle h3(RvServiceRegister(kLoopback, relay.Port(), k3));
    // h3 is valid although it will be refused: registering only connects and sends, and the
    // refusal appears afterwards as a close without a pair byte.
    ASSERT_TRUE(h1.IsValid() && h2.IsValid() && h3.IsValid());
    EXPECT_FALSE(RvWaitForPair(h3.Get(), 30));
    EXPECT_EQ(RvDial(kLoopback, relay.Port(), k3), -1);

    // A new registration under a waiting key replaces it and so needs no room.
    CSocketHandle h2b(RvServiceRegister(kLoopback, relay.Port(), k2));
    ASSERT_TRUE(h2b.IsValid());
    ASSERT_TRUE(relay.WaitForLog(Registered(k2), 2));
    EXPECT_FALSE(RvWaitForPair(h2.Get(), 30));
    // Key k2 is paired with h2b and not with h2, whose connection the relay closed on replacement.
    // That both dials succeed shows that the refused k3 and the replacement left the other
    // registration alone.
    for (const auto& [pKey, pWaiting] : {std::pair{&k1, &h1}, std::pair{&k2, &h2b}}) {
        CSocketHandle hDial(RvDial(kLoopback, relay.Port(), *pKey));
        EXPECT_TRUE(hDial.IsValid());
        EXPECT_TRUE(RvWaitForPair(pWaiting->Get(), 30));
    }
}

TEST_F(RendezvousTest, RelaySurvivesMalformedAndAbandonedConnections) {
    // A limit of one second keeps the cases that send too little short, and it is the number
    // looked for in the log at the end.
    RelayProcess relay({"--request-timeout=1"});
    ASSERT_GT(relay.Port(), 0);
    const Key key = RandomKey();
    struct Case {
        const char* pszName;
        Bytes vSend;
        bool fReset;  // close with a reset instead of waiting for the relay to close
    };
    Bytes vBad = Request('X', key), vZero = Request(0x00, key), vLowerS = Request('s', key);
    Bytes vHuge = RandomBytes(1 << 20);
    // Fixes the first byte, because a random one could happen to be 'S' or 'C' and turn the
    // garbage into a well-formed request.
    vHuge[0] = 'Q';
    const std::vector<Case> vCases = {
        {"unknown request byte", vBad, false},
        {"zero request byte", vZero, false},
        {"lower-case s", vLowerS, false},
        {"a megabyte of garbage", vHuge, false},
        {"nothing at all (request time-out)", {}, false},
        {"five bytes of a registration (request time-out)", Bytes(vBad.begin(), vBad.begin() + 5), false},
        {"half a registration, then reset", Bytes{'S', 1, 2, 3}, true},
        {"a whole registration, then reset", Request('S', RandomKey()), true},
        {"a whole dial, then reset", Request('C', RandomKey()), true},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszName);
        RawSocket h(ConnectRaw(relay.Port()));
        ASSERT_GE(h.Get(), 0);
        if (!c.vSend.empty()) WriteAll(h.Get(), c.vSend);  // the relay may close before a megabyte is taken
        if (c.fReset) {
            // Lingering switched on with a time of zero makes close send a reset and drop unsent
            // data, instead of the usual orderly shutdown.
            const linger lin{1, 0};
            ::setsockopt(h.Get(), SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
            h.Reset();
        } else {
            Bytes got;
            EXPECT_TRUE(ClosedByPeer(h.Get(), &got));
            // Malformed and unfinished requests get no answer byte at all, unlike a well-formed
            // dial to an unknown key, which is answered with 0x00.
            EXPECT_TRUE(got.empty());
        }
    }
    // A registration whose owner hung up is forgotten: dials to it find nobody (the relay may need a
    // moment to see the hang-up, and a dial that still found it ends as soon as it was joined).
    const Key keyGone = RandomKey();
    {
        CSocketHandle hGone(RvServiceRegister(kLoopback, relay.Port(), keyGone));
        ASSERT_TRUE(hGone.IsValid());
        ASSERT_TRUE(relay.WaitForLog(Registered(keyGone)));
    }
    const auto deadline = Clock::now() + kWait;
    bool fForgotten = false;
    while (!fForgotten && Clock::now() < deadline) {
        CSocketHandle hDial(RvDial(kLoopback, relay.Port(), keyGone));
        // If the dial was still joined, it used up the stale registration, since one registration
        // serves one connection. The next round then has nothing left to find, so the loop ends
        // soon either way.
        fForgotten = !hDial.IsValid();
        if (!fForgotten) {
            EXPECT_TRUE(ClosedByPeer(hDial.Get()));
        }
    }
    EXPECT_TRUE(fForgotten);

    ASSERT_TRUE(relay.StillRunning());
    // An ordinary pairing after all the bad connections shows that the relay still does its work
    // and is not merely running.
    JoinedPair pair = JoinThrough(relay, key);
    ASSERT_TRUE(pair.hDialler.IsValid());
    EXPECT_TRUE(RvWaitForPair(pair.hWaiting.Get(), 30));
    // Stopping comes before the log is read, so the text searched below is complete. The byte 0x58
    // there is the 'X' of the first case.
    EXPECT_EQ(relay.Stop(), 0);
    const std::string strLog = relay.StdErr();
    EXPECT_NE(strLog.find("unknown request byte 0x58"), std::string::npos);
    EXPECT_NE(strLog.find("no request within 1 s"), std::string::npos);
}

TEST_F(RendezvousTest, EarlyBytesFromBothSidesAreCopiedOnceJoined) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    const Key key = RandomKey();
    RawSocket hWait(ConnectRaw(relay.Port()));
    ASSERT_GE(hWait.Get(), 0);
    // The waiting side's extra bytes stay unread until the pair exists.
    Bytes vReg = Request('S', key);
    vReg.insert(vReg.end(), {'e', 'a', 'r', 'l', 'y'});
    // Request and extra bytes leave in a single write, so the relay may well receive them
    // together. It must take just the request and leave the rest for the partner.
    ASSERT_TRUE(WriteAll(hWait.Get(), vReg));
    ASSERT_TRUE(relay.WaitForLog(Registered(key)));
    RawSocket hDial(ConnectRaw(relay.Port()));
    ASSERT_GE(hDial.Get(), 0);
    Bytes vDial = Request('C', key);
    vDial.insert(vDial.end(), {'h', 'i'});
    ASSERT_TRUE(WriteAll(hDial.Get(), vDial));
    Bytes got;
    ASSERT_TRUE(ReadExactly(hDial.Get(), 1, got));
    ASSERT_EQ(got, Bytes{0x01});
    ASSERT_TRUE(ReadExactly(hWait.Get(), 3, got));
    // The pair byte has to come before anything copied from the dialler. Were the order reversed,
    // RvWaitForPair would read 'h' as the answer and report no pair.
    EXPECT_EQ(got, (Bytes{0x01, 'h', 'i'}));
    ASSERT_TRUE(ReadExactly(hDial.Get(), 5, got));
    EXPECT_EQ(got, (Bytes{'e', 'a', 'r', 'l', 'y'}));
}

TEST_F(RendezvousTest, RelayStopsCleanlyOnInterrupt) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    const Key key = RandomKey();
    JoinedPair pair = JoinThrough(relay, key);
    ASSERT_TRUE(pair.hDialler.IsValid());
    // SIGINT has to end the relay as SIGTERM does, with exit code 0; death by the signal itself
    // would give -1 here.
    EXPECT_EQ(relay.Stop(SIGINT), 0);
    EXPECT_TRUE(ClosedByPeer(pair.hDialler.Get()));
    EXPECT_TRUE(ClosedByPeer(pair.hWaiting.Get()));
}

TEST_F(RendezvousTest, RelayOnAPortInUseExitsWithAReason) {
    RelayProcess first;
    ASSERT_GT(first.Port(), 0);
    RelayProcess second({"--listen=127.0.0.1:" + std::to_string(first.Port())});
    EXPECT_EQ(second.Port(), 0);
    // The child exited by itself, which ended the constructor's read early, and its status is kept
    // until Stop collects it. The 1 is therefore the program's own exit code and not an effect of
    // the signal.
    EXPECT_EQ(second.Stop(), 1);
    EXPECT_NE(second.StdErr().find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())),
              std::string::npos);
    EXPECT_EQ(first.Stop(), 0);
}

// ---- The relay class in this process ----

using orvtest::WaitUntil;

// A CRvServer on 127.0.0.1 served by its own thread; stopped and joined when the object ends.
class InProcessRelay {
public:
    // The comma expression sets the listen address first and then passes the options on, so the
    // relay is built with a port for the kernel to pick whatever the caller had set. The parameter
    // is a copy, so the caller's options do not change.
    explicit InProcessRelay(RvServerOptions options) : relay_((options.strListen = "127.0.0.1:0", options)) {
        std::string strError;
        // Without a successful Open no thread is started and the port stays 0, which the tests
        // check first.
        if (!relay_.Open(strError)) return;
        const std::string& strBound = relay_.ListenAddress();
        // Takes the digits after the last colon of the bound address, which holds the port really
        // assigned and not the 0 that was asked for.
        nPort_ = std::atoi(strBound.c_str() + strBound.rfind(':') + 1);
        thread_ = std::thread([this] { fRunOk_ = relay_.Run(); });
    }
    ~InProcessRelay() { Stop(); }
    // The stop request must come before the join, or the join would wait for a Run that has no
    // reason to return. The join also makes the thread's write to fRunOk_ visible here. A second
    // call, as from the destructor, finds nothing to join and returns the same result.
    bool Stop() {
        relay_.Stop();
        if (thread_.joinable()) thread_.join();
        return fRunOk_;
    }
    int Port() const { return nPort_; }
    CRvServer& Relay() { return relay_; }

private:
    CRvServer relay_;
    int nPort_ = 0;
    std::thread thread_;
    bool fRunOk_ = false;
};

TEST_F(RendezvousTest, ConnectionsOwingTheirRequestAreBounded) {
    RvServerOptions options;
    options.nMaxPending = 2;
    InProcessRelay relay(options);
    ASSERT_GT(relay.Port(), 0);
    RawSocket h1(ConnectRaw(relay.Port())), h2(ConnectRaw(relay.Port()));
    // A connect succeeds once the kernel has completed the handshake, which can be before the
    // relay accepts. Waiting for the count makes sure that both places are taken before h3
    // arrives.
    ASSERT_TRUE(WaitUntil([&] { return relay.Relay().PendingCount() == 2; }));
    RawSocket h3(ConnectRaw(relay.Port()));
    // The connect itself works even beyond the limit; the relay can refuse only by closing the
    // connection after accepting it.
    ASSERT_GE(h3.Get(), 0);
    EXPECT_TRUE(ClosedByPeer(h3.Get()));

    // Once they have registered they no longer count, and new connections are served again.
    const Key k1 = RandomKey(), k2 = RandomKey();
    ASSERT_TRUE(WriteAll(h1.Get(), Request('S', k1)));
    ASSERT_TRUE(WriteAll(h2.Get(), Request('S', k2)));
    ASSERT_TRUE(WaitUntil([&] { return relay.Relay().WaitingCount() == 2; }));
    EXPECT_EQ(relay.Relay().PendingCount(), 0u);
    CSocketHandle hDial(RvDial(kLoopback, relay.Port(), k1));
    EXPECT_TRUE(hDial.IsValid());
    EXPECT_TRUE(WaitUntil([&] { return relay.Relay().PairCount() == 1; }));
    EXPECT_TRUE(relay.Stop());
}

TEST_F(RendezvousTest, JoinedPairsAreBoundedAndARefusedDialKeepsTheRegistration) {
    RvServerOptions options;
    options.nMaxPairs = 1;
    InProcessRelay relay(options);
    ASSERT_GT(relay.Port(), 0);
    const Key k1 = RandomKey(), k2 = RandomKey();
    CSocketHandle hWait1(RvServiceRegister(kLoopback, relay.Port(), k1));
    CSocketHandle hWait2(RvServiceRegister(kLoopback, relay.Port(), k2));
    ASSERT_TRUE(WaitUntil([&] { return relay.Relay().WaitingCount() == 2; }));
    CSocketHandle hDial1(RvDial(kLoopback, relay.Port(), k1));
    ASSERT_TRUE(hDial1.IsValid());
    // The limit of one pair is used up by k1, so this dial is refused although k2 is waiting. Of
    // the two registrations one went into the pair, which leaves a count of 1: the refusal did not
    // consume k2.
    EXPECT_EQ(RvDial(kLoopback, relay.Port(), k2), -1);
    EXPECT_EQ(relay.Relay().WaitingCount(), 1u);

    // Closing the dialler alone is enough to free the pair's place, even though hWait1 is still
    // open on this side.
    hDial1.Reset();
    ASSERT_TRUE(WaitUntil([&] { return relay.Relay().PairCount() == 0; }));
    CSocketHandle hDial2(RvDial(kLoopback, relay.Port(), k2));
    EXPECT_TRUE(hDial2.IsValid());
    EXPECT_TRUE(RvWaitForPair(hWait2.Get(), 30));
}

TEST_F(RendezvousTest, StoppingTheRelayClosesEveryConnection) {
    InProcessRelay relay(RvServerOptions{});
    ASSERT_GT(relay.Port(), 0);
    const Key kPaired = RandomKey(), kWaiting = RandomKey();
    CSocketHandle hWait1(RvServiceRegister(kLoopback, relay.Port(), kPaired));
    CSocketHandle hWait2(RvServiceRegister(kLoopback, relay.Port(), kWaiting));
    ASSERT_TRUE(WaitUntil([&] { return relay.Relay().WaitingCount() == 2; }));
    CSocketHandle hDial(RvDial(kLoopback, relay.Port(), kPaired));
    ASSERT_TRUE(hDial.IsValid());
    // Never sends a request, so it stays pending. The relay now has a connection in each of its
    // states: joined, waiting and owing its request.
    RawSocket hPending(ConnectRaw(relay.Port()));
    ASSERT_TRUE(WaitUntil([&] { return relay.Relay().PendingCount() == 1; }));

    EXPECT_TRUE(relay.Stop());
    // The list holds plain numbers, while the handle objects above still own the descriptors. They
    // remain open on this side, so a close seen here can only have come from the relay.
    for (const int h : {hWait1.Get(), hWait2.Get(), hDial.Get(), hPending.Get()}) {
        BoundSocket(h);
        EXPECT_TRUE(ClosedByPeer(h));
    }
    EXPECT_EQ(relay.Relay().WaitingCount() + relay.Relay().PendingCount() + relay.Relay().PairCount(), 0u);
    // The relay runs in this process, so its own listening and accepted sockets appear in the same
    // accounting and must all be gone after Stop.
    const SocketAccounting acc = GetSocketAccounting();
    EXPECT_EQ(LiveSocketsAt(acc, SocketSite::RendezvousListen), 0u);
    EXPECT_EQ(LiveSocketsAt(acc, SocketSite::RendezvousAccept), 0u);
}

// ---- Against stand-in relays and closed ports ----

// A listener on 127.0.0.1 that accepts one connection, reads the 33-byte request and answers as told
// (nothing at all when the answer is empty, then holds the connection until told to stop).
class StandInRelay {
public:
    explicit StandInRelay(Bytes vAnswer, bool fCloseAfter) {
        hListen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof(addr);
        // sin_port was left at 0, so bind picks a free port and getsockname writes it back into
        // addr. If a step fails, no thread starts and Port() returns 0.
        if (::bind(hListen_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(hListen_.Get(), 4) != 0 ||
            ::getsockname(hListen_.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
            return;
        nPort_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, vAnswer, fCloseAfter] {
            pollfd pfd{hListen_.Get(), POLLIN, 0};
            // Bounded so that a test which never connects cannot make the joining destructor wait
            // for ever.
            if (::poll(&pfd, 1, static_cast<int>(kWait.count() * 1000)) <= 0) return;
            RawSocket h(::accept(hListen_.Get(), nullptr, nullptr));
            if (h.Get() < 0) return;
            BoundSocket(h.Get());
            Bytes vRequest;
            // The whole request is read before anything is answered. Closing with unread bytes
            // would cause a reset, which could destroy the answer before the other side has read
            // it.
            if (!ReadExactly(h.Get(), RV_REQUEST_BYTES, vRequest)) return;
            vRequest_ = vRequest;
            if (!vAnswer.empty()) WriteAll(h.Get(), vAnswer);
            // With fCloseAfter set, the thread simply returns and the local RawSocket closes the
            // connection. Otherwise it stays open until the code under test closes its end or
            // kWait runs out.
            if (!fCloseAfter) ClosedByPeer(h.Get());
        });
    }
    ~StandInRelay() {
        if (thread_.joinable()) thread_.join();
    }
    int Port() const { return nPort_; }
    // The request it received; call after the code under test returned.
    Bytes Received() {
        if (thread_.joinable()) thread_.join();
        return vRequest_;
    }

private:
    RawSocket hListen_;
    int nPort_ = 0;
    std::thread thread_;
    Bytes vRequest_;
};

TEST_F(RendezvousTest, OnlyThePairByteCountsAsPaired) {
    struct Case {
        const char* pszName;
        Bytes vAnswer;
        bool fPaired;
    };
    // Only the first byte decides. The digit '1' is 0x31 and so does not count, while 0x01
    // followed by a further byte does.
    const std::vector<Case> vCases = {
        {"0x01", {0x01}, true},
        {"0x00", {0x00}, false},
        {"0x02", {0x02}, false},
        {"0xff", {0xff}, false},
        {"'1'", {'1'}, false},
        {"end-of-stream", {}, false},
        {"0x01 then more", {0x01, 0x01}, true},
    };
    const Key key = RandomKey();
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszName);
        StandInRelay relay(c.vAnswer, true);
        ASSERT_GT(relay.Port(), 0);
        CSocketHandle h(RvServiceRegister(kLoopback, relay.Port(), key));
        // Valid in every case, even when the answer will be a refusal, because registering does
        // not read the answer. RvWaitForPair does that in the next check.
        ASSERT_TRUE(h.IsValid());
        EXPECT_EQ(RvWaitForPair(h.Get(), 30), c.fPaired);
        EXPECT_EQ(relay.Received(), Request('S', key));
    }
    for (const Case& c : vCases) {
        SCOPED_TRACE(std::string("dial, ") + c.pszName);
        StandInRelay relay(c.vAnswer, true);
        ASSERT_GT(relay.Port(), 0);
        CSocketHandle h(RvDial(kLoopback, relay.Port(), key));
        // A dial reads the answer itself, so the same table now decides whether a handle comes
        // back at all.
        EXPECT_EQ(h.IsValid(), c.fPaired);
        EXPECT_EQ(relay.Received(), Request('C', key));
    }
}

TEST_F(RendezvousTest, WaitForPairTimesOutAndLeavesTheSocketOpen) {
    StandInRelay relay({}, false);
    ASSERT_GT(relay.Port(), 0);
    CSocketHandle h(RvServiceRegister(kLoopback, relay.Port(), RandomKey()));
    ASSERT_TRUE(h.IsValid());
    EXPECT_FALSE(RvWaitForPair(h.Get(), 1));
    // A time-out leaves ownership with the caller: the socket must still be counted as live, so
    // that the caller can wait on it again or close it. OrvServiceWrap differs, as it closes its
    // socket on failure.
    EXPECT_EQ(GetSocketAccounting().mapLiveSockets.count(h.Get()), 1u);
    h.Reset();  // lets the stand-in see the close and end
}

TEST_F(RendezvousTest, SilentRelayDoesNotHoldADiallerForEver) {
    StandInRelay relay({}, false);
    ASSERT_GT(relay.Port(), 0);
    EXPECT_EQ(RvDial(kLoopback, relay.Port(), RandomKey()), -1);
}

TEST_F(RendezvousTest, SilentDiallerDoesNotHoldTheAcceptingSideForEver) {
    int anPair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, anPair), 0);
    RawSocket hFar(anPair[1]);
    // Earlier tunnels must be gone first, or the zero expected at the end could be spoiled by
    // their sockets, which are counted at the same site.
    ASSERT_TRUE(WaitForNoRendezvousSockets());
    std::array<unsigned char, ECHAN_SECRET_KEY_BYTES> sec{};
    randombytes_buf(sec.data(), sec.size());
    // Thirty-one bytes of a key and then nothing: the wrap gives up and closes its socket.
    ASSERT_TRUE(WriteAll(hFar.Get(), RandomBytes(31)));
    // One end of a local socket pair takes the place of a joined relay connection. It is
    // registered under RendezvousDial so that the accounting shows whether the wrap really closed
    // it.
    EXPECT_EQ(OrvServiceWrap(RegisterSocket(anPair[0], SocketSite::RendezvousDial), sec), -1);
    EXPECT_TRUE(ClosedByPeer(hFar.Get()));
    EXPECT_EQ(LiveSocketsAt(GetSocketAccounting(), SocketSite::RendezvousDial), 0u);
}

TEST_F(RendezvousTest, ConnectToAClosedPortFailsAndClosesItsSocket) {
    const orvtest::RefusingLoopbackPort closed;
    const int nPort = closed.Port();
    ASSERT_GT(nPort, 0);

    ASSERT_TRUE(WaitForNoRendezvousSockets());
    // Taken only after the old sockets have drained; a late close from another test would
    // otherwise be counted in the differences below.
    const SocketAccounting before = GetSocketAccounting();
    EXPECT_EQ(RvConnect(kLoopback, nPort), -1);
    EXPECT_EQ(RvServiceRegister(kLoopback, nPort, RandomKey()), -1);
    EXPECT_EQ(RvDial(kLoopback, nPort, RandomKey()), -1);
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> encPub;
    randombytes_buf(encPub.data(), encPub.size());
    EXPECT_EQ(OrvServiceDial(kLoopback, nPort, RandomKey(), encPub), -1);
    // Ports no relay can have fail before any socket is made.
    for (const int nBad : {0, -1, 65536, 100000}) {
        EXPECT_EQ(RvConnect(kLoopback, nBad), -1);
    }
    EXPECT_EQ(RvConnect("", nPort), -1);
    const SocketAccounting after = GetSocketAccounting();

    const auto& b = before.vSites[static_cast<int>(SocketSite::RendezvousDial)];
    const auto& a = after.vSites[static_cast<int>(SocketSite::RendezvousDial)];
    // One socket each for RvConnect, RvServiceRegister, RvDial and OrvServiceDial. The four
    // impossible ports and the empty host add none, and a total above 4 would show that one of
    // them got as far as making a socket. The equal number of closes shows that no failure path
    // leaks.
    EXPECT_EQ(a.nOpened - b.nOpened, 4u);
    EXPECT_EQ(a.nClosed - b.nClosed, 4u);
    EXPECT_EQ(a.nCloseFailed, b.nCloseFailed);
    EXPECT_EQ(LiveSocketsAt(after, SocketSite::RendezvousDial), 0u);
}

// ---- Text parsers ----

TEST(RendezvousText, RelayTextsSplitAtTheLastColonWithAStrictPort) {
    struct Case {
        const char* pszText;
        bool fOk;
        const char* pszHost;
        uint16_t nPort;
    };
    const std::vector<Case> vCases = {
        {"127.0.0.1:8434", true, "127.0.0.1", 8434},
        {"relay.example:1", true, "relay.example", 1},
        {"a:b:65535", true, "a:b", 65535},
        {"host:08434", true, "host", 8434},
        {"host:008434", false, "", 0},  // more than five digits
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:", false, "", 0},
        {":8434", false, "", 0},
        {"host", false, "", 0},
        {"host:+843", false, "", 0},
        {"host:-1", false, "", 0},
        {"host: 843", false, "", 0},
        {"host:843 ", false, "", 0},
        {"host:0x10", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszText);
        // Start values that no case produces, so a failed parse that wrote to either output would
        // be noticed. On failure both must stay exactly as they were.
        std::string strHost = "unchanged";
        uint16_t nPort = 7;
        EXPECT_EQ(RvSplitHostPort(c.pszText, strHost, nPort), c.fOk);
        EXPECT_EQ(strHost, c.fOk ? c.pszHost : "unchanged");
        EXPECT_EQ(nPort, c.fOk ? c.nPort : 7);
    }
}

TEST(RendezvousText, RelayCommandLine) {
    struct Case {
        std::vector<const char*> vArgs;
        bool fOk;
    };
    // Port 0 is accepted for --listen, where it asks the kernel to choose, although
    // RvSplitHostPort refuses it for a relay to connect to. Limits must be whole positive numbers
    // with nothing after the digits, so "12x" and an empty value both fail.
    const std::vector<Case> vCases = {
        {{}, true},
        {{"--listen=127.0.0.1:0"}, true},
        {{"--listen=[::1]:8434"}, true},
        {{"--max-waiting=5", "--max-pending=7", "--max-pairs=9", "--request-timeout=3"}, true},
        {{"--listen=127.0.0.1"}, false},
        {{"--listen=127.0.0.1:65536"}, false},
        {{"--listen"}, false},
        {{"--max-waiting=0"}, false},
        {{"--max-waiting=-3"}, false},
        {{"--max-waiting=12x"}, false},
        {{"--max-waiting="}, false},
        {{"--request-timeout=99999"}, false},
        {{"--bogus"}, false},
        {{"listen=127.0.0.1:1"}, false},
    };
    for (const Case& c : vCases) {
        // The first entry is the program's name, as in a real argv, and is not parsed as an
        // option.
        std::vector<const char*> vArgv{"orvalith-rvrelay"};
        vArgv.insert(vArgv.end(), c.vArgs.begin(), c.vArgs.end());
        SCOPED_TRACE(c.vArgs.empty() ? "(none)" : c.vArgs[0]);
        RvServerOptions options;
        // Starts as true so that the check below proves that the parser sets it to false itself,
        // on success and on failure alike.
        bool fHelp = true;
        std::string strError;
        EXPECT_EQ(ParseRvServerArgs(static_cast<int>(vArgv.size()), vArgv.data(), options, fHelp, strError),
                  c.fOk);
        EXPECT_FALSE(fHelp);
        // The error text and the result must agree: a reason for each refusal and an empty text on
        // success.
        EXPECT_EQ(strError.empty(), c.fOk);
    }
    RvServerOptions options;
    bool fHelp = false;
    std::string strError;
    // Checks that the values really arrive in the options, which the table above does not look at;
    // it tests only acceptance.
    const char* const apsz[] = {"orvalith-rvrelay", "--max-waiting=5", "--listen=0.0.0.0:9",
                                "--request-timeout=3"};
    ASSERT_TRUE(ParseRvServerArgs(4, apsz, options, fHelp, strError));
    EXPECT_EQ(options.nMaxWaiting, 5u);
    EXPECT_EQ(options.strListen, "0.0.0.0:9");
    EXPECT_EQ(options.nRequestTimeoutSeconds, 3);
    const char* const apszHelp[] = {"orvalith-rvrelay", "--help"};
    // Asking for help is a success and not an error, so a caller has to look at fHelp as well as
    // at the return value.
    ASSERT_TRUE(ParseRvServerArgs(2, apszHelp, options, fHelp, strError));
    EXPECT_TRUE(fHelp);
}

}  // namespace
