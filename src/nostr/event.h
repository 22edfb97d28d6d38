// Nostr events as the node speaks them: the three kinds it publishes and asks for with their tags, the
// compact serialization whose SHA-256 is an event's id, signing under the node's identity (orvIdentity;
// csOrvIdentity is taken briefly inside, never while waiting on anything), the check of events that
// relays hand over, and the client messages EVENT, REQ and CLOSE with the node's four subscriptions.
// No globals of its own (fDevnet picks the tag values); any thread may call these.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "overlay/schnorr.h"
#include "runtime/hash.h"

// Event kinds. All lie in the parameterised-replaceable range, so a relay keeps only the newest event
// per author, kind and "d" tag: republishing replaces, it never piles up.
constexpr int ORV_NOSTR_KIND_DESCRIPTOR = 38501;  // content: the node's signed overlay descriptor
constexpr int ORV_NOSTR_KIND_RELAY = 38502;       // content: a rendezvous relay endpoint "HOST:PORT"
constexpr int ORV_NOSTR_KIND_POOL = 38503;        // content: a mining pool's JSON announcement

// "d" tag values of the three kinds on the main network; the pool kind carries its value as a "t" tag
// as well. Events and filters use them through NostrTagValue, which marks the development chain's.
constexpr const char* ORV_NOSTR_D_DESCRIPTOR = "orv-descriptor-2";
constexpr const char* ORV_NOSTR_D_RELAY = "orv-relay-2";
constexpr const char* ORV_NOSTR_D_POOL = "orv-pool-2";
// Appended to every "d" and "t" value on the development chain (fDevnet), so that its nodes, which may
// well use the same public relays, never find or dial main-network nodes and are never found by them.
constexpr const char* ORV_NOSTR_DEVNET_SUFFIX = "-devnet";

// Subscription ids. Only "orv-disc" is ever closed; the others are replaced on the relay by the next
// REQ with the same id.
constexpr const char* ORV_NOSTR_SUB_RESOLVE = "orv-resolve";
constexpr const char* ORV_NOSTR_SUB_RESOLVE_MANY = "orv-resolve-many";
constexpr const char* ORV_NOSTR_SUB_DISCOVERY = "orv-disc";
constexpr const char* ORV_NOSTR_SUB_RELAYS = "orv-relays";

// Events asked for by discovery and relay listing, per request.
constexpr int ORV_NOSTR_LISTING_LIMIT = 200;

// The "d" or "t" tag value of this node's network: pszBase itself, or pszBase + "-devnet" with fDevnet.
std::string NostrTagValue(const char* pszBase);

// The tags of one of the three kinds: [["d","orv-descriptor-2"]], [["d","orv-relay-2"]] or
// [["d","orv-pool-2"],["t","orv-pool-2"]], each value as NostrTagValue gives it; an empty array for any
// other kind.
nlohmann::json NostrTagsForKind(int nKind);

// The text an event id is the SHA-256 of: [0,pubkey,created_at,kind,tags,content] without whitespace,
// non-ASCII as UTF-8 unchanged, the short escapes for quotation mark, backslash, \b \f \n \r \t and
// \u00xx (lowercase hex) for the other control characters. False (strOut untouched) when tags is not an
// array of arrays of strings or a text is not valid UTF-8.
bool SerializeNostrEventForId(const std::string& strPubkeyHex, int64_t nCreatedAt, int nKind,
                              const nlohmann::json& tags, const std::string& strContent, std::string& strOut);

// SHA-256 of SerializeNostrEventForId's text; false when that fails.
bool NostrEventId(const std::string& strPubkeyHex, int64_t nCreatedAt, int nKind, const nlohmann::json& tags,
                  const std::string& strContent, Sha256Digest& id);

// A complete event of the node, created now (NowSeconds) and signed with the identity's key and 32 fresh
// random bytes of auxiliary randomness: an object with "id", "pubkey", "created_at", "kind", "tags",
// "content" and "sig". False, with eventOut untouched, when the identity cannot be made ready, the tags
// or content cannot be serialized, random bytes cannot be drawn or signing fails.
bool BuildSignedEvent(int nKind, const nlohmann::json& tags, const std::string& strContent,
                      nlohmann::json& eventOut);

// Whether a candidate from a relay is a sound event: an object whose "pubkey" is 64 hex digits,
// "created_at" a non-negative integer, "kind" an integer from 0 to 65535, "tags" an array of arrays of
// strings, "content" a string, "id" the 64-hex SHA-256 of its own serialization and "sig" a valid
// BIP-340 signature of that id under that key. Needs no identity. Never throws. With pChecked, a passing
// event is copied there as a fresh object holding only those seven members: members the signature does
// not cover (which could be nested arbitrarily deep) never travel further.
bool CheckReceivedEvent(const nlohmann::json& candidate, nlohmann::json* pChecked = nullptr);

// Client messages, compact. Each returns "" when its parts cannot be serialized (text that is not UTF-8).
std::string NostrEventMessage(const nlohmann::json& event);                              // ["EVENT",event]
std::string NostrReqMessage(const std::string& strSubId, const nlohmann::json& filter);  // ["REQ",id,filter]
std::string NostrCloseMessage(const std::string& strSubId);                              // ["CLOSE",id]

// The filters of the four subscriptions.
// {"authors":[hex],"kinds":[38501],"limit":1}
nlohmann::json NostrResolveFilter(std::span<const unsigned char, 32> pubkey);
// {"authors":[hex...],"kinds":[38501],"limit":n}: the keys in ascending hex order, each once; n is the
// number of distinct keys.
nlohmann::json NostrResolveManyFilter(const std::vector<OrvKey32>& vPubkeys);
// {"#d":["orv-descriptor-2"],"kinds":[38501],"limit":200}, the "#d" value as NostrTagValue gives it.
nlohmann::json NostrDiscoveryFilter();
// {"#d":["orv-relay-2"],"kinds":[38502],"limit":200}, the "#d" value as NostrTagValue gives it.
nlohmann::json NostrRelaysFilter();
