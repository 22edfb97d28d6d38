// Outbound overlay connections of the peer network: turning a .orv address into a connected CPeer (by
// resolving it through discovery, or with a meeting node and key the caller already has), the start-up
// thread that redials remembered peers or, on a first start, the seeds, and the thread that keeps the
// /connectorv peer connected. Owns the built-in seed. No globals of its own beyond the seed; new peers go
// into vPeers under csPeers, outcomes into the churn statistics, reached peers into the peer cache.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

class CPeer;

// The built-in bootstrap peer: its .orv address and its encryption public key in hex.
extern const char* const ORV_BUILTIN_SEED_ADDRESS;
extern const char* const ORV_BUILTIN_SEED_ENC_KEY;

// The reconnect thread stops after this many remembered peers, or this many seeds, answered.
constexpr int ORV_RECONNECT_MAX_CACHED = 8;
constexpr int ORV_RECONNECT_MAX_SEEDS = 4;
// The /connectorv thread dials (and resolves) again this often.
constexpr int ORV_CONNECT_INTERVAL_SECONDS = 30;

// Whether OrvSeedList starts with the built-in seed: true on the main network; the private development
// chain clears it at start-up, before any thread runs.
extern bool fUseBuiltinSeed;

// The built-in seed (while fUseBuiltinSeed), then vExtraSeeds in the order given: (address, encryption
// key hex) pairs.
std::vector<std::pair<std::string, std::string>> OrvSeedList();

// Resolves the address through discovery (OrvResolve), then dials it. Returns the peer with one hold that
// is the caller's alone, to be given back (ReleaseHold, or KeepDialledLink) once the caller is done with
// the pointer, or null: for an address that does not parse (rate-limited "net" line), for the node's own
// address (no line), when no descriptor is found, or when the dial fails. Blocks on the network: must not
// be called with csPeers or csChain held.
CPeer* ConnectNodeOrv(const std::string& strAddress);

// Dials the address at the meeting node ("HOST:PORT") with its 32-byte encryption public key, without
// resolving. When a peer with the address's whole identity key is already connected it is returned with
// one more hold, the caller's, and nothing is dialled. Otherwise a new outbound peer (strOverlayAddress
// the address, strMeetingNode the meeting node, strPeerIdentity its key) is listed in vPeers with two
// holds, the connection's own (released when the socket thread removes it) and the caller's, and the
// peer cache remembers it. The caller gives its hold back as for ConnectNodeOrv. Null on the same
// failures as ConnectNodeOrv, a meeting node without a valid port, or a failed tunnel; every dial and
// its outcome are counted. Blocks; never with csPeers or csChain.
CPeer* ConnectNodeOrvVia(const std::string& strAddress, const std::string& strMeetingNode,
                         std::span<const unsigned char, 32> encKey);

// Makes a peer a dialler reached a kept link, and gives back the hold ConnectNodeOrv or
// ConnectNodeOrvVia gave the caller, whether the peer was new or already connected: a kept link needs no
// hold of its own, since its connection's hold lasts until the socket thread removes it. Takes csPeers.
void KeepDialledLink(CPeer* pPeer);

// Thread bodies, run by StartNode on threads of their own. Each ends when fStopRequested is set and
// catches what is thrown inside it. Runs once: redials up to 8 remembered peers, or on an empty cache
// tries the seeds at every rendezvous relay, then ends.
void ThreadReconnectCachedOrvPeers();
// Keeps the peer at strAddress connected as a kept link, dialling (and resolving) it every 30 seconds.
void ThreadOrvConnect(const std::string& strAddress);
