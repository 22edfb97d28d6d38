// The encrypted channel: key agreement on both sides and refused low-order keys, frame layout, fresh
// nonces and tampering, and tunnels driven from a raw relay end (frames written and read by the test) or
// joined to each other through a socketpair or a 127.0.0.1 TCP connection: frame limits, broken frames
// closing the channel, bulk transfer, end-of-stream in both directions, and the socket accounting of
// every tunnel (each socket closed exactly once, never a number reused behind the registry's back).
#include "overlay/echan.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sockets.h"
#include "support/log_capture.h"
#include "support/socket_test_util.h"
#include "support/wait.h"

namespace {

using orvtest::Bytes;
using orvtest::Clock;

// Every wait of these tests ends by this time-out at the latest; none of them measures speed.
constexpr std::chrono::seconds kWait = orvtest::kTestWait;

Bytes BytesOf(const std::string& str) {
    return Bytes(str.begin(), str.end());
}

Bytes RandomBytes(size_t n) {
    Bytes v(n);
    if (n > 0) randombytes_buf(v.data(), v.size());  // an empty vector's data() may be null
    return v;
}

CEchanKey RandomKey() {
    std::array<unsigned char, ECHAN_KEY_BYTES> ab;
    randombytes_buf(ab.data(), ab.size());
    return CEchanKey(ab);
}

bool SameKey(const CEchanKey& a, const CEchanKey& b) {
    return std::memcmp(a.data(), b.data(), ECHAN_KEY_BYTES) == 0;
}

bool IsZeroKey(const CEchanKey& k) {
    return std::all_of(k.data(), k.data() + ECHAN_KEY_BYTES, [](unsigned char c) { return c == 0; });
}

using orvtest::BoundSocket;
using orvtest::ReadEnd;
using orvtest::ReadExactly;
using orvtest::ReadSome;
using orvtest::WriteAll;

// Reads until the socket ends; bytes that still arrive are kept in pExtra when given.
ReadEnd ReadToEnd(int h, Bytes* pExtra = nullptr) {
    const auto deadline = Clock::now() + kWait;
    Bytes vSink;
    for (;;) {
        const ReadEnd end = ReadSome(h, deadline, pExtra ? *pExtra : vSink, 65536);
        if (end != ReadEnd::Done) return end;
    }
}

// The next frame from a raw relay end: its L and the L bytes that follow.
bool ReadFrame(int h, uint32_t& nLength, Bytes& body) {
    Bytes vLength;
    if (!ReadExactly(h, ECHAN_LENGTH_BYTES, vLength)) return false;
    nLength = (uint32_t{vLength[0]} << 24) | (uint32_t{vLength[1]} << 16) | (uint32_t{vLength[2]} << 8) |
              uint32_t{vLength[3]};
    return nLength <= ECHAN_MAX_FRAME_LENGTH && ReadExactly(h, nLength, body);
}

Bytes LengthField(uint32_t n) {
    return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

using orvtest::LiveSocketsAt;

// True once no tunnel of this process holds a pump end or a relay socket any more: the last pump of a
// tunnel closes both as it lets go of them.
bool WaitForAllTunnelsToEnd() {
    return orvtest::WaitUntil(
        [] {
            const SocketAccounting acc = GetSocketAccounting();
            return LiveSocketsAt(acc, SocketSite::LoopbackPairPumpEnd) == 0 &&
                   LiveSocketsAt(acc, SocketSite::RendezvousDial) == 0 &&
                   LiveSocketsAt(acc, SocketSite::RendezvousAccept) == 0;
        },
        kWait);
}

// Armed by a test: the next connect to 127.0.0.1 is preceded by a stranger's connection to the same
// address (see connect() at the end of this file), whose descriptor is left here.
std::atomic<bool> fStrangerBeforeNextConnect{false};
std::atomic<int> hStranger{-1};

// ---- Key agreement ----

struct EncKeyPair {
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> pub{};
    std::array<unsigned char, ECHAN_SECRET_KEY_BYTES> sec{};
    EncKeyPair() { crypto_box_curve25519xchacha20poly1305_keypair(pub.data(), sec.data()); }
    ~EncKeyPair() { sodium_memzero(sec.data(), sec.size()); }
};

class EchanTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvtest::UseTestDataDir();
        ASSERT_TRUE(EchanReady());
    }
};

TEST_F(EchanTest, BothSidesAgreeOnTheKeyAndEachDialIsFresh) {
    EncKeyPair answering;
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> eph1, eph2;
    CEchanKey kDial1, kDial2, kAnswer1;
    ASSERT_TRUE(EchanInitiate(answering.pub, eph1, kDial1));
    ASSERT_TRUE(EchanRespond(eph1, answering.sec, kAnswer1));
    EXPECT_TRUE(SameKey(kDial1, kAnswer1));
    EXPECT_FALSE(IsZeroKey(kDial1));

    ASSERT_TRUE(EchanInitiate(answering.pub, eph2, kDial2));
    EXPECT_NE(eph1, eph2);
    EXPECT_FALSE(SameKey(kDial1, kDial2));

    const Bytes plain = BytesOf("version");
    const Bytes frame = SealFrame(kDial1, plain);
    Bytes opened;
    ASSERT_TRUE(OpenFrame(kAnswer1, std::span(frame).subspan(ECHAN_LENGTH_BYTES), opened));
    EXPECT_EQ(opened, plain);
}

TEST_F(EchanTest, ADiallerWithTheWrongPublicKeyGetsAKeyTheAnsweringSideCannotUse) {
    EncKeyPair answering, other;
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> eph;
    CEchanKey kDial, kAnswer;
    ASSERT_TRUE(EchanInitiate(other.pub, eph, kDial));
    ASSERT_TRUE(EchanRespond(eph, answering.sec, kAnswer));
    EXPECT_FALSE(SameKey(kDial, kAnswer));
    const Bytes frame = SealFrame(kDial, BytesOf("hello"));
    Bytes opened;
    EXPECT_FALSE(OpenFrame(kAnswer, std::span(frame).subspan(ECHAN_LENGTH_BYTES), opened));
}

TEST_F(EchanTest, LowOrderPublicKeysAreRefusedOnBothSides) {
    struct Case {
        const char* name;
        std::array<unsigned char, 32> key;
    };
    const Case cases[] = {
        {"zero", {}},
        {"one", {1}},
        {"order eight",
         {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
          0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00}},
        {"p minus one",
         {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
    };
    EncKeyPair own;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> eph;
        CEchanKey kDial = RandomKey(), kAnswer = RandomKey();
        EXPECT_FALSE(EchanInitiate(c.key, eph, kDial));
        EXPECT_TRUE(IsZeroKey(kDial));
        EXPECT_EQ(eph, (std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES>{}));
        EXPECT_FALSE(EchanRespond(c.key, own.sec, kAnswer));
        EXPECT_TRUE(IsZeroKey(kAnswer));
    }
}

// ---- Frames ----

TEST_F(EchanTest, FrameLayoutAndRoundTrip) {
    const CEchanKey key = RandomKey();
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}, ECHAN_MAX_FRAME_PLAINTEXT,
                     size_t{ECHAN_MAX_FRAME_LENGTH - ECHAN_MIN_FRAME_LENGTH}}) {
        SCOPED_TRACE(n);
        const Bytes plain = RandomBytes(n);
        const Bytes frame = SealFrame(key, plain);
        ASSERT_EQ(frame.size(), n + 44);
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), LengthField(static_cast<uint32_t>(n + 40)));
        Bytes opened = BytesOf("stale");
        ASSERT_TRUE(OpenFrame(key, std::span(frame).subspan(4), opened));
        EXPECT_EQ(opened, plain);
    }
    // One byte more than a receiver accepts is never sealed.
    EXPECT_TRUE(SealFrame(key, Bytes(ECHAN_MAX_FRAME_LENGTH - ECHAN_MIN_FRAME_LENGTH + 1)).empty());
}

TEST_F(EchanTest, EveryFrameHasAFreshNonce) {
    const CEchanKey key = RandomKey();
    const Bytes plain = BytesOf("same text");
    const Bytes a = SealFrame(key, plain);
    const Bytes b = SealFrame(key, plain);
    EXPECT_NE(Bytes(a.begin() + 4, a.begin() + 28), Bytes(b.begin() + 4, b.begin() + 28));
    EXPECT_NE(Bytes(a.begin() + 28, a.end()), Bytes(b.begin() + 28, b.end()));
}

TEST_F(EchanTest, TamperedShortOrForeignFramesDoNotOpen) {
    const CEchanKey key = RandomKey();
    const Bytes frame = SealFrame(key, BytesOf("a block announcement"));
    const Bytes body(frame.begin() + 4, frame.end());
    struct Case {
        const char* name;
        size_t nOffset;  // in the body: nonce 0..23, tag 24..39, encrypted bytes 40..
    };
    for (const Case& c :
         {Case{"nonce first", 0}, Case{"nonce last", 23}, Case{"tag first", 24}, Case{"tag last", 39},
          Case{"encrypted first", 40}, Case{"encrypted last", body.size() - 1}}) {
        for (int nBit = 0; nBit < 8; nBit += 7) {
            SCOPED_TRACE(std::string(c.name) + " bit " + std::to_string(nBit));
            Bytes tampered = body;
            tampered[c.nOffset] ^= static_cast<unsigned char>(1 << nBit);
            Bytes opened = BytesOf("stale");
            EXPECT_FALSE(OpenFrame(key, tampered, opened));
            EXPECT_TRUE(opened.empty());
        }
    }
    Bytes opened;
    EXPECT_FALSE(OpenFrame(key, std::span(body).first(39), opened));
    EXPECT_FALSE(OpenFrame(key, std::span<const unsigned char>(), opened));
    EXPECT_FALSE(OpenFrame(RandomKey(), body, opened));
    EXPECT_TRUE(OpenFrame(key, body, opened));
}

// ---- Tunnels ----

class EchanTunnelTest : public EchanTest {
protected:
    void TearDown() override {
        for (int h : vTestSockets) ::close(h);
        for (int h : vAppEnds) CloseSocket(h);
        EXPECT_TRUE(WaitForAllTunnelsToEnd()) << "a tunnel kept its pump end or relay socket";
    }

    // A tunnel on one end of a socketpair; the test plays the far side on the other end.
    void TunnelWithRawRelay(const CEchanKey& key, int& hApp, int& hRaw) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        hRaw = Keep(fds[1]);
        hApp = App(orv::StartTunnel(RegisterSocket(fds[0], SocketSite::RendezvousDial), key.Span()));
        ASSERT_GE(hApp, 0);
    }

    // Two tunnels joined as a rendezvous relay would join them: through a socketpair or a 127.0.0.1
    // TCP connection.
    void TunnelPair(bool fTcp, const CEchanKey& keyNear, const CEchanKey& keyFar, int& hNear, int& hFar) {
        int hA = -1, hB = -1;
        if (fTcp) {
            CSocketHandle hListener(RegisterSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                                                   SocketSite::RendezvousListen));
            ASSERT_TRUE(hListener.IsValid());
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(hListener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            ASSERT_EQ(::listen(hListener.Get(), 1), 0);
            socklen_t nLen = sizeof(addr);
            ASSERT_EQ(::getsockname(hListener.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
            hA = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(hA, 0);
            ASSERT_EQ(::connect(hA, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            hB = ::accept4(hListener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(hB, 0);
        } else {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            hA = fds[0];
            hB = fds[1];
        }
        hNear = App(orv::StartTunnel(RegisterSocket(hA, SocketSite::RendezvousDial), keyNear.Span()));
        hFar = App(orv::StartTunnel(RegisterSocket(hB, SocketSite::RendezvousAccept), keyFar.Span()));
        ASSERT_GE(hNear, 0);
        ASSERT_GE(hFar, 0);
    }

    int Keep(int h) {
        BoundSocket(h);
        vTestSockets.push_back(h);
        return h;
    }
    int App(int h) {
        if (h < 0) return h;
        BoundSocket(h);
        vAppEnds.push_back(h);
        return h;
    }
    // Closes an app end before the test ends, as its user would.
    void CloseApp(int h) {
        vAppEnds.erase(std::remove(vAppEnds.begin(), vAppEnds.end(), h), vAppEnds.end());
        CloseSocket(h);
    }
    void CloseRaw(int h) {
        vTestSockets.erase(std::remove(vTestSockets.begin(), vTestSockets.end(), h), vTestSockets.end());
        ::close(h);
    }

    std::vector<int> vTestSockets;
    std::vector<int> vAppEnds;
};

TEST_F(EchanTunnelTest, AppBytesLeaveAsSealedFramesAndFramesArriveAsAppBytes) {
    const CEchanKey key = RandomKey();
    int hApp = -1, hRaw = -1;
    ASSERT_NO_FATAL_FAILURE(TunnelWithRawRelay(key, hApp, hRaw));

    ASSERT_TRUE(WriteAll(hApp, BytesOf("ping")));
    uint32_t nLength = 0;
    Bytes body, opened;
    ASSERT_TRUE(ReadFrame(hRaw, nLength, body));
    EXPECT_EQ(nLength, 44u);
    ASSERT_TRUE(OpenFrame(key, body, opened));
    EXPECT_EQ(opened, BytesOf("ping"));

    ASSERT_TRUE(WriteAll(hRaw, SealFrame(key, BytesOf("pong"))));
    Bytes got;
    ASSERT_TRUE(ReadExactly(hApp, 4, got));
    EXPECT_EQ(got, BytesOf("pong"));
}

TEST_F(EchanTunnelTest, ALargeWriteIsCarriedInFramesOfAtMost16384Bytes) {
    const CEchanKey key = RandomKey();
    int hApp = -1, hRaw = -1;
    ASSERT_NO_FATAL_FAILURE(TunnelWithRawRelay(key, hApp, hRaw));
    const Bytes sent = RandomBytes(100000);
    bool fWritten = false;
    std::thread writer([&] { fWritten = WriteAll(hApp, sent); });

    Bytes received;
    size_t nFrames = 0;
    while (received.size() < sent.size()) {
        uint32_t nLength = 0;
        Bytes body, opened;
        if (!ReadFrame(hRaw, nLength, body)) break;
        nFrames++;
        EXPECT_LE(nLength, ECHAN_MAX_FRAME_PLAINTEXT + 40);
        ASSERT_TRUE(OpenFrame(key, body, opened));
        EXPECT_FALSE(opened.empty());
        received.insert(received.end(), opened.begin(), opened.end());
    }
    writer.join();
    EXPECT_TRUE(fWritten);
    EXPECT_EQ(received, sent);
    EXPECT_GE(nFrames, 7u);  // 100,000 bytes cannot fit into fewer frames of 16,384
}

TEST_F(EchanTunnelTest, AnEmptyFrameDeliversNothingAndKeepsTheChannelOpen) {
    const CEchanKey key = RandomKey();
    int hApp = -1, hRaw = -1;
    ASSERT_NO_FATAL_FAILURE(TunnelWithRawRelay(key, hApp, hRaw));
    const Bytes empty = SealFrame(key, {});
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 4), LengthField(40));
    ASSERT_TRUE(WriteAll(hRaw, empty));
    ASSERT_TRUE(WriteAll(hRaw, SealFrame(key, BytesOf("after"))));
    Bytes got;
    ASSERT_TRUE(ReadExactly(hApp, 5, got));
    EXPECT_EQ(got, BytesOf("after"));
    // Still open in the other direction as well.
    ASSERT_TRUE(WriteAll(hApp, BytesOf("x")));
    uint32_t nLength = 0;
    Bytes body;
    EXPECT_TRUE(ReadFrame(hRaw, nLength, body));
}

// What the relay side may send that ends the channel. Each case follows one good frame, which must still
// arrive, and must leave the app end at end-of-stream and the relay socket closed.
TEST_F(EchanTunnelTest, BrokenFramesCloseTheChannel) {
    struct Case {
        const char* name;
        Bytes (*make)(const CEchanKey& key);
    };
    const Case cases[] = {
        {"L = 39",
         [](const CEchanKey&) {
             Bytes v(4 + 39, 0x5a);
             const Bytes vLength = LengthField(39);
             std::copy(vLength.begin(), vLength.end(), v.begin());
             return v;
         }},
        {"L = 0", [](const CEchanKey&) { return LengthField(0); }},
        {"L = 1,048,577", [](const CEchanKey&) { return LengthField(ECHAN_MAX_FRAME_LENGTH + 1); }},
        {"L = 0xffffffff", [](const CEchanKey&) { return LengthField(0xffffffff); }},
        {"flipped nonce bit",
         [](const CEchanKey& key) {
             Bytes v = SealFrame(key, BytesOf("tampered"));
             v[4 + 5] ^= 0x10;
             return v;
         }},
        {"flipped tag bit",
         [](const CEchanKey& key) {
             Bytes v = SealFrame(key, BytesOf("tampered"));
             v[4 + 24 + 3] ^= 0x01;
             return v;
         }},
        {"flipped ciphertext bit",
         [](const CEchanKey& key) {
             Bytes v = SealFrame(key, BytesOf("tampered"));
             v.back() ^= 0x80;
             return v;
         }},
        {"sealed under another key",
         [](const CEchanKey&) { return SealFrame(RandomKey(), BytesOf("foreign")); }},
        {"relay closes mid-frame",
         [](const CEchanKey& key) {
             Bytes v = SealFrame(key, BytesOf("cut short"));
             v.resize(std::max<size_t>(v.size(), 3) - 3);  // a sealed frame is never this short
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CEchanKey key = RandomKey();
        int hApp = -1, hRaw = -1;
        ASSERT_NO_FATAL_FAILURE(TunnelWithRawRelay(key, hApp, hRaw));
        ASSERT_TRUE(WriteAll(hRaw, SealFrame(key, BytesOf("before"))));
        ASSERT_TRUE(WriteAll(hRaw, c.make(key)));
        if (std::string(c.name) == "relay closes mid-frame") ::shutdown(hRaw, SHUT_WR);

        Bytes got;
        EXPECT_EQ(ReadToEnd(hApp, &got), ReadEnd::EndOfStream);
        EXPECT_EQ(got, BytesOf("before"));
        // The tunnel has shut down its relay socket; unread bytes there may turn the end into a reset.
        const ReadEnd relayEnd = ReadToEnd(hRaw);
        EXPECT_TRUE(relayEnd == ReadEnd::EndOfStream || relayEnd == ReadEnd::Reset);
        CloseApp(hApp);
        CloseRaw(hRaw);
        EXPECT_TRUE(WaitForAllTunnelsToEnd());
    }
}

TEST_F(EchanTunnelTest, ClosingTheAppEndOrTheRelayEndsTheTunnel) {
    const CEchanKey key = RandomKey();
    {
        int hApp = -1, hRaw = -1;
        ASSERT_NO_FATAL_FAILURE(TunnelWithRawRelay(key, hApp, hRaw));
        CloseApp(hApp);
        EXPECT_EQ(ReadToEnd(hRaw), ReadEnd::EndOfStream);
    }
    {
        int hApp = -1, hRaw = -1;
        ASSERT_NO_FATAL_FAILURE(TunnelWithRawRelay(key, hApp, hRaw));
        CloseRaw(hRaw);
        EXPECT_EQ(ReadToEnd(hApp), ReadEnd::EndOfStream);
    }
}

TEST_F(EchanTunnelTest, ADiallerWithTheWrongPublicKeyIsCutOffByItsFirstFrame) {
    EncKeyPair answering, other;
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> eph;
    CEchanKey kDial, kAnswer;
    ASSERT_TRUE(EchanInitiate(other.pub, eph, kDial));
    ASSERT_TRUE(EchanRespond(eph, answering.sec, kAnswer));
    int hDial = -1, hAnswer = -1;
    ASSERT_NO_FATAL_FAILURE(TunnelPair(false, kDial, kAnswer, hDial, hAnswer));

    ASSERT_TRUE(WriteAll(hDial, BytesOf("version")));
    Bytes got;
    EXPECT_EQ(ReadToEnd(hAnswer, &got), ReadEnd::EndOfStream);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(ReadToEnd(hDial), ReadEnd::EndOfStream);
}

class EchanRelayTest : public EchanTunnelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EchanRelayTest, BulkDataArrivesIntactBothWaysAndCloseReachesTheFarEnd) {
    EncKeyPair answering;
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> eph;
    CEchanKey kDial, kAnswer;
    ASSERT_TRUE(EchanInitiate(answering.pub, eph, kDial));
    ASSERT_TRUE(EchanRespond(eph, answering.sec, kAnswer));
    int hNear = -1, hFar = -1;
    ASSERT_NO_FATAL_FAILURE(TunnelPair(GetParam(), kDial, kAnswer, hNear, hFar));

    const Bytes toFar = RandomBytes(100000);
    const Bytes toNear = RandomBytes(70001);
    bool fWroteFar = false, fWroteNear = false;
    std::thread writerNear([&] { fWroteFar = WriteAll(hNear, toFar); });
    std::thread writerFar([&] { fWroteNear = WriteAll(hFar, toNear); });
    Bytes atFar, atNear;
    const bool fReadFar = ReadExactly(hFar, toFar.size(), atFar);
    const bool fReadNear = ReadExactly(hNear, toNear.size(), atNear);
    writerNear.join();
    writerFar.join();
    ASSERT_TRUE(fWroteFar && fWroteNear && fReadFar && fReadNear);
    EXPECT_EQ(atFar, toFar);
    EXPECT_EQ(atNear, toNear);

    CloseApp(hFar);
    EXPECT_EQ(ReadToEnd(hNear), ReadEnd::EndOfStream);
}

INSTANTIATE_TEST_SUITE_P(Relays, EchanRelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp127001" : "SocketPair"; });

TEST_F(EchanTunnelTest, EveryTunnelSocketIsTaggedAndClosedOnce) {
    ASSERT_TRUE(WaitForAllTunnelsToEnd());
    const SocketAccounting before = GetSocketAccounting();
    const CEchanKey key = RandomKey();
    int hApp = -1, hRaw = -1;
    ASSERT_NO_FATAL_FAILURE(TunnelWithRawRelay(key, hApp, hRaw));
    {
        const SocketAccounting mid = GetSocketAccounting();
        EXPECT_EQ(mid.mapLiveSockets.at(hApp), static_cast<int>(SocketSite::LoopbackPairAppEnd));
        EXPECT_EQ(LiveSocketsAt(mid, SocketSite::LoopbackPairListener), 0u);  // closed once the pair stands
        EXPECT_EQ(LiveSocketsAt(mid, SocketSite::LoopbackPairPumpEnd), 1u);
    }
    CloseApp(hApp);
    ASSERT_TRUE(WaitForAllTunnelsToEnd());
    const SocketAccounting after = GetSocketAccounting();
    for (SocketSite site : {SocketSite::LoopbackPairListener, SocketSite::LoopbackPairAppEnd,
                            SocketSite::LoopbackPairPumpEnd, SocketSite::RendezvousDial}) {
        const int n = static_cast<int>(site);
        SCOPED_TRACE(SocketSiteName(n));
        EXPECT_EQ(after.vSites[n].nOpened - before.vSites[n].nOpened, 1u);
        EXPECT_EQ(after.vSites[n].nClosed - before.vSites[n].nClosed, 1u);
        EXPECT_EQ(after.vSites[n].nCloseFailed, before.vSites[n].nCloseFailed);
        EXPECT_EQ(after.vSites[n].nReused, before.vSites[n].nReused);
    }
    EXPECT_EQ(after.nClosedNeverTagged, before.nClosedNeverTagged);
}

// Many tunnels ending at once in every way a tunnel can end. A pump that closed a descriptor while the
// other still used it, or a double close, would show as a reused number, a failed close or a close of an
// untagged number.
TEST_F(EchanTunnelTest, ManyTunnelsEndingAtOnceNeverCloseANumberTwice) {
    ASSERT_TRUE(WaitForAllTunnelsToEnd());
    const SocketAccounting before = GetSocketAccounting();
    constexpr int kPairs = 24;
    struct Pair {
        int hNear = -1, hFar = -1;
    };
    std::vector<Pair> vPairs(kPairs);
    for (int i = 0; i < kPairs; i++) {
        const CEchanKey key = RandomKey();
        ASSERT_NO_FATAL_FAILURE(TunnelPair(i % 2 == 1, key, key, vPairs[i].hNear, vPairs[i].hFar));
    }
    // Traffic in flight while the tunnels are torn down from both ends and by garbage.
    std::vector<std::thread> vThreads;
    for (int i = 0; i < kPairs; i++) {
        vThreads.emplace_back([&, i] {
            const Pair& p = vPairs[i];
            WriteAll(p.hNear, RandomBytes(30000 + 1000 * i));
            WriteAll(p.hFar, RandomBytes(20000));
        });
    }
    for (std::thread& t : vThreads) t.join();
    for (int i = 0; i < kPairs; i++) {
        switch (i % 3) {
            case 0:
                CloseApp(vPairs[i].hNear);
                break;
            case 1:
                CloseApp(vPairs[i].hFar);
                break;
            default:
                ::shutdown(vPairs[i].hNear, SHUT_RDWR);
                break;
        }
    }
    for (int i = 0; i < kPairs; i++) {
        SCOPED_TRACE(i);
        if (i % 3 != 0) {
            const ReadEnd end = ReadToEnd(vPairs[i].hNear);
            EXPECT_TRUE(end == ReadEnd::EndOfStream || end == ReadEnd::Reset);
        }
        if (i % 3 != 1) {
            const ReadEnd end = ReadToEnd(vPairs[i].hFar);
            EXPECT_TRUE(end == ReadEnd::EndOfStream || end == ReadEnd::Reset);
        }
    }
    for (int h : std::vector<int>(vAppEnds)) CloseApp(h);
    ASSERT_TRUE(WaitForAllTunnelsToEnd());

    const SocketAccounting after = GetSocketAccounting();
    for (int n = 0; n < SOCKET_SITE_COUNT; n++) {
        SCOPED_TRACE(SocketSiteName(n));
        EXPECT_EQ(after.vSites[n].nOpened - before.vSites[n].nOpened,
                  after.vSites[n].nClosed - before.vSites[n].nClosed);
        EXPECT_EQ(after.vSites[n].nReused, before.vSites[n].nReused);
        EXPECT_EQ(after.vSites[n].nCloseFailed, before.vSites[n].nCloseFailed);
    }
    EXPECT_EQ(after.vSites[static_cast<int>(SocketSite::LoopbackPairPumpEnd)].nClosed -
                  before.vSites[static_cast<int>(SocketSite::LoopbackPairPumpEnd)].nClosed,
              2u * kPairs);
    EXPECT_EQ(after.nClosedNeverTagged, before.nClosedNeverTagged);
    EXPECT_EQ(after.mapLiveSockets, before.mapLiveSockets);
}

// Another process on this host that connects to the tunnel's short-lived listener before the app end
// does must not be handed the pump end, which would give it the decrypted traffic.
TEST_F(EchanTunnelTest, AStrangerOnTheLoopbackListenerIsTurnedAway) {
    const CEchanKey key = RandomKey();
    int hApp = -1, hRaw = -1;
    fStrangerBeforeNextConnect = true;
    ASSERT_NO_FATAL_FAILURE(TunnelWithRawRelay(key, hApp, hRaw));
    ASSERT_FALSE(fStrangerBeforeNextConnect);
    const int hOther = Keep(hStranger.exchange(-1));
    ASSERT_GE(hOther, 0) << "the stranger could not connect first";

    ASSERT_TRUE(WriteAll(hRaw, SealFrame(key, BytesOf("for the app only"))));
    Bytes got;
    ASSERT_TRUE(ReadExactly(hApp, 16, got));
    EXPECT_EQ(got, BytesOf("for the app only"));
    Bytes leaked;
    EXPECT_EQ(ReadToEnd(hOther, &leaked), ReadEnd::EndOfStream);
    EXPECT_TRUE(leaked.empty());

    ASSERT_TRUE(WriteAll(hApp, BytesOf("reply")));
    uint32_t nLength = 0;
    Bytes body, opened;
    ASSERT_TRUE(ReadFrame(hRaw, nLength, body));
    ASSERT_TRUE(OpenFrame(key, body, opened));
    EXPECT_EQ(opened, BytesOf("reply"));
}

TEST_F(EchanTunnelTest, NoEncryptedSocketGivesNoTunnel) {
    orvtest::LogCapture capture;
    EXPECT_EQ(orv::StartTunnel(-1, RandomKey().Span()), -1);
    EXPECT_NE(capture.Text().find("ERROR: StartTunnel() : "), std::string::npos);
}

}  // namespace

// Stands in front of the C library's connect for this test program. Unarmed it only passes the call on;
// armed, it first connects a stranger to the same 127.0.0.1 address, so that the stranger is queued on
// the listener ahead of the caller.
extern "C" int connect(int hSocket, const sockaddr* pAddr, socklen_t nLen) {
    sockaddr_in addr{};
    if (pAddr != nullptr && nLen == sizeof(addr)) std::memcpy(&addr, pAddr, sizeof(addr));
    if (addr.sin_family == AF_INET && addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
        fStrangerBeforeNextConnect.exchange(false)) {
        const int h = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (h >= 0 && ::syscall(SYS_connect, h, pAddr, nLen) == 0)
            hStranger = h;
        else if (h >= 0)
            ::close(h);
    }
    return static_cast<int>(::syscall(SYS_connect, hSocket, pAddr, nLen));
}
