// The peer cache: the .orv peers this node reached or heard of, kept newest first in "orvpeers.json" in
// the data directory, and the "orvpeers" descriptor exchange built on it (the list sent to a peer, and
// what is kept from a list received). Defines csPeerCache, which serialises every read-modify-write of
// the file and every read for the outgoing list; it is taken alone and briefly. Called by the message
// thread (the exchange), the overlay dialler, the reconnect thread and the discovery dial threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/sync.h"

constexpr const char* PEER_CACHE_FILE = "orvpeers.json";
constexpr size_t PEER_CACHE_MAX_ENTRIES = 50;
// Entries not refreshed for this long are dropped when the cache is read.
constexpr int64_t PEER_CACHE_MAX_AGE_SECONDS = 7 * 24 * 60 * 60;
// An outgoing list holds at most this many texts; of a received list only this many are examined.
constexpr size_t PEER_LIST_MAX_TEXTS = 20;

struct COrvCacheEntry {
    std::string strAddress;      // "orv": the peer's .orv address
    std::string strMeetingNode;  // "meeting": "HOST:PORT" it was reached through or announced
    std::string strEncKey;  // "enc": encryption public key, lowercase hex as written (not checked on read)
    int64_t nSeen = 0;      // "seen": when the entry was last written (system clock, seconds)
    std::string strDescriptor;  // "desc": its signed descriptor; empty when unknown (the key is then omitted)
};

extern CRecursiveMutex csPeerCache;

// DataDirectory() + "/orvpeers.json".
std::string PeerCachePath();

// The cache as stored, newest first, without entries older than PEER_CACHE_MAX_AGE_SECONDS. A missing
// file reads as empty; so does a file that is not JSON, whose "seen" members are not all numbers (both
// with the rate-limited "net" line "orvpeers: cache unreadable, starting empty"), or that is not an
// array. Elements without string "orv", "meeting" and "enc" are skipped. Requires csPeerCache.
std::vector<COrvCacheEntry> LoadPeerCache();

// Puts the peer at the front of the cache, seen now, with the key written as lowercase hex; an earlier
// entry for the address is dropped, and its descriptor kept when strDescriptor is empty. Nothing changes
// when the meeting node is not "HOST:PORT" with a port of 1..65535, or when the cached descriptor of the
// address is newer (by its "created") than strDescriptor. The cache is cut to PEER_CACHE_MAX_ENTRIES
// and written whole to a temporary file beside it, synced, which then replaces it, so a crash leaves
// either the old or the new cache. When the file cannot be written the update is lost silently. Takes
// csPeerCache; never to be called with csChain held (it waits for the disk).
void RememberOrvPeer(const std::string& strAddress, const std::string& strMeetingNode,
                     std::span<const unsigned char, 32> encKey, const std::string& strDescriptor);

// The descriptor texts for an outgoing "orvpeers": the node's own first (when it has one), then the
// cached descriptors of 1..ORV_MAX_DESCRIPTOR_LENGTH (overlay/descriptor.h) characters in cache order,
// PEER_LIST_MAX_TEXTS in all. Takes csPeerCache.
std::vector<std::string> BuildPeerList();

// Keeps every descriptor among the first PEER_LIST_MAX_TEXTS received texts that has
// 1..ORV_MAX_DESCRIPTOR_LENGTH characters, verifies against the key it names, does not name this node,
// carries a 64-hex-digit encryption key and a usable meeting node. Returns how many were kept; 0 without
// the node's identity. Everything else is skipped silently. The kept ones are only queued (at most
// PEER_CACHE_MAX_ENTRIES, the oldest dropped first), since the merge runs under the chain lock and the
// file is synced when written: WriteMergedPeers remembers them later. Takes csPeerCache.
int MergePeerList(const std::vector<std::string>& vDescriptors);

// Remembers the descriptors MergePeerList queued, in order, as RememberOrvPeer does (the cache is
// rewritten once for all of them). The message thread calls it after each pass, outside csChain.
// Takes csPeerCache.
void WriteMergedPeers();
