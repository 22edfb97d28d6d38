// The peer network's node-wide state and the inventory relay shared by the protocol handlers: the
// peer list (vPeers, csPeers), the cache of relayable payloads with its expiry queue (csRelayCache), the
// request times of missing inventory (csChain), the node's own address, and the announcement of
// inventory to every peer. Called by the socket and message threads, and by the chain and the wallet
// through the seams InstallNetSeams installs. Lock order: csChain -> csPeers -> a peer's csInv;
// csRelayCache is taken alone or after csChain.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "consensus/transaction.h"
#include "net/peer.h"
#include "net/protocol.h"
#include "runtime/peeraddress.h"
#include "runtime/serialize.h"
#include "runtime/sync.h"

// The node always serves blocks.
constexpr uint64_t nLocalServiceBits = NODE_NETWORK;

// A relayed payload stays servable to "getdata" this long.
constexpr int64_t RELAY_CACHE_SECONDS = 900;
// An item is asked for at most once per this many microseconds across all peers.
constexpr int64_t REQUEST_RETRY_MICROS = 120 * 1000000LL;

// The node's own address (addrLocalHost, private to net.cpp): services nLocalServiceBits, the P2P
// port; the network start fills in the address, the external-address probe may replace it. Every read
// and write goes through these, under csLocalHost, a small lock taken alone or inside csPeers.
CPeerAddress LocalHostAddress();
void SetLocalHostAddress(const CPeerAddress& addr);
// Replaces only the IPv4 address and returns the whole address as it then is, in one step.
CPeerAddress SetLocalHostIPv4(uint32_t nIPv4);

extern CRecursiveMutex csPeers;
// Live peers. The socket thread creates and destroys them; anyone keeping a pointer past a release of
// csPeers takes a hold first.
extern std::vector<CPeer*>& vPeers;  // guarded by csPeers; never destroyed

extern CRecursiveMutex csRelayCache;
// Serialized payloads that peers may fetch with "getdata", and their expiry times in insertion order.
extern std::map<CInv, CDataStream> mapRelayCache;              // guarded by csRelayCache
extern std::deque<std::pair<int64_t, CInv>> vRelayExpiration;  // guarded by csRelayCache

// mapRequestTimes holds at most this many items: two largest "inv" messages' worth. An entry only
// spaces out requests for its item, so dropping one early costs at most an earlier second request.
constexpr size_t MAX_REQUEST_TIMES = 100000;

// Item -> when a request for it was last scheduled (microseconds); at most MAX_REQUEST_TIMES entries.
extern std::map<CInv, int64_t> mapRequestTimes;  // guarded by csChain
// The last schedule key handed out (microseconds); keeps keys strictly increasing.
extern int64_t nLastRequestTime;  // guarded by csChain

// Before an item is added to a full mapRequestTimes: drops the entries whose 120 s have passed (they
// delay nothing any more), then, if it is still over three quarters full, the oldest entries down to
// that. Requires csChain.
void MakeRoomInRequestTimes();

// Queues inv for announcement on every peer that is not known to have it. Takes csPeers.
void AnnounceInventory(const CInv& inv);

// Keeps the payload servable for RELAY_CACHE_SECONDS (replacing an earlier one for the same item, whose
// old expiry no longer applies), drops what has expired, then announces inv. Takes csRelayCache, then
// csPeers.
void RelayToPeers(const CInv& inv, const CDataStream& ssPayload);
// The same for a record, serialized into a fresh peer stream first.
template <typename T>
void RelayToPeers(const CInv& inv, const T& obj) {
    CDataStream ss(0, PROTOCOL_VERSION);
    ss << obj;
    RelayToPeers(inv, ss);
}

// Relays a transaction as transaction inventory carrying it; the wallet relays through here once the
// network is joined to it (InstallNetSeams). Takes csRelayCache, then csPeers.
void RelayTransactionToPeers(const CTransaction& tx);

// The first live peer whose address has nIPv4 (network byte order) and whose strPeerIdentity is
// strPeerIdentity, compared whole (an empty identity matches no peer: such peers cannot be told apart),
// else null. The pointer is only safe to use while csPeers stays held, or after taking a hold under it.
CPeer* FindPeerByIP(uint32_t nIPv4, const std::string& strPeerIdentity);

// Median of the best heights the peers announced (the upper median of an even count); -1 when no peer
// announced one. Takes csPeers.
int MedianPeerHeight();

// Joins the peer network to the layers below it, through their seams: the chain announces new tips
// (chainhooks::AnnounceInventory) and asks peers for missing blocks (chainhooks::RequestBlocksFrom),
// and the wallet relays its transactions (wallethooks::RelayTransaction). Start-up calls it before
// StartNode; calling it again changes nothing.
void InstallNetSeams();
