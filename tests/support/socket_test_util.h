// Socket helpers for tests that play one end of a connection themselves: every wait ends by kTestWait
// at the latest, reads report how they ended (data, end of stream, reset, error, time-out), and writes
// never raise SIGPIPE. Header-only; any suite may include it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace orvtest {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Every wait of these helpers ends by this time-out at the latest; none of them measures speed.
constexpr std::chrono::seconds kTestWait{30};

// Test-held sockets never block past the time-out, whatever the code under test does.
inline void BoundSocket(int h) {
    timeval tv{static_cast<time_t>(kTestWait.count()), 0};
    ::setsockopt(h, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(h, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

inline bool WriteAll(int h, const Bytes& v) {
    size_t nDone = 0;
    while (nDone < v.size()) {
        const ssize_t r = ::send(h, v.data() + nDone, v.size() - nDone, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        nDone += static_cast<size_t>(r);
    }
    return true;
}

enum class ReadEnd { Done, EndOfStream, Reset, Error, TimedOut };

// One recv of at most nMax bytes after waiting for readability until the deadline.
inline ReadEnd ReadSome(int h, Clock::time_point deadline, Bytes& out, size_t nMax) {
    for (;;) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (nLeft <= 0) return ReadEnd::TimedOut;
        pollfd pfd{h, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(nLeft));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ReadEnd::Error;
        if (r == 0) continue;
        unsigned char ab[65536];
        const ssize_t n = ::recv(h, ab, std::min(nMax, sizeof(ab)), 0);
        if (n > 0) {
            out.insert(out.end(), ab, ab + n);
            return ReadEnd::Done;
        }
        if (n == 0) return ReadEnd::EndOfStream;
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno == ECONNRESET ? ReadEnd::Reset : ReadEnd::Error;
    }
}

// Exactly n bytes, or false at end-of-stream, an error or the time-out.
inline bool ReadExactly(int h, size_t n, Bytes& out) {
    const auto deadline = Clock::now() + kTestWait;
    out.clear();
    while (out.size() < n)
        if (ReadSome(h, deadline, out, n - out.size()) != ReadEnd::Done) return false;
    return true;
}

}  // namespace orvtest
