// Socket helpers for tests that play one end of a connection themselves: every wait ends by kTestWait
// (wait.h) at the latest, reads report how they ended (data, end of stream, reset, error, time-out), and
// writes never raise SIGPIPE; a port that refuses connections; the open sockets of one site in the
// socket accounting; descriptors taken so that the next socket is beyond select()'s reach. Header-only; any
// suite may include it (every suite links the runtime library).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "runtime/sockets.h"
#include "support/wait.h"

namespace orvtest {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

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

// How many sockets of the site the accounting snapshot lists as open.
inline size_t LiveSocketsAt(const SocketAccounting& acc, SocketSite site) {
    return static_cast<size_t>(
        std::count_if(acc.mapLiveSockets.begin(), acc.mapLiveSockets.end(),
                      [&](const auto& e) { return e.second == static_cast<int>(site); }));
}

// A loopback TCP socket bound to a free port that never listens: while it lives, connections to Port()
// are refused and nobody else can take the port. Port() is 0 when the socket could not be made or bound.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort() : h_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof(addr);
        if (h_ >= 0 && ::bind(h_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::getsockname(h_, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0)
            nPort_ = ntohs(addr.sin_port);
    }
    ~RefusingLoopbackPort() {
        if (h_ >= 0) ::close(h_);
    }
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

    int Port() const { return nPort_; }

private:
    int h_;
    int nPort_ = 0;
};

// Takes every free descriptor below FD_SETSIZE for its lifetime (raising the soft descriptor limit when
// it is too low for that), so the next socket the process makes is one select() cannot watch.
// Usable() is false where the hard limit leaves no room above FD_SETSIZE; tests then skip.
class LowDescriptorsTaken {
public:
    LowDescriptorsTaken() {
        ::getrlimit(RLIMIT_NOFILE, &limitSaved_);
        const rlim_t nNeeded = FD_SETSIZE + 256;
        if (limitSaved_.rlim_cur < nNeeded) {
            if (limitSaved_.rlim_max < nNeeded) return;
            rlimit raised = limitSaved_;
            raised.rlim_cur = nNeeded;
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
            fRaised_ = true;
        }
        const int h = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (h < 0) return;
        vTaken_.push_back(h);
        for (;;) {
            const int d = ::fcntl(h, F_DUPFD_CLOEXEC, 0);
            if (d < 0) return;
            if (d >= FD_SETSIZE) {
                ::close(d);
                break;
            }
            vTaken_.push_back(d);
        }
        fUsable_ = true;
    }
    ~LowDescriptorsTaken() {
        for (int h : vTaken_) ::close(h);
        if (fRaised_) ::setrlimit(RLIMIT_NOFILE, &limitSaved_);
    }
    LowDescriptorsTaken(const LowDescriptorsTaken&) = delete;
    LowDescriptorsTaken& operator=(const LowDescriptorsTaken&) = delete;

    bool Usable() const { return fUsable_; }

private:
    rlimit limitSaved_{};
    bool fRaised_ = false;
    bool fUsable_ = false;
    std::vector<int> vTaken_;
};

}  // namespace orvtest
