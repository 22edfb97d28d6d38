// Throughput of the encrypted channel: sealing and opening frames in memory, and bytes carried end to
// end through two tunnels joined by a socketpair (the stand-in for a rendezvous relay). Prints one line
// per figure.
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "overlay/echan.h"
#include "runtime/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps results alive so the optimiser cannot drop the measured work.
volatile uint64_t g_sink = 0;

void BenchFrames(const CEchanKey& key, size_t nPlain, int nFrames) {
    std::vector<unsigned char> vPlain(nPlain, 0x42);
    std::vector<unsigned char> vOpened;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < nFrames; ++i) {
        const std::vector<unsigned char> vFrame = SealFrame(key, vPlain);
        if (!OpenFrame(key, std::span(vFrame).subspan(ECHAN_LENGTH_BYTES), vOpened)) {
            std::printf("echan: frame failed to open\n");
            return;
        }
        g_sink = g_sink + vOpened.size();
    }
    const double dSeconds = SecondsSince(start);
    std::printf("echan seal+open %5zu-byte frames: %.0f frames/s, %.1f MB/s of plaintext\n", nPlain,
                nFrames / dSeconds, static_cast<double>(nPlain) * nFrames / dSeconds / 1e6);
}

bool WriteAll(int h, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(h, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Total bytes read before end-of-stream, an error or 30 s without progress.
size_t ReadUntilEnd(int h, size_t nExpected) {
    std::vector<unsigned char> vBuf(65536);
    size_t nTotal = 0;
    while (nTotal < nExpected) {
        pollfd pfd{h, POLLIN, 0};
        if (::poll(&pfd, 1, 30000) <= 0) break;
        const ssize_t r = ::recv(h, vBuf.data(), vBuf.size(), 0);
        if (r <= 0) break;
        nTotal += static_cast<size_t>(r);
    }
    return nTotal;
}

bool ReadExactly(int h, unsigned char* p, size_t n) {
    while (n > 0) {
        pollfd pfd{h, POLLIN, 0};
        if (::poll(&pfd, 1, 30000) <= 0) return false;
        const ssize_t r = ::recv(h, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Two tunnels joined by a socketpair, as a rendezvous relay would join them. False when they cannot start.
bool TunnelPair(const CEchanKey& key, int& hNear, int& hFar) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    hNear = orv::StartTunnel(RegisterSocket(fds[0], SocketSite::RendezvousDial), key.Span());
    hFar = orv::StartTunnel(RegisterSocket(fds[1], SocketSite::RendezvousAccept), key.Span());
    if (hNear >= 0 && hFar >= 0) return true;
    std::printf("echan tunnel: cannot start the tunnels\n");
    CloseSocket(hNear);
    CloseSocket(hFar);
    return false;
}

// Bulk transfer one way, in writes of one frame's worth of plaintext.
void BenchTunnelBulk(const CEchanKey& key, size_t nTotal) {
    int hNear = -1, hFar = -1;
    if (!TunnelPair(key, hNear, hFar)) return;
    const std::vector<unsigned char> vChunk(ECHAN_MAX_FRAME_PLAINTEXT, 0x17);
    const Clock::time_point start = Clock::now();
    std::thread writer([&] {
        for (size_t nSent = 0; nSent < nTotal; nSent += vChunk.size())
            if (!WriteAll(hNear, vChunk.data(), vChunk.size())) return;
    });
    const size_t nReceived = ReadUntilEnd(hFar, nTotal);
    const double dSeconds = SecondsSince(start);
    CloseSocket(hFar);  // lets a writer still blocked on a broken tunnel return
    writer.join();
    CloseSocket(hNear);
    std::printf("echan tunnel pair, bulk: %.1f MB in %.2f s, %.1f MB/s%s\n", nReceived / 1e6, dSeconds,
                nReceived / dSeconds / 1e6, nReceived < nTotal ? " (ended early)" : "");
}

// Small messages echoed back one at a time: every message is one frame each way, as peer messages and
// stratum lines are.
void BenchTunnelRoundTrips(const CEchanKey& key, size_t nMessage, int nRoundTrips) {
    int hNear = -1, hFar = -1;
    if (!TunnelPair(key, hNear, hFar)) return;
    std::thread echo([&] {
        std::vector<unsigned char> vBuf(nMessage);
        while (ReadExactly(hFar, vBuf.data(), vBuf.size()))
            if (!WriteAll(hFar, vBuf.data(), vBuf.size())) return;
    });
    std::vector<unsigned char> vMessage(nMessage, 0x5a), vReply(nMessage);
    int nDone = 0;
    const Clock::time_point start = Clock::now();
    for (; nDone < nRoundTrips; ++nDone)
        if (!WriteAll(hNear, vMessage.data(), vMessage.size()) ||
            !ReadExactly(hNear, vReply.data(), vReply.size()))
            break;
    const double dSeconds = SecondsSince(start);
    CloseSocket(hNear);  // the far tunnel ends, and the echo thread reads end-of-stream
    echo.join();
    CloseSocket(hFar);
    std::printf("echan tunnel pair, %zu-byte round trips: %.0f round trips/s, %.0f frames/s%s\n", nMessage,
                nDone / dSeconds, 2.0 * nDone / dSeconds, nDone < nRoundTrips ? " (ended early)" : "");
}

}  // namespace

int main() {
    if (!EchanReady()) {
        std::printf("echan: libsodium cannot be initialised\n");
        return 1;
    }
    std::array<unsigned char, ECHAN_KEY_BYTES> abKey;
    randombytes_buf(abKey.data(), abKey.size());
    const CEchanKey key(abKey);
    sodium_memzero(abKey.data(), abKey.size());

    BenchFrames(key, 80, 200000);
    BenchFrames(key, 1024, 100000);
    BenchFrames(key, ECHAN_MAX_FRAME_PLAINTEXT, 20000);
    BenchTunnelBulk(key, size_t{256} << 20);
    BenchTunnelRoundTrips(key, 80, 20000);
    return 0;
}
