#include "net/netthreads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "chain/chainstate.h"
#include "net/churn.h"
#include "net/diagnostics.h"
#include "net/discoveryhooks.h"
#include "net/framing.h"
#include "net/net.h"
#include "net/orvaccept.h"
#include "net/orvconnect.h"
#include "net/peer.h"
#include "net/peercache.h"
#include "net/protocol_handler.h"
#include "runtime/neverdestroyed.h"
#include "runtime/options.h"
#include "runtime/sockets.h"
#include "runtime/util.h"
#include "wallet/walletdb.h"

std::atomic<bool> vThreadActive[THREAD_ACTIVITY_SLOTS];
std::atomic<int64_t> nNetworkStartTime{0};
std::atomic<int> nPeersWatched{0};
std::atomic<uint64_t> nSocketHandlerPasses{0};
std::atomic<uint64_t> nMessageHandlerPasses{0};
namespace {
NeverDestroyed<std::vector<CPeer*>> disconnectedPeersHolder;  // see vPeers
}  // namespace
std::vector<CPeer*>& vDisconnectedPeers = disconnectedPeersHolder.Get();

namespace {
// Threads started by StartFunctionThread and not yet ended (the function and what it captured
// destroyed). StopNode waits for them, for at most FUNCTION_THREADS_STOP_SECONDS: a dial or an accept
// still under way when the process exits would otherwise use globals that exit is destroying.
std::atomic<int> nFunctionThreadsRunning{0};
constexpr int64_t FUNCTION_THREADS_STOP_SECONDS = 30;

struct CFunctionThreadCount {
    CFunctionThreadCount() { ++nFunctionThreadsRunning; }
    ~CFunctionThreadCount() { --nFunctionThreadsRunning; }
    CFunctionThreadCount(const CFunctionThreadCount&) = delete;
    CFunctionThreadCount& operator=(const CFunctionThreadCount&) = delete;
};
}  // namespace

bool StartFunctionThread(std::function<void()> fn) {
    struct CStart {
        CFunctionThreadCount count;  // declared first: ends after the function and its captures
        std::function<void()> fn;
    };
    auto pStart = std::make_unique<CStart>();
    pStart->fn = std::move(fn);
    auto trampoline = [](void* pArg) {
        std::unique_ptr<CStart> pOwned(static_cast<CStart*>(pArg));
        pOwned->fn();
    };
    if (StartDetachedThread(trampoline, pStart.get()) == NO_THREAD) return false;
    pStart.release();  // the new thread owns it now
    return true;
}

namespace {

constexpr int LISTEN_BACKLOG = 4096;
constexpr size_t RECV_CHUNK = 65536;
constexpr int64_t STUCK_PEER_SECONDS = 60;
constexpr int64_t FIRST_MESSAGE_SECONDS = 60;
constexpr int64_t NOT_SENDING_SECONDS = 600;
constexpr int64_t RECEIVE_INACTIVITY_SECONDS = 1800;
constexpr int64_t SELECT_WARNING_INTERVAL = 60;
constexpr int64_t DIAGNOSTICS_INTERVAL = 600;
// The first report comes this long after the socket thread starts.
constexpr int64_t FIRST_DIAGNOSTICS_DELAY = 60;
constexpr int64_t BEHIND_WARNING_SECONDS = 300;
constexpr int RESTART_DELAY_MS = 5000;

// Socket and message threads started and not yet ended; StopNode waits for 0.
std::atomic<int> nNetThreadsRunning{0};

// The best height as StartNode and then the message thread (every pass, under csChain) last saw it:
// what the socket thread announces to a plain peer it accepts, since it must not wait for csChain,
// which a block being checked can hold for seconds.
std::atomic<int> nBestHeightSeen{-1};

// Drops one hold unless none is left: a hold its holder never took must not mask a later real one.
void ReleaseCreatorHold(CPeer* pPeer) {
    int nHolds = pPeer->nHolds.load();
    while (nHolds > 0 && !pPeer->nHolds.compare_exchange_weak(nHolds, nHolds - 1)) {
    }
}

// A copy of vPeers with a hold on every peer for the life of the object, so no pointer in it can be
// destroyed however long its user takes.
class CHeldPeers {
public:
    CHeldPeers() {
        LOCK(csPeers);
        vPeersHeld = vPeers;
        for (CPeer* pPeer : vPeersHeld) pPeer->AddHold();
    }
    ~CHeldPeers() {
        for (CPeer* pPeer : vPeersHeld) pPeer->ReleaseHold();
    }
    CHeldPeers(const CHeldPeers&) = delete;
    CHeldPeers& operator=(const CHeldPeers&) = delete;
    const std::vector<CPeer*>& Peers() const { return vPeersHeld; }

private:
    std::vector<CPeer*> vPeersHeld;
};

// ---- Socket thread ----

// State of the socket thread that outlives a restart of its body.
struct CSocketThreadState {
    int hListenSocket = -1;
    int64_t nLastSelectWarning = 0;
    int64_t nLastDiagnostics = 0;  // 0 until the first pass reaches the report
};

// Whether anyone besides the link itself uses the peer. Every listed peer carries one hold of its own,
// its connection's (left by its creator, a kept link's included, and released when the peer is removed);
// only holds beyond it are users.
bool IsInUse(const CPeer* pPeer) {
    return pPeer->EffectiveHolds() > 1;
}

// Two links to the same identity (compared whole): the surplus one is closed, keeping a kept-link flag on
// the survivor. Peers without an identity cannot be told apart and are never duplicates. Requires
// csPeers.
void DropDuplicatePeers() {
    std::map<std::string, CPeer*> mapByIdentity;
    const uint32_t nLocalIPv4 = LocalHostAddress().nIPv4;
    for (CPeer* pPeer : vPeers) {
        if (pPeer->fCloseRequested || pPeer->strPeerIdentity.empty()) continue;
        const auto [it, fFirst] = mapByIdentity.emplace(pPeer->strPeerIdentity, pPeer);
        if (fFirst) continue;
        if (!(nLocalIPv4 < pPeer->addrPeer.nIPv4)) continue;
        CPeer* pCandidate = it->second;
        CPeer* pSurvivor = pPeer;
        if (IsInUse(pCandidate)) std::swap(pCandidate, pSurvivor);
        if (!IsInUse(pCandidate)) {
            LOG_RATE_LIMITED("net", "(%d nodes) disconnecting duplicate: %s\n",
                             static_cast<int>(vPeers.size()), pCandidate->addrPeer.ToString().c_str());
            // Only the flag moves: each link's own hold goes with that link when it is removed.
            if (pCandidate->fKeptLink && !pSurvivor->fKeptLink)
                std::swap(pCandidate->fKeptLink, pSurvivor->fKeptLink);
            pCandidate->fCloseRequested = true;
        }
        it->second = pSurvivor;
    }
}

// Takes peers that are ready to close and drained (or stuck for over a minute) off vPeers.
// Requires csPeers.
void RemoveClosedPeers() {
    const int64_t nNow = NowSeconds();
    const std::vector<CPeer*> vCopy = vPeers;
    for (CPeer* pPeer : vCopy) {
        if (!pPeer->IsReadyToClose()) {
            pPeer->nReadyToCloseSince = 0;
            continue;
        }
        if (pPeer->nReadyToCloseSince == 0) pPeer->nReadyToCloseSince = nNow;
        size_t nUnsent = 0;
        bool fDrained = false;
        {
            // A busy stream is looked at again on the next pass.
            CTryLockGuard lockSend(pPeer->csSend);
            CTryLockGuard lockRecv(pPeer->csRecv);
            if (!lockSend || !lockRecv) continue;
            nUnsent = pPeer->ssSend.size();
            fDrained = pPeer->ssSend.empty() && pPeer->ssRecv.empty();
        }
        const int64_t nWaited = nNow - pPeer->nReadyToCloseSince;
        if (!fDrained) {
            if (nWaited <= STUCK_PEER_SECONDS) continue;
            WriteLog("dropping stuck node %s after %d s with %d bytes unsent\n",
                     pPeer->addrPeer.ToString().c_str(), static_cast<int>(nWaited),
                     static_cast<int>(nUnsent));
        }
        std::erase(vPeers, pPeer);
        DisconnectPeer(pPeer);
        pPeer->nHoldUntil = std::max(pPeer->nHoldUntil.load(), nNow + DISCONNECTED_PEER_LINGER_SECONDS);
        // The connection's own hold (a kept link's included) ends with the link, so the peer can be
        // destroyed once every other holder has let go.
        ReleaseCreatorHold(pPeer);
        vDisconnectedPeers.push_back(pPeer);
    }
}

// Destroys removed peers nobody holds and whose streams nobody is using. Requires csPeers.
void DeleteReleasedPeers() {
    const std::vector<CPeer*> vCopy = vDisconnectedPeers;
    for (CPeer* pPeer : vCopy) {
        if (pPeer->EffectiveHolds() > 0) continue;
        {
            CTryLockGuard lockSend(pPeer->csSend);
            CTryLockGuard lockRecv(pPeer->csRecv);
            CTryLockGuard lockReplies(pPeer->csPendingReplies);
            CTryLockGuard lockInv(pPeer->csInv);
            if (!lockSend || !lockRecv || !lockReplies || !lockInv) continue;
        }
        std::erase(vDisconnectedPeers, pPeer);
        std::unique_ptr<CPeer> pOwned(pPeer);
    }
}

// Fills the sets and returns the highest descriptor. Requires csPeers.
int BuildDescriptorSets(CSocketThreadState& state, fd_set& setRead, fd_set& setWrite) {
    FD_ZERO(&setRead);
    FD_ZERO(&setWrite);
    int hMax = -1;
    if (state.hListenSocket >= 0 && state.hListenSocket < FD_SETSIZE) {
        FD_SET(state.hListenSocket, &setRead);
        hMax = state.hListenSocket;
    }
    int nPlaced = 0;
    for (CPeer* pPeer : vPeers) {
        if (nPlaced >= MAX_SELECT_PEERS) break;
        const int hSocket = pPeer->hSock;
        // A descriptor number beyond the set's capacity cannot be watched at all.
        if (hSocket < 0 || hSocket >= FD_SETSIZE) continue;
        FD_SET(hSocket, &setRead);
        hMax = std::max(hMax, hSocket);
        {
            CTryLockGuard lockSend(pPeer->csSend);
            if (lockSend && !pPeer->ssSend.empty()) FD_SET(hSocket, &setWrite);
        }
        ++nPlaced;
    }
    nPeersWatched = nPlaced;
    const int64_t nNow = NowSeconds();
    if (vPeers.size() > static_cast<size_t>(MAX_SELECT_PEERS) &&
        nNow - state.nLastSelectWarning > SELECT_WARNING_INTERVAL) {
        state.nLastSelectWarning = nNow;
        const int nCount = static_cast<int>(vPeers.size());
        WriteLog("WARNING: %d peers but select() can only watch %d -- %d are not being read\n", nCount,
                 MAX_SELECT_PEERS, nCount - MAX_SELECT_PEERS);
    }
    return hMax;
}

void MaybeLogDiagnostics(CSocketThreadState& state) {
    const int64_t nNow = NowSeconds();
    if (state.nLastDiagnostics == 0)
        state.nLastDiagnostics = nNow - (DIAGNOSTICS_INTERVAL - FIRST_DIAGNOSTICS_DELAY);
    if (nNow - state.nLastDiagnostics <= DIAGNOSTICS_INTERVAL) return;
    state.nLastDiagnostics = nNow;
    const std::string strReport = nethooks::BuildDiagnosticsReport();
    if (!strReport.empty()) WriteLog("%s\n", strReport.c_str());
}

// After a failed select: peers whose socket the kernel no longer knows are closed. Requires csPeers.
void DropInvalidSockets() {
    for (CPeer* pPeer : vPeers) {
        const int hSocket = pPeer->hSock;
        if (hSocket < 0) continue;
        int nType = 0;
        socklen_t nLen = sizeof(nType);
        if (::getsockopt(hSocket, SOL_SOCKET, SO_TYPE, &nType, &nLen) != 0) {
            WriteLog("dropping node %s: its socket is no longer valid\n", pPeer->addrPeer.ToString().c_str());
            pPeer->fCloseRequested = true;
        }
    }
}

void AcceptInbound(int hListenSocket) {
    sockaddr_in sin{};
    socklen_t nLen = sizeof(sin);
    const int hAccepted = ::accept(hListenSocket, reinterpret_cast<sockaddr*>(&sin), &nLen);
    const int nErr = errno;
    CSocketHandle hSocket(RegisterSocket(hAccepted, SocketSite::InboundAccept));
    if (!hSocket.IsValid()) {
        if (nErr != EAGAIN && nErr != EWOULDBLOCK)
            WriteLog("ERROR ThreadSocketHandler accept failed: %d\n", nErr);
        return;
    }
    const CPeerAddress addr(sin.sin_addr.s_addr, sin.sin_port, 0);
    if (!MayAcceptInboundPeer(hSocket.Get(), addr.ToString())) return;  // the handle closes it
    LOG_RATE_LIMITED("net", "accepted connection from %s\n", addr.ToString().c_str());
    const int nFlags = ::fcntl(hSocket.Get(), F_GETFL, 0);
    if (nFlags != -1) ::fcntl(hSocket.Get(), F_SETFL, nFlags | O_NONBLOCK);
    // Built with the height last seen rather than under csChain: every other peer's bytes wait while
    // this thread does.
    auto pPeer = std::make_unique<CPeer>(hSocket.Release(), addr, true, nBestHeightSeen.load());
    pPeer->strPeerIdentity = PlainPeerIdentity(addr);
    pPeer->AddHold();
    LOCK(csPeers);
    vPeers.push_back(pPeer.release());  // vPeers owns it; the socket thread destroys it
}

// A peer past MAX_PEER_RECV_BYTES: nothing it sent or is owed is handled any more, so both streams are
// dropped and the removal step can take it at once (when the send stream is busy, after the stuck-peer
// wait). Requires pPeer->csRecv.
void DropFloodingPeer(CPeer* pPeer) {
    if (!pPeer->fCloseRequested)
        LOG_RATE_LIMITED("net", "disconnecting %s: %zu bytes received and not yet processed\n",
                         pPeer->addrPeer.ToString().c_str(), pPeer->ssRecv.size());
    pPeer->fCloseRequested = true;
    pPeer->ssRecv.clear();
    CTryLockGuard lockSend(pPeer->csSend);
    if (lockSend) pPeer->ssSend.clear();
}

void ReceiveFrom(CPeer* pPeer) {
    CTryLockGuard lockRecv(pPeer->csRecv);
    if (!lockRecv) return;
    const int hSocket = pPeer->hSock;
    if (hSocket < 0) return;
    CDataStream& ss = pPeer->ssRecv;
    // The message thread has enough of this peer's messages to work through; the rest waits in the
    // socket. Not while those messages wait for the peer itself: then the peer has to stop sending.
    if (ss.size() >= RECV_PAUSE_BYTES && !pPeer->fRequestsPaused && HasWholeMessage(ss)) return;
    const size_t nOld = ss.size();
    ss.resize(nOld + RECV_CHUNK);
    const ssize_t n = ::recv(hSocket, ss.data() + nOld, RECV_CHUNK, MSG_DONTWAIT);
    const int nErr = errno;
    ss.resize(nOld + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
        pPeer->nLastRecvTime = NowSeconds();
        if (ss.size() > MAX_PEER_RECV_BYTES) DropFloodingPeer(pPeer);
    } else if (n == 0) {
        if (!pPeer->fCloseRequested) LOG_RATE_LIMITED("net", "recv: socket closed\n");
        pPeer->fCloseRequested = true;
    } else if (nErr != EINTR && nErr != EAGAIN && nErr != EWOULDBLOCK && nErr != EMSGSIZE &&
               nErr != EINPROGRESS) {
        if (!pPeer->fCloseRequested) LOG_RATE_LIMITED("net", "recv failed: %d\n", nErr);
        pPeer->fCloseRequested = true;
    }
}

void SendTo(CPeer* pPeer) {
    CTryLockGuard lockSend(pPeer->csSend);
    if (!lockSend) return;
    const int hSocket = pPeer->hSock;
    if (hSocket < 0) return;
    CDataStream& ss = pPeer->ssSend;
    const int64_t nNow = NowSeconds();
    if (ss.empty()) {
        pPeer->nSendDrainedAt = nNow;
        return;
    }
    const ssize_t n = ::send(hSocket, ss.data(), ss.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    const int nErr = errno;
    if (n > 0) {
        ss.ignore(static_cast<size_t>(n));
        pPeer->nLastSendTime = nNow;
        if (ss.empty()) pPeer->nSendDrainedAt = nNow;
        return;
    }
    if (n < 0) LOG_RATE_LIMITED("net", "send error %d\n", nErr);
    // Bytes nobody will take any more must not keep a closing peer alive.
    if (pPeer->IsReadyToClose()) {
        ss.clear();
        pPeer->nSendDrainedAt = nNow;
    }
}

void CheckInactivity(CPeer* pPeer) {
    // Judged once: a peer already on its way out is not counted or logged again on every pass.
    if (pPeer->fCloseRequested) return;
    const int64_t nNow = NowSeconds();
    {
        // "Not sending" is about bytes that wait and do not leave. An idle link has nothing waiting until
        // its keep-alive, which the message thread may queue in the very second the rule below would
        // otherwise fire on the time of the last send alone.
        CTryLockGuard lockSend(pPeer->csSend);
        if (lockSend && pPeer->ssSend.empty()) pPeer->nSendDrainedAt = nNow;
    }
    if (nNow - pPeer->nConnectedAt <= FIRST_MESSAGE_SECONDS) return;
    const int64_t nLastRecv = pPeer->nLastRecvTime;
    const int64_t nLastSend = pPeer->nLastSendTime;
    if (nLastRecv == 0 || nLastSend == 0) {
        const bool fReceived = nLastRecv != 0, fSent = nLastSend != 0;
        if (!pPeer->strMeetingNode.empty())
            ChurnHandshakeGrace(pPeer->strOverlayAddress, pPeer->strMeetingNode, fReceived, fSent);
        LOG_RATE_LIMITED("net", "socket no message in first %d seconds, recv=%d send=%d\n",
                         static_cast<int>(FIRST_MESSAGE_SECONDS), fReceived ? 1 : 0, fSent ? 1 : 0);
        pPeer->fCloseRequested = true;
    } else if (nNow - nLastSend > NOT_SENDING_SECONDS && nNow - pPeer->nSendDrainedAt > NOT_SENDING_SECONDS) {
        LOG_RATE_LIMITED("net", "socket not sending\n");
        pPeer->fCloseRequested = true;
    } else if (nNow - nLastRecv > RECEIVE_INACTIVITY_SECONDS) {
        LOG_RATE_LIMITED("net", "socket inactivity timeout\n");
        pPeer->fCloseRequested = true;
    }
}

// One pass of the socket thread; false when a stop was requested.
bool SocketHandlerPass(CSocketThreadState& state) {
    fd_set setRead, setWrite;
    int hMax;
    {
        LOCK(csPeers);
        DropDuplicatePeers();
        RemoveClosedPeers();
        DeleteReleasedPeers();
        hMax = BuildDescriptorSets(state, setRead, setWrite);
    }
    MaybeLogDiagnostics(state);

    timeval timeout{0, 50000};
    vThreadActive[THREAD_SOCKETHANDLER] = false;
    const int nSelect = ::select(hMax + 1, &setRead, &setWrite, nullptr, &timeout);
    const int nSelectErr = errno;
    vThreadActive[THREAD_SOCKETHANDLER] = true;
    if (fStopRequested) return false;
    if (nSelect < 0) {
        LOG_RATE_LIMITED("net", "select failed: %d\n", nSelectErr);
        FD_ZERO(&setRead);
        FD_ZERO(&setWrite);
        {
            LOCK(csPeers);
            DropInvalidSockets();
        }
        SleepUnlessStopped(50);
    }

    StirRandomPool();

    if (state.hListenSocket >= 0 && state.hListenSocket < FD_SETSIZE &&
        FD_ISSET(state.hListenSocket, &setRead))
        AcceptInbound(state.hListenSocket);

    std::vector<CPeer*> vCopy;
    {
        LOCK(csPeers);
        vCopy = vPeers;
    }
    if (fStopRequested) return false;
    for (CPeer* pPeer : vCopy) {
        const int hSocket = pPeer->hSock;
        if (hSocket >= 0 && hSocket < FD_SETSIZE) {
            if (FD_ISSET(hSocket, &setRead)) ReceiveFrom(pPeer);
            if (FD_ISSET(hSocket, &setWrite)) SendTo(pPeer);
        }
        CheckInactivity(pPeer);
    }
    SleepUnlessStopped(10);
    return true;
}

// ---- Message thread ----

struct CMessageThreadState {
    int64_t nBehindSince = 0;
    int64_t nLastBehindWarning = 0;
};

void WarnIfBehind(CMessageThreadState& state) {
    const int nMedian = MedianPeerHeight();
    int nHeight;
    {
        LOCK(csChain);
        nHeight = nBestChainHeight;
    }
    nBestHeightSeen = nHeight;  // for the peers the socket thread accepts
    if (nMedian < 0 || nHeight < 0) return;
    if (nHeight >= nMedian - 1) {
        state.nBehindSince = 0;
        return;
    }
    const int64_t nNow = NowSeconds();
    if (state.nBehindSince == 0) {
        state.nBehindSince = nNow;
        return;
    }
    if (nNow - state.nBehindSince >= BEHIND_WARNING_SECONDS &&
        nNow - state.nLastBehindWarning >= BEHIND_WARNING_SECONDS) {
        state.nLastBehindWarning = nNow;
        WriteLog("WARNING: %d blocks behind the network (height %d, peers report %d) for %d minutes\n",
                 nMedian - nHeight, nHeight, nMedian, static_cast<int>((nNow - state.nBehindSince) / 60));
    }
}

// One pass of the message thread; false when a stop was requested.
bool MessageHandlerPass(CMessageThreadState& state) {
    {
        const CHeldPeers held;
        for (CPeer* pPeer : held.Peers()) {
            if (fStopRequested) return false;
            {
                CTryLockGuard lockRecv(pPeer->csRecv);
                if (lockRecv) ProcessMessages(pPeer);
            }
            {
                // The chain lock before the send stream: whoever composes a message takes csSend inside
                // csChain, so the send stream is never held while waiting for the chain.
                LOCK(csChain);
                CTryLockGuard lockSend(pPeer->csSend);
                if (lockSend) SendPeerUpdates(pPeer);
            }
        }
    }
    WarnIfBehind(state);
    // Descriptors peers sent were merged under csChain; the cache file is written (and synced) here,
    // outside it.
    WriteMergedPeers();

    vThreadActive[THREAD_MESSAGEHANDLER] = false;
    SleepUnlessStopped(100);
    vThreadActive[THREAD_MESSAGEHANDLER] = true;
    return !fStopRequested;
}

// The common wrapper: the body restarts 5 seconds after an exception, and the thread ends once a
// stop is requested. Expects its count taken in nNetThreadsRunning.
template <typename Body>
void RunNetThread(int nSlot, const char* pszLabel, Body&& body) {
    for (;;) {
        vThreadActive[nSlot] = true;
        if (fStopRequested) break;
        bool fStopped = false;
        if (RunLoggingExceptions(pszLabel, [&] { fStopped = !body(); }) && fStopped) break;
        vThreadActive[nSlot] = false;
        if (!SleepUnlessStopped(RESTART_DELAY_MS)) break;
    }
    vThreadActive[nSlot] = false;
    --nNetThreadsRunning;
}

void ThreadSocketHandler(int hListenSocket) {
    CSocketThreadState state;
    state.hListenSocket = hListenSocket;
    RunNetThread(THREAD_SOCKETHANDLER, "ThreadSocketHandler()", [&] {
        WriteLog("ThreadSocketHandler started\n");
        while (SocketHandlerPass(state)) ++nSocketHandlerPasses;
        return false;
    });
    // The listening socket ends with the thread that serves it.
    CloseSocket(hListenSocket);
}

void ThreadMessageHandler() {
    CMessageThreadState state;
    RunNetThread(THREAD_MESSAGEHANDLER, "ThreadMessageHandler()", [&] {
        WriteLog("ThreadMessageHandler started\n");
        while (MessageHandlerPass(state)) ++nMessageHandlerPasses;
        // What the last pass merged is not lost with the stop.
        WriteMergedPeers();
        return false;
    });
}

// Starts fn; logs the failure line when the thread cannot be created.
void StartNamedThread(std::function<void()> fn, const char* pszName) {
    if (!StartFunctionThread(std::move(fn))) WriteLog("Error: _beginthread(%s) failed\n", pszName);
}

// Fills addrLocalHost's address: /bind's address, or the host's own first address.
bool FindLocalAddress(uint32_t& nIPv4, std::string& strError) {
    if (!strBindAddress.empty()) {
        in_addr addr{};
        if (::inet_pton(AF_INET, strBindAddress.c_str(), &addr) != 1) {
            strError = "Error: Unable to get IP address of this computer (/bind=" + strBindAddress +
                       " is not a dotted IPv4 address)";
            return false;
        }
        nIPv4 = addr.s_addr;
        return true;
    }
    char szHostName[256] = {};
    if (::gethostname(szHostName, sizeof(szHostName) - 1) != 0) {
        strError = StrFormat(
            "Error: Unable to get IP address of this computer (gethostname returned error %d)", errno);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    const int nResolve = ::getaddrinfo(szHostName, nullptr, &hints, &pResult);
    if (nResolve != 0 || pResult == nullptr) {
        strError =
            StrFormat("Error: Unable to get IP address of this computer (gethostbyname returned error %d)",
                      nResolve == EAI_SYSTEM ? errno : nResolve);
        return false;
    }
    nIPv4 = reinterpret_cast<const sockaddr_in*>(pResult->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(pResult);
    return true;
}

// Steps up to listening; the listening socket in hListen.
bool OpenListeningSocket(CSocketHandle& hListen, std::string& strError) {
    uint32_t nIPv4 = 0;
    if (!FindLocalAddress(nIPv4, strError)) return false;
    // Filled in here and published as a whole once bound.
    CPeerAddress addrLocal(nIPv4, nP2PPort, nLocalServiceBits);
    SetLocalHostAddress(addrLocal);
    WriteLog("addrLocalHost = %s\n", addrLocal.ToString().c_str());

    hListen.Reset(RegisterSocket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), SocketSite::ListenSocket));
    if (!hListen.IsValid()) {
        strError = StrFormat(
            "Error: Couldn't open socket for incoming connections (socket returned error %d)", errno);
        return false;
    }
    const int nFlags = ::fcntl(hListen.Get(), F_GETFL, 0);
    if (nFlags == -1 || ::fcntl(hListen.Get(), F_SETFL, nFlags | O_NONBLOCK) == -1) {
        strError = StrFormat(
            "Error: Couldn't set properties on socket for incoming connections (ioctlsocket returned error "
            "%d)",
            errno);
        return false;
    }
    // A restart right after a stop must not find the port blocked by the old connections' TIME_WAIT;
    // a second listener on the port is still refused.
    const int nOne = 1;
    ::setsockopt(hListen.Get(), SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addrLocal.nIPv4;
    sin.sin_port = addrLocal.nPort;
    if (::bind(hListen.Get(), reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
        const int nErr = errno;
        if (nErr == EADDRINUSE)
            strError = StrFormat(
                "Error: Unable to bind to port %s on this computer. The program is probably already running.",
                addrLocal.ToString().c_str());
        else
            strError = StrFormat("Error: Unable to bind to port %s on this computer (bind returned error %d)",
                                 addrLocal.ToString().c_str(), nErr);
        return false;
    }
    // Port 0 asks the system for a free port: the node's address carries the one it got.
    socklen_t nLen = sizeof(sin);
    if (::getsockname(hListen.Get(), reinterpret_cast<sockaddr*>(&sin), &nLen) == 0)
        addrLocal.nPort = sin.sin_port;
    SetLocalHostAddress(addrLocal);
    WriteLog("bound to addrLocalHost = %s\n\n", addrLocal.ToString().c_str());

    if (::listen(hListen.Get(), LISTEN_BACKLOG) != 0) {
        strError =
            StrFormat("Error: Listening for incoming connections failed (listen returned error %d)", errno);
        return false;
    }
    return true;
}

}  // namespace

namespace nethooks {
CSeam<bool()> MinersActive([] { return false; });
CSeam<int()> MinerThreadCount([] { return 0; });
CSeam<std::string()> BuildDiagnosticsReport(::BuildDiagnosticsReport);
CSeam<void()> ThreadReconnectCachedOrvPeers(::ThreadReconnectCachedOrvPeers);
CSeam<void()> ThreadOrvAccept(::ThreadOrvAccept);
CSeam<void(const std::string&)> ThreadOrvConnect(::ThreadOrvConnect);
}  // namespace nethooks

bool StartNode(std::string& strError) {
    strError.clear();
    nNetworkStartTime = NowSeconds();
    IgnoreSigPipe();

    auto fail = [&] {
        WriteLog("%s\n", strError.c_str());
        return false;
    };

    CSocketHandle hListen;
    if (!OpenListeningSocket(hListen, strError)) return fail();

    if (addrIncoming.nIPv4 != 0) SetLocalHostIPv4(addrIncoming.nIPv4);
    {
        LOCK(csChain);
        nBestHeightSeen = nBestChainHeight;
    }

    // With no services configured there is no one to ask.
    if (!vExternalIpServices.empty()) StartDetachedThread(ThreadExternalAddress, nullptr);
    StartNamedThread([] { nethooks::ThreadReconnectCachedOrvPeers(); }, "ThreadReconnectCachedOrvPeers");
    nethooks::StartNostrSeed();
    if (!vRendezvousRelays.empty()) StartNamedThread([] { nethooks::ThreadOrvAccept(); }, "ThreadOrvAccept");
    if (!strConnectOrv.empty()) {
        StartNamedThread([strAddress = strConnectOrv] { nethooks::ThreadOrvConnect(strAddress); },
                         "ThreadOrvConnect");
    }

    ++nNetThreadsRunning;
    const int hListenSocket = hListen.Get();
    if (!StartFunctionThread([hListenSocket] { ThreadSocketHandler(hListenSocket); })) {
        --nNetThreadsRunning;
        strError = "Error: _beginthread(ThreadSocketHandler) failed";
        return fail();
    }
    hListen.Release();  // the socket thread closes it when it ends

    ++nNetThreadsRunning;
    if (!StartFunctionThread(ThreadMessageHandler)) {
        --nNetThreadsRunning;
        strError = "Error: _beginthread(ThreadMessageHandler) failed";
        return fail();
    }
    return true;
}

bool StopNode() {
    WriteLog("StopNode()\n");
    // The flag first: whatever wakes on the pool change must find the stop request when it looks again.
    fStopRequested = true;
    ++nPoolUpdates;
    // The databases close after this returns, so no thread of ours may still be inside the chain.
    for (;;) {
        const bool fAnyActive = std::any_of(std::begin(vThreadActive), std::end(vThreadActive),
                                            [](const std::atomic<bool>& f) { return f.load(); });
        if (!fAnyActive && nNetThreadsRunning == 0 && !nethooks::MinersActive()) break;
        SleepMillis(10);
    }
    // Dials, accepts and discovery end within their network timeouts once the stop is requested.
    const auto giveUpAt =
        std::chrono::steady_clock::now() + std::chrono::seconds(FUNCTION_THREADS_STOP_SECONDS);
    while (nFunctionThreadsRunning > 0) {
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            WriteLog("StopNode(): %d network thread(s) still busy after %lld s, not waiting longer\n",
                     nFunctionThreadsRunning.load(), static_cast<long long>(FUNCTION_THREADS_STOP_SECONDS));
            break;
        }
        SleepMillis(10);
    }
    SleepMillis(50);
    return true;
}

void DestroyAllPeers() {
    std::vector<CPeer*> vAll;
    {
        LOCK(csPeers);
        vAll.swap(vPeers);
        vAll.insert(vAll.end(), vDisconnectedPeers.begin(), vDisconnectedPeers.end());
        vDisconnectedPeers.clear();
    }
    for (CPeer* pPeer : vAll) std::unique_ptr<CPeer> pOwned(pPeer);
}

void DisconnectPeer(CPeer* pPeer) {
    LOG_RATE_LIMITED("net", "disconnecting node %s\n", pPeer->addrPeer.ToString().c_str());
    CloseSocket(pPeer->hSock.exchange(-1));
}

size_t PeerCount() {
    LOCK(csPeers);
    return vPeers.size();
}

bool MayAcceptInboundPeer(int hSocket, const std::string& strFrom) {
    if (hSocket < 0 || hSocket >= FD_SETSIZE) {
        LOG_RATE_LIMITED("net",
                         "refusing connection from %s: descriptor %d is beyond what select() watches\n",
                         strFrom.c_str(), hSocket);
        return false;
    }
    const size_t nPeers = PeerCount();
    if (nPeers > MAX_INBOUND_ACCEPT_PEERS) {
        LOG_RATE_LIMITED("net", "refusing connection from %s, already at %u\n", strFrom.c_str(),
                         static_cast<unsigned>(nPeers));
        return false;
    }
    return true;
}

void ThreadExternalAddress(void*) {
    uint32_t nIPv4 = LocalHostAddress().nIPv4;
    if (!GetMyExternalIP(nIPv4)) return;
    if (fStopRequested) return;  // the wallet may already be closing
    const CPeerAddress addr = SetLocalHostIPv4(nIPv4);
    addrIncoming = addr;
    WriteAddrIncomingSetting(addr);
    WriteLog("External IP updated: %s\n", addr.ToStringIP().c_str());
}
