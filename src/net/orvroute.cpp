/*
 * Finds out which service a paired inbound connection wants by peeking at its first bytes, then
 * hands the socket to the peer list or to the pool hook. The bytes stay in the socket, so whoever
 * takes it reads the stream from its start. The CSocketHandle is released only when a taker has
 * the socket; on the other paths it closes the connection on leaving scope.
 */
#include "net/orvroute.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "consensus/chainparams.h"
#include "net/net.h"
#include "net/netthreads.h"
#include "net/peer.h"
#include "runtime/options.h"
#include "runtime/util.h"

// Compares only as many bytes as both sides have, so one wrong byte is enough for UNKNOWN, while a
// single matching byte gives NEED_MORE. The '{' test comes first, so a network's message start
// must not begin with that character.
OverlayService ClassifyFirstBytes(const unsigned char* pData, size_t nLen) {
    if (nLen == 0) return OverlayService::NEED_MORE;
    if (pData[0] == '{') return OverlayService::POOL;
    const auto& start = Params().pchMessageStart;
    const size_t n = std::min(nLen, start.size());
    if (std::memcmp(pData, start.data(), n) != 0) return OverlayService::UNKNOWN;
    return n == start.size() ? OverlayService::PEER : OverlayService::NEED_MORE;
}

void AddInboundOverlayPeer(CSocketHandle hApp, const std::string& strRelay) {
    if (!MayAcceptInboundPeer(hApp.Get(), ".orv peer via rendezvous " + strRelay)) return;
    const CPeerAddress addr = RandomOverlayPeerAddress();
    LOG_RATE_LIMITED("net", "accepted .orv connection via rendezvous %s\n", strRelay.c_str());
    auto pPeer = std::make_unique<CPeer>(hApp.Get(), addr, true);
    hApp.Release();
    pPeer->strOverlayAddress = "inbound";
    pPeer->strMeetingNode = strRelay;
    // One hold, the connection's own: no caller receives this pointer, unlike in DialOrv.
    pPeer->AddHold();
    LOCK(csPeers);
    vPeers.push_back(pPeer.release());
}

void RouteOverlayConnection(CSocketHandle hApp, const std::string& strRelay, int nSeconds) {
    // Fixed once for the whole wait, so a dialler that trickles bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    OverlayService service = OverlayService::NEED_MORE;
    while (service == OverlayService::NEED_MORE) {
        if (fStopRequested) return;
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (nLeft <= 0) break;
        pollfd pfd{hApp.Get(), POLLIN, 0};
        // Waits in slices of at most 200 ms, so that a stop request is noticed: with 1500 ms left
        // it polls for 200, with 50 left for 50.
        const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(nLeft, 200)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        unsigned char buf[4];
        const ssize_t nGot = ::recv(hApp.Get(), buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
        if (nGot == 0) break;  // the dialler left
        if (nGot < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        // Peeked bytes remain unread, so poll would report them again immediately; the short sleep
        // keeps an incomplete start from spinning the loop.
        service = ClassifyFirstBytes(buf, static_cast<size_t>(nGot));
        // Part of the message start is here; the rest follows at once.
        if (service == OverlayService::NEED_MORE) SleepMillis(10);
    }
    switch (service) {
        case OverlayService::PEER:
            AddInboundOverlayPeer(std::move(hApp), strRelay);
            return;
        case OverlayService::POOL:
            // True means the hook has taken over the socket, so the handle must let go without
            // closing it. On false it stays here and is closed on return.
            if (nethooks::AcceptPoolConnection(hApp.Get(), strRelay)) {
                hApp.Release();
            } else {
                LOG_RATE_LIMITED("net", "rendezvous: stratum dialler via %s but no pool runs here, closing\n",
                                 strRelay.c_str());
            }
            return;
        // Also reached with NEED_MORE, after a timeout, a read error or a dialler that left early.
        default:
            LOG_RATE_LIMITED("net", "rendezvous: dialler via %s sent nothing this node serves, closing\n",
                             strRelay.c_str());
            return;
    }
}

void RouteOverlayConnectionDetached(CSocketHandle hApp, const std::string& strRelay) {
    // The thread captures the plain descriptor, so it is still open for the fallback below if the
    // thread cannot be started. That fallback blocks the caller until routing is done.
    const int hSocket = hApp.Release();
    try {
        std::thread([hSocket, strRelay] {
            RunLoggingExceptions("RouteOverlayConnection",
                                 [&] { RouteOverlayConnection(CSocketHandle(hSocket), strRelay); });
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: route on the caller's thread.
        RouteOverlayConnection(CSocketHandle(hSocket), strRelay);
    }
}

namespace nethooks {
CSeam<bool(int, const std::string&)> AcceptPoolConnection([](int, const std::string&) { return false; });
}  // namespace nethooks
