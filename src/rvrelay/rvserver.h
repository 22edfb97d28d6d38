// The rendezvous relay server of the separate orvalith-rvrelay program: one single-threaded epoll loop
// that reads a 33-byte request from every new connection, keeps registered connections waiting under
// their key, joins a connecting client to the one waiting under its key and then copies bytes both ways.
// A CRvServer is driven by one thread (Run); Stop and the counters may be used from any thread, and Stop
// also from a signal handler. No globals; the relay never takes a lock of the node.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct RvServerOptions {
    std::string strListen = "0.0.0.0:8434";  // HOST:PORT; port 0 picks a free port
    size_t nMaxPending = 256;                // connections that have not sent their whole request
    size_t nMaxWaiting = 1024;               // registrations waiting for a dial
    size_t nMaxPairs = 1024;                 // joined pairs copying bytes
    int nRequestTimeoutSeconds = 10;         // a new connection must send its request within this
};

// Parses the relay's command line (--listen=HOST:PORT, --max-pending=N, --max-waiting=N, --max-pairs=N,
// --request-timeout=SECONDS; numbers strictly decimal, at least 1). False with a one-line reason in
// strError for anything else; fHelp is set (and true returned) for --help.
bool ParseRvServerArgs(int argc, const char* const* argv, RvServerOptions& options, bool& fHelp,
                       std::string& strError);

// The usage text printed for --help and after a command-line error.
std::string RvServerUsage();

class CRvServer {
public:
    explicit CRvServer(RvServerOptions options);
    ~CRvServer();
    CRvServer(const CRvServer&) = delete;
    CRvServer& operator=(const CRvServer&) = delete;

    // Binds and listens. False with a one-line reason in strError (bad address, port in use, ...).
    bool Open(std::string& strError);

    // The bound address as "HOST:PORT" with the real port (after Open).
    const std::string& ListenAddress() const { return strBound_; }

    // Sets up the event loop without a listening socket: connections come only through Adopt. For
    // tests and for a caller that accepts connections itself. False with a one-line reason in strError.
    bool OpenWithoutListener(std::string& strError);

    // Serves until Stop; then closes every connection and the listener, so a later Run needs a new
    // Open. Returns false when the event loop itself fails or the relay is not open.
    bool Run();

    // One pass of Run's loop, waiting at most nMaxWaitMs for an event (0: none). False when the relay is
    // not open, the loop fails or Stop was called; the relay is then closed as Run closes it.
    bool RunOnce(int nMaxWaitMs);

    // Serves an already connected stream socket as if the listener had accepted it from strPeer: it then
    // owes its request. Takes ownership of hSocket in every case; false (the socket closed) when the relay
    // is not open or cannot take another pending connection. From the thread that runs the relay.
    bool Adopt(int hSocket, const std::string& strPeer);

    // Makes Run return soon. Async-signal-safe (one write to an eventfd); any thread, any time after
    // construction, and more than once.
    void Stop();

    // Counters for tests and the operator's log; read from any thread.
    size_t PendingCount() const { return nPending_.load(); }
    size_t WaitingCount() const { return nWaiting_.load(); }
    size_t PairCount() const { return nPairs_.load(); }

private:
    struct CState;
    bool StartLoop(CState& state, std::string& strError);
    // One wait for events and their handling; fStopped is set when Stop was seen. False when the wait
    // fails.
    bool Pass(int nMaxWaitMs, bool& fStopped);
    // Closes every connection and the listener, and zeroes the counters.
    void Close();

    RvServerOptions options_;
    std::string strBound_;
    int hWake_ = -1;  // eventfd written by Stop
    std::unique_ptr<CState> pState_;
    std::atomic<size_t> nPending_{0};
    std::atomic<size_t> nWaiting_{0};
    std::atomic<size_t> nPairs_{0};
};
