// Socket accounting and the common thread starter. Every socket of the program (peer network, overlay
// tunnels, rendezvous links, Nostr relays) is tagged with its creation site when it is made and is closed
// through CloseSocket, so the registry knows at any moment which descriptors are live and where each came
// from. The registry is private to sockets.cpp and guarded by its own mutex, taken alone and briefly from
// any thread; GetSocketAccounting and CountUnconnectedSockets read it for the diagnostics report.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <map>

// Where a socket was created. The numbering is fixed: the diagnostics report and the counters index by it.
enum class SocketSite : int {
    ExternalIpProbe = 0,
    ListenSocket = 1,
    InboundAccept = 2,
    RendezvousDial = 3,
    RendezvousListen = 4,
    RendezvousAccept = 5,
    LoopbackPairListener = 6,
    LoopbackPairAppEnd = 7,
    LoopbackPairPumpEnd = 8,
    NostrRelay = 9,
};
constexpr int SOCKET_SITE_COUNT = 10;

// The printed name of a site ("external-ip probe" ... "nostr relay"); "unknown" outside 0..9.
const char* SocketSiteName(int nSite);

// Tags a freshly created descriptor (from socket or accept) with its site and returns it unchanged, so it
// can wrap the creating call. A descriptor of -1, or a site outside 0..9, is returned as it is and not
// counted. A descriptor that is still registered (its earlier owner never closed it through CloseSocket)
// counts as "reused" for its old site and is re-labelled.
int RegisterSocket(int hSocket, int nSite);
inline int RegisterSocket(int hSocket, SocketSite site) {
    return RegisterSocket(hSocket, static_cast<int>(site));
}

// The one way to close a socket. -1 is ignored. The entry is removed before the descriptor is closed, so
// the number cannot be handed out again while the registry still lists it. A failed close is counted
// under the socket's site with its errno; a descriptor that was never registered is counted as such and
// closed all the same. Never retried: on Linux the number is released even when close reports EINTR.
void CloseSocket(int hSocket);

// Owns one socket descriptor and closes it through CloseSocket when it ends. Move-only.
class CSocketHandle {
public:
    CSocketHandle() = default;
    explicit CSocketHandle(int hSocket) : hSocket_(hSocket) {}
    ~CSocketHandle() { Reset(); }
    CSocketHandle(CSocketHandle&& other) noexcept : hSocket_(other.Release()) {}
    CSocketHandle& operator=(CSocketHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    CSocketHandle(const CSocketHandle&) = delete;
    CSocketHandle& operator=(const CSocketHandle&) = delete;

    int Get() const { return hSocket_; }
    bool IsValid() const { return hSocket_ != -1; }
    // Gives the descriptor up without closing it.
    int Release() {
        const int h = hSocket_;
        hSocket_ = -1;
        return h;
    }
    void Reset(int hSocket = -1) {
        if (hSocket_ != -1) CloseSocket(hSocket_);
        hSocket_ = hSocket;
    }

private:
    int hSocket_ = -1;
};

struct SocketSiteCounters {
    uint64_t nOpened = 0;
    uint64_t nClosed = 0;
    uint64_t nCloseFailed = 0;
    uint64_t nReused = 0;                   // registered again while still registered under this site
    std::map<int, uint64_t> mapCloseErrno;  // errno -> failed closes
};

// A consistent copy of the whole registry at one moment.
struct SocketAccounting {
    std::array<SocketSiteCounters, SOCKET_SITE_COUNT> vSites;  // indexed by SocketSite
    uint64_t nClosedNeverTagged = 0;
    std::map<int, int> mapLiveSockets;  // descriptor -> site of every registered, unclosed socket
};

SocketAccounting GetSocketAccounting();

// Per site, how many registered descriptors have no peer (getpeername fails): listening sockets, and
// sockets whose connection is gone or not yet made. Calls getpeername on every registered descriptor
// with the registry mutex held, so no number can be closed and handed out again while it is asked about.
std::array<uint64_t, SOCKET_SITE_COUNT> CountUnconnectedSockets();

// Tests only: forgets every counter and every registered descriptor (a later close of one of them counts
// as never tagged).
void ResetSocketAccounting();

// Makes writes to a closed socket fail with EPIPE instead of ending the process. Idempotent and
// thread-safe; every module that writes to sockets calls it before its first socket operation.
void IgnoreSigPipe();

// Value StartDetachedThread returns when no thread could be created.
inline const pthread_t NO_THREAD = static_cast<pthread_t>(-1);

// Runs pfn(pArg) on a new detached thread and returns its id, or NO_THREAD when the thread cannot be
// created. pArg stays the caller's: on failure the function never runs and the caller still owns it; on
// success pfn owns whatever pArg points to. An exception escaping pfn is logged with the label
// "StartDetachedThread()" instead of ending the process.
pthread_t StartDetachedThread(void (*pfn)(void*), void* pArg);
