// Nostr discovery: what the node publishes on its Nostr relays (its descriptor, the rendezvous relay it
// announces, a pool operator's pool) and what it asks them (the descriptor of one or many .orv
// addresses, the nodes and rendezvous relays others announced). The operations over all relays walk
// vNostrRelays in order, holding one relay connection's lock at a time. Defines mapDiscoveredPeers
// (csDiscoveredPeers) and setDiscoveredRelays (csDiscoveredRelays), each taken alone and briefly and never
// while the other is held. Called by the discovery thread and the pool announcer (net/nostrseed.h), the peer
// cache and the overlay dialler, the rendezvous registration and the pool.
//
// Connections: an operation keeps a relay's connection open for the next one only when every message it
// sent went out and every request it made was read to the relay's end of stored events. After a failed send
// or read (the relay hung up, or a frame was cut off by the timeout), or a request broken off before its
// end (its answers may still be on the way and would be read as answers to the next request), the
// connection is torn down and the next operation connects afresh. A relay that cannot be connected is
// passed over; an exception inside the work for one relay is logged under the operation's name, tears
// that connection down and the walk goes on. Every relay operation first makes the node identity ready
// (EnsureOrvIdentity) and fails at once without it, and stops between relays once fStopRequested is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nostr/exchange.h"
#include "overlay/schnorr.h"
#include "runtime/sync.h"

// A discovery pass reads at most this many descriptor events from one relay.
constexpr int ORV_DISCOVERY_MAX_EVENTS = 500;
// setDiscoveredRelays stops growing at this many endpoints.
constexpr size_t ORV_MAX_DISCOVERED_RELAYS = 50;
// An announced rendezvous relay endpoint is at most this many characters.
constexpr size_t ORV_MAX_RELAY_ENDPOINT_LENGTH = 100;
// mapDiscoveredPeers takes no new address while it holds this many. The relays hand out at most 200
// descriptor authors per pass each, so the honest network fills a fraction of it between two prunings;
// the bound is for relays that invent authors.
constexpr size_t ORV_MAX_DISCOVERED_PEERS = 5000;
// The meeting node a descriptor names while its node is not registered anywhere yet.
constexpr const char* ORV_MEETING_NODE_PENDING = "rendezvous-pending";

// .orv address -> newest "created_at" of a descriptor event seen for it, never later than the moment it
// was seen (a time in the future would keep an entry fresh for ever). Pruned by the discovery thread.
extern CRecursiveMutex csDiscoveredPeers;
extern std::map<std::string, int64_t>& mapDiscoveredPeers;  // guarded by csDiscoveredPeers
// Rendezvous relay endpoints ("HOST:PORT") others announced; never pruned, at most 50.
extern CRecursiveMutex csDiscoveredRelays;
extern std::set<std::string>& setDiscoveredRelays;  // guarded by csDiscoveredRelays

// What a pool operator announces.
struct PoolAnnouncement {
    std::string strAddress;       // the pool's .orv address
    std::string strName;          // strPoolName
    std::string strDashboardUrl;  // strPoolDashboardUrl; may be empty
    double dFeePercent = 0.0;     // dPoolFeePercent
    int32_t nMiners = 0;          // authorized miners connected now
    int32_t nBlocks = 0;          // blocks found since the pool started
    double dHashrate = 0.0;       // estimate, hashes per second
};

// Where one .orv address can be dialled: its meeting node "HOST:PORT" and its encryption public key.
struct OrvResolution {
    std::string strMeetingNode;
    OrvKey32 encKey{};
};

// ---- On one relay the caller holds (the caller owns the connection's lock and its keep decision) ----

// Publishes the node's descriptor for the registered meeting node; nothing (a "nostr" debug line) while
// none is registered. A failed send is not reported.
void PublishDescriptor(NostrTransport& transport);
// Publishes strAnnounceRelay as the node's rendezvous relay endpoint when it is set. A failed send is not
// reported.
void PublishRelayAnnouncement(NostrTransport& transport);
// The announcement's JSON content, compact: "orv", "name", "dashboard_url" (only when not empty),
// "fee_pct", "miners", "blocks", "hashrate" (a figure that is not finite goes out as 0). Empty when a
// text is not UTF-8.
std::string PoolAnnouncementContent(const PoolAnnouncement& announcement);
// Publishes the announcement; false without an address or a name (nothing is sent), or when building or
// sending fails.
bool PublishPoolAnnouncement(NostrTransport& transport, const PoolAnnouncement& announcement);
// The single-relay resolve exchange ("orv-resolve"): true with the meeting node and the encryption key
// text of the first event whose content is a descriptor (at most ORV_MAX_DESCRIPTOR_LENGTH characters)
// verifying under pubkey. Later events are passed over, but the exchange is read on to its end, so a
// connection whose exchange ended at the relay's end of stored events (*pEndRet EndOfStored) has nothing
// of it left unread and may be kept; after any other end it should be torn down. The meeting node and
// key are as the descriptor states them: checking them is the caller's.
bool ResolveOnRelay(NostrTransport& transport, const OrvKey32& pubkey, std::string& strMeetingNodeRet,
                    std::string& strEncKeyHexRet, NostrExchangeEnd* pEndRet = nullptr);
// Whether an announced rendezvous relay endpoint is usable: HOST:PORT with a host of letters, digits,
// '-' and '.', a decimal port 1..65535, at most ORV_MAX_RELAY_ENDPOINT_LENGTH characters.
bool IsAcceptableRelayEndpoint(const std::string& strEndpoint);

// ---- Over every relay of vNostrRelays ----

// Publishes the pool announcement on every relay; true when at least one took it (the relay's "OK" is
// not awaited). False at once, no relay asked, without an address or a name.
bool OrvPublishPoolAnnouncement(const PoolAnnouncement& announcement);
// The meeting node and encryption key of a .orv address, from the first relay with a usable descriptor:
// one that verifies, names a meeting node other than "" and ORV_MEETING_NODE_PENDING, and carries a
// 64-hex-digit key. False, no relay asked, for an address that does not decode; false after the last
// relay. Logs nothing of its own: the caller says what failed.
bool OrvResolve(const std::string& strAddress, std::string& strMeetingNodeRet, OrvKey32& encKeyRet);
// Resolves many addresses, asking each next relay only for those still unresolved (their keys in
// ascending hex order, "limit" their number); true when at least one resolved. Results go into
// mapResult, keyed by the address text as given; addresses that do not decode are dropped.
bool OrvResolveMany(const std::vector<std::string>& vAddresses,
                    std::map<std::string, OrvResolution>& mapResult);
// One discovery pass over one relay: publishes the node's descriptor and relay announcement, collects
// descriptor authors into mapDiscoveredPeers and announced endpoints into setDiscoveredRelays. False
// only when the relay cannot be connected (or the identity is not ready); failed sends and reads skip
// their step. Exceptions pass to the caller, the connection torn down.
bool SeedFromRelay(const std::string& strUrl);
// vRendezvousRelays, then the discovered relays not already listed.
std::vector<std::string> ListRendezvousRelays();
// The descriptor PublishDescriptor would publish now; empty without identity or meeting node.
std::string OwnDescriptorText();

// Tests: empties both tables.
void ResetDiscoveryTables();
