// Starting and stopping the peer network, and its two long-running threads: the socket thread (accept,
// select, receive and send for every peer, the inactivity rules, removal and destruction of peers) and
// the message thread (ProcessMessages and SendPeerUpdates for every peer, the behind-the-network
// warning). Also the external-address probe. Defines vThreadActive (atomic flags), vDisconnectedPeers
// (guarded by csPeers) and the seams below. StartNode and StopNode run on the main thread; everything
// else on the threads started here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/externalip.h"
#include "net/protocol.h"
#include "runtime/peeraddress.h"
#include "runtime/seam.h"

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
// Inbound connections, plain or through the overlay, are refused once this many peers are listed.
constexpr size_t MAX_INBOUND_ACCEPT_PEERS = 124;
// The socket thread stops reading from a peer that has this many received bytes not yet processed,
// a whole message among them: a peer sending faster than the node handles its messages then waits in
// its own socket rather than in the node's memory.
constexpr size_t RECV_PAUSE_BYTES = 4 * 1024 * 1024;
// A peer with more received bytes than this not yet processed is disconnected and its input dropped:
// the largest message with its header, and 1 MiB of those behind it. Reading stops at RECV_PAUSE_BYTES
// or at a whole largest message, so only a peer that keeps sending while its own messages wait for it to
// take what it was sent (fRequestsPaused) gets here.
constexpr size_t MAX_PEER_RECV_BYTES = MESSAGE_HEADER_SIZE + MAX_MESSAGE_SIZE + 1024 * 1024;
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

// ---- Seams (runtime/seam.h) ----

namespace nethooks {

// True while a mining thread may still touch the chain or the wallet; StopNode waits for false.
// Installed by the mining library (InstallMiningSeams, mining/miner.h). Default: no miners.
extern CSeam<bool()> MinersActive;

// Mining threads running now, for the diagnostics report. Installed by the mining library
// (InstallMiningSeams, mining/miner.h), which reads nMinerThreads under csMinerThreads. Default: 0.
extern CSeam<int()> MinerThreadCount;

// The diagnostics report text, logged by the socket thread every 600 s (the first a minute after it
// starts); empty text logs nothing. A seam for tests, which install a stand-in; production installs
// nothing. Default: the report of net/diagnostics.h.
extern CSeam<std::string()> BuildDiagnosticsReport;

// The overlay threads StartNode starts, each on a thread of its own. Seams for tests, which install
// stand-ins so that no real overlay thread runs; production installs nothing. Defaults: the real thread
// bodies of orvconnect.h and orvaccept.h.
extern CSeam<void()> ThreadReconnectCachedOrvPeers;
// Started only when vRendezvousRelays is non-empty.
extern CSeam<void()> ThreadOrvAccept;
// Started only when strConnectOrv is non-empty; receives its own copy of the address text.
extern CSeam<void(const std::string& strAddress)> ThreadOrvConnect;

}  // namespace nethooks

// ---- Start and stop ----

// Runs fn on a detached thread of its own; false when no thread could be created.
bool StartFunctionThread(std::function<void()> fn);

// Resolves the host's own address (nothing is resolved when strBindAddress is set), binds
// the listening socket on the P2P port with a backlog of 4096 and takes the wallet's remembered external
// address (addrIncoming) when it has one, then starts the external-address probe (unless
// vExternalIpServices is empty), the overlay reconnect thread, Nostr discovery
// (nethooks::StartNostrSeed), the overlay accept and /connectorv threads, the socket thread and the
// message thread. False with strError set (and logged) on the first failure; the listening socket is
// then closed. Call once, from the main thread, after the block index and the wallet are loaded.
bool StartNode(std::string& strError);

// Logs "StopNode()", wakes whatever watches nPoolUpdates, sets fStopRequested, then waits, with no time
// limit, until every activity flag is clear, the miners report idle and the socket and message threads
// have ended; then for up to 30 s until every thread of StartFunctionThread (dials, the accept,
// reconnect and discovery threads) has ended. Always true. The one-shot external-address thread is not
// waited for; it stores nothing once the stop is requested.
bool StopNode();

// Tests: destroys every peer in vPeers and vDisconnectedPeers. Requires the socket and message threads
// to have ended (after StopNode) and no one else to hold a peer.
void DestroyAllPeers();

// ---- Peers ----

// Logs "disconnecting node", closes the peer's socket and sets hSock to -1. Socket thread only.
void DisconnectPeer(CPeer* pPeer);

// Number of listed peers; takes csPeers. The solo miner waits for at least one.
size_t PeerCount();

// Whether a socket just accepted, plain or through the overlay, may become an inbound peer: its
// descriptor must fit select()'s set (below FD_SETSIZE), or the peer could never be read, and at most
// MAX_INBOUND_ACCEPT_PEERS peers may be listed already. A refusal is logged (debug, rate-limited) with
// strFrom naming the connection; the caller closes the socket. Takes csPeers.
bool MayAcceptInboundPeer(int hSocket, const std::string& strFrom);

// ---- External address ----

// The one-shot probe thread body: on success updates addrLocalHost's address, has the wallet remember it
// (addrIncoming, in memory and in wallet.dat) and logs "External IP updated: %s". pArg is unused.
void ThreadExternalAddress(void* pArg);
