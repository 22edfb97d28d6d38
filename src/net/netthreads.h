// Starting and stopping the peer network, and its two long-running threads: the socket thread (accept,
// select, receive and send for every peer, the inactivity rules, removal and destruction of peers) and
// the message thread (ProcessMessages and SendPeerUpdates for every peer, the behind-the-network
// warning). Also the external-address probe. Defines vThreadActive (atomic flags), vDisconnectedPeers
// (guarded by csPeers) and the start-up hooks (their own small mutex, taken alone and briefly).
// StartNode and StopNode run on the main thread; everything else on the threads started here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/externalip.h"
#include "runtime/peeraddress.h"

class CPeer;

// Activity flags of the long-running thread kinds: set while a thread works, clear while it sleeps or
// waits in select and for good once it has ended. StopNode waits until every one is clear.
constexpr int THREAD_ACTIVITY_SLOTS = 10;
constexpr int THREAD_SOCKETHANDLER = 0;
constexpr int THREAD_MESSAGEHANDLER = 2;
constexpr int THREAD_MINER = 3;
extern std::atomic<bool> vThreadActive[THREAD_ACTIVITY_SLOTS];

// select() watches the listening socket and at most this many peer sockets.
constexpr int MAX_SELECT_PEERS = 1023;
// Plain inbound connections are refused once this many peers are listed.
constexpr size_t MAX_INBOUND_ACCEPT_PEERS = 124;
// A removed peer is destroyed no sooner than this after its removal.
constexpr int64_t DISCONNECTED_PEER_LINGER_SECONDS = 300;

// When StartNode ran (system time), 0 before; the diagnostics report's uptime.
extern std::atomic<int64_t> nNetworkStartTime;
// Peer sockets the last select() watched.
extern std::atomic<int> nPeersWatched;
// Completed passes of the socket and message threads since the process started; tests wait on them.
extern std::atomic<uint64_t> nSocketHandlerPasses;
extern std::atomic<uint64_t> nMessageHandlerPasses;

// Peers removed from vPeers and not yet destroyed; only the socket thread adds and destroys them.
extern std::vector<CPeer*>& vDisconnectedPeers;  // guarded by csPeers; owned here; never destroyed

// ---- Hooks start-up installs before StartNode; each missing one is simply skipped ----

// Thread bodies of other parts of the network, each run on its own detached thread by StartNode. An
// empty member is not started.
struct CNetThreadStarters {
    std::function<void()> ReconnectCachedOrvPeers;
    std::function<void()> NostrSeed;
    std::function<void()> OrvAccept;  // started only when vRendezvousRelays is non-empty
    // Started only when strConnectOrv is non-empty; receives its own copy of the address text.
    std::function<void(const std::string& strAddress)> OrvConnect;
};

// What the network needs from code it cannot link. A member left empty keeps its default.
struct CNetNodeHooks {
    // The remembered external address (the wallet's "addrIncoming"). Default: the null address.
    std::function<CPeerAddress()> LoadIncomingAddress;
    // Remembers a newly found external address (in memory and in wallet.dat). Default: nothing.
    std::function<void(const CPeerAddress& addr)> StoreIncomingAddress;
    // True while a mining thread may still touch the chain or the wallet; StopNode waits for false.
    // Default: no miners.
    std::function<bool()> MinersActive;
    // The diagnostics report text; empty text logs nothing. Runs on the socket thread. Default: "".
    std::function<std::string()> BuildDiagnosticsReport;
    // A peer that came through a rendezvous relay was dropped after its first 60 seconds with nothing
    // received or nothing sent. Runs on the socket thread. Default: nothing.
    std::function<void(const std::string& strOverlayAddress, const std::string& strMeetingNode,
                       bool fReceived, bool fSent)>
        HandshakeGrace;
};

// Both replace the earlier installation as a whole.
void SetNetThreadStarters(CNetThreadStarters starters);
void SetNetNodeHooks(CNetNodeHooks hooks);

// ---- Start and stop ----

// Resolves the host's own address (nothing is resolved when strListenAddressOverride is set), binds
// the listening socket on the P2P port with a backlog of 4096, then starts the external-address probe
// (unless vExternalIpServices is empty), the installed thread starters, the socket thread and the
// message thread. False with strError set (and logged) on the first failure; the listening socket is
// then closed. Call once, from the main thread, after the block index and the wallet are loaded.
bool StartNode(std::string& strError);

// Logs "StopNode()", wakes whatever watches nPoolUpdates, sets fStopRequested, then waits, with no time
// limit, until every activity flag is clear, the miners report idle and the socket and message threads
// have ended. Always true. The one-shot external-address thread is not waited for; it stores nothing
// once the stop is requested.
bool StopNode();

// Tests: destroys every peer in vPeers and vDisconnectedPeers. Requires the socket and message threads
// to have ended (after StopNode) and no one else to hold a peer.
void DestroyAllPeers();

// ---- Peers ----

// Logs "disconnecting node", closes the peer's socket and sets hSock to -1. Socket thread only.
void DisconnectPeer(CPeer* pPeer);

// Number of listed peers; takes csPeers. For the miners' connected-peer counter.
size_t PeerCount();

// ---- External address ----

// The one-shot probe thread body: on success updates addrLocalHost's address, stores it through the
// StoreIncomingAddress hook and logs "External IP updated: %s". pArg is unused.
void ThreadExternalAddress(void* pArg);
