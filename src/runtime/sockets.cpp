#include "runtime/sockets.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "runtime/neverdestroyed.h"
#include "runtime/sync.h"
#include "runtime/util.h"

namespace {

constexpr const char* SOCKET_SITE_NAMES[SOCKET_SITE_COUNT] = {
    "external-ip probe",      "listen socket",     "inbound accept",         "rendezvous dial",
    "rendezvous listen",      "rendezvous accept", "loopback pair listener", "loopback pair app end",
    "loopback pair pump end", "nostr relay",
};

struct SocketRegistry {
    CRecursiveMutex cs{LockRank::SocketRegistry, "socket registry"};
    SocketAccounting table;  // guarded by cs
};

// Constructed once and never destroyed: detached tunnel pumps and dial threads may still close their
// sockets while static destructors run at exit.
NeverDestroyed<SocketRegistry> registryHolder;
SocketRegistry& registry = registryHolder.Get();

bool IsSite(int nSite) {
    return nSite >= 0 && nSite < SOCKET_SITE_COUNT;
}

// The record handed from StartDetachedThread to its thread.
struct DetachedThreadStart {
    void (*pfn)(void*);
    void* pArg;
};

void* DetachedThreadMain(void* pStart) {
    // The thread owns the record from here on; the creator let go of it once creation succeeded.
    const DetachedThreadStart start = *static_cast<DetachedThreadStart*>(pStart);
    delete static_cast<DetachedThreadStart*>(pStart);
    RunLoggingExceptions("StartDetachedThread()", [&] { start.pfn(start.pArg); });
    return nullptr;
}

}  // namespace

const char* SocketSiteName(int nSite) {
    return IsSite(nSite) ? SOCKET_SITE_NAMES[nSite] : "unknown";
}

int RegisterSocket(int hSocket, int nSite) {
    if (hSocket == -1 || !IsSite(nSite)) return hSocket;
    LOCK(registry.cs);
    SocketAccounting& t = registry.table;
    auto [it, fInserted] = t.mapLiveSockets.try_emplace(hSocket, nSite);
    if (!fInserted) {
        t.vSites[it->second].nReused++;
        it->second = nSite;
    }
    t.vSites[nSite].nOpened++;
    return hSocket;
}

void CloseSocket(int hSocket) {
    if (hSocket == -1) return;
    int nSite = -1;
    {
        LOCK(registry.cs);
        SocketAccounting& t = registry.table;
        auto it = t.mapLiveSockets.find(hSocket);
        if (it == t.mapLiveSockets.end()) {
            t.nClosedNeverTagged++;
        } else {
            nSite = it->second;
            t.vSites[nSite].nClosed++;
            t.mapLiveSockets.erase(it);
        }
    }
    // Closed outside the lock: close may linger on a socket with unsent data.
    if (::close(hSocket) == 0 || nSite < 0) return;
    const int nErr = errno;
    LOCK(registry.cs);
    SocketSiteCounters& site = registry.table.vSites[nSite];
    site.nCloseFailed++;
    site.mapCloseErrno[nErr]++;
}

SocketAccounting GetSocketAccounting() {
    LOCK(registry.cs);
    return registry.table;
}

std::array<uint64_t, SOCKET_SITE_COUNT> CountUnconnectedSockets() {
    std::array<uint64_t, SOCKET_SITE_COUNT> vCounts{};
    LOCK(registry.cs);
    for (const auto& [hSocket, nSite] : registry.table.mapLiveSockets) {
        sockaddr_storage addr{};
        socklen_t nLen = sizeof(addr);
        if (::getpeername(hSocket, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) vCounts[nSite]++;
    }
    return vCounts;
}

void ResetSocketAccounting() {
    LOCK(registry.cs);
    registry.table = SocketAccounting{};
}

void IgnoreSigPipe() {
    static const bool fIgnored = [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        return ::sigaction(SIGPIPE, &sa, nullptr) == 0;
    }();
    (void)fIgnored;
}

pthread_t StartDetachedThread(void (*pfn)(void*), void* pArg) {
    // The start record is the one heap object handed across threads by raw pointer: pthread_create
    // carries a single void*, and the new thread deletes the record as its first act.
    auto pStart = std::make_unique<DetachedThreadStart>(DetachedThreadStart{pfn, pArg});
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, DetachedThreadMain, pStart.get()) != 0) return NO_THREAD;
    pStart.release();
    ::pthread_detach(thread);
    return thread;
}
