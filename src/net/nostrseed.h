// The discovery thread and the dialling of discovered peers: ThreadNostrSeed publishes the node's
// descriptor, checks once that it can be found, then keeps running discovery passes over the Nostr relays
// (with a backoff per failing relay), picks discovered peers to dial within a budget (with a backoff per
// failing peer) and dials each on a thread of its own; on a pool operator it also announces the pool, as
// ThreadOrvPoolAnnouncer does every minute. Defines mapRelayBackoff (csRelayBackoff) and the dial state
// setDialedOk, mapDialFailures, mapDialRetryAt (csDialState). Neither mutex is ever held while a relay
// connection is locked; the backoff mutex is taken alone, the dial-state mutex only around the churn
// statistics and csPeers (to keep a dialled link).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nostr/discovery.h"
#include "runtime/seam.h"
#include "runtime/sync.h"

// A node with no meeting node yet waits this long for one before its first discovery pass.
constexpr int ORV_SEED_MEETING_NODE_WAIT_SECONDS = 60;
// Between publishing the node's descriptor and asking the same relay for it.
constexpr int ORV_SELF_RESOLVE_PAUSE_MS = 700;
// Discovered peers whose newest descriptor event is older than this are forgotten.
constexpr int64_t ORV_DISCOVERED_PEER_FRESH_SECONDS = 10800;
// The dialler fills the peer list up to this many peers, starting at most this many dials per cycle.
constexpr int ORV_DISCOVERY_TARGET_PEERS = 24;
constexpr int ORV_DISCOVERY_MAX_DIALS = 12;
// After starting the dial threads of a cycle.
constexpr int ORV_DISCOVERY_DIAL_PAUSE_SECONDS = 12;
// At the end of a cycle: short while the node has no peer at all.
constexpr int ORV_DISCOVERY_CYCLE_PAUSE_ALONE_SECONDS = 20;
constexpr int ORV_DISCOVERY_CYCLE_PAUSE_SECONDS = 60;
// Backoff: 30 s after the first failure, doubling, up to these caps.
constexpr int64_t ORV_BACKOFF_BASE_SECONDS = 30;
constexpr int64_t ORV_RELAY_BACKOFF_MAX_SECONDS = 900;
constexpr int64_t ORV_PEER_BACKOFF_MAX_SECONDS = 21600;
// ThreadOrvPoolAnnouncer republishes this often.
constexpr int ORV_POOL_ANNOUNCE_SECONDS = 60;

// ---- State ----

struct CRelayBackoff {
    int nFailures = 0;     // consecutive failed discovery passes
    int64_t nRetryAt = 0;  // not tried again before this time (seconds)
};
// Relay URL -> its backoff; an entry exists only while the relay is failing.
extern CRecursiveMutex csRelayBackoff;
extern std::map<std::string, CRelayBackoff>& mapRelayBackoff;  // guarded by csRelayBackoff

extern CRecursiveMutex csDialState;
extern std::set<std::string>& setDialedOk;              // reached at least once; never pruned
extern std::map<std::string, int>& mapDialFailures;     // consecutive failures; erased on success
extern std::map<std::string, int64_t>& mapDialRetryAt;  // earliest next dial; erased on success

// ---- Rules ----

// 30 s for the first failure, then doubling, capped.
int64_t RelayBackoffSeconds(int nFailures);
int64_t PeerBackoffSeconds(int nFailures);

// How many discovered peers one cycle dials with nPeers connected: 12 (9 preferred, 3 random) while 12
// or more slots are free below the target of 24, the free slots otherwise, none when full.
struct CDialBudget {
    int nTotal = 0;
    int nPreferred = 0;
    int nRandom = 0;
};
CDialBudget DiscoveryDialBudget(int nPeers);

// Whether the relay's backoff keeps it out of a pass at nNow.
bool RelayInBackoff(const std::string& strUrl, int64_t nNow);
// Records a discovery pass over the relay: a failure extends its backoff (and logs it), a success ends it.
void RecordRelayPass(const std::string& strUrl, bool fConnected, int64_t nNow);

// Steps 1 to 8 of a cycle's dialling: prunes mapDiscoveredPeers of stale entries and chooses the fresh
// addresses to resolve and dial with nPeers connected: first the preferred (reached before, then never
// tried, then the fewest failures) whose retry time has come, then random ones among the rest.
std::vector<std::string> ChooseDiscoveredPeers(int nPeers, int64_t nNow);
// Counts each chosen address's resolution in the churn statistics and backs off the unresolved ones;
// the resolved ones, in chosen order, are to be dialled.
std::vector<std::pair<std::string, OrvResolution>> RecordResolutions(
    const std::vector<std::string>& vChosen, const std::map<std::string, OrvResolution>& mapResolved,
    int64_t nNow);
// A dial's outcome: a reached peer becomes a kept link and clears the address's failures; a failure
// backs it off.
class CPeer;
void RecordDialOutcome(const std::string& strAddress, CPeer* pPeer, int64_t nNow);

// ---- Thread bodies and steps ----

// One selection, resolution and dial step of the discovery cycle; waits 12 s after starting dials.
void ConnectDiscoveredOrvPeers();
// Runs for the life of the process (started by StartNode through nethooks::StartNostrSeed).
void ThreadNostrSeed();
// Republishes the pool announcement every minute while the pool server runs. Started by the pool server.
void ThreadOrvPoolAnnouncer();
// One announcement of the pool with its current statistics, when this node is a pool operator whose
// server runs; what both threads above do.
void AnnounceOwnPool();

// Tests: empties the backoff table and the dial state.
void ResetDiscoveryDialState();

namespace nethooks {

// What the pool server reports for the announcement.
struct PoolServerStatus {
    bool fRunning = false;  // the pool server is up
    int32_t nMiners = 0;    // authorized miners connected
    int32_t nBlocks = 0;    // blocks found since it started
    double dHashrate = 0;   // estimate, hashes per second
};
// Installed by the pool server. Default: no pool server runs.
extern CSeam<PoolServerStatus()> CurrentPoolServerStatus;

}  // namespace nethooks
