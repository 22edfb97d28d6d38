// Overlay descriptors: the signed JSON record that says at which rendezvous relay (the "meeting node")
// a .orv address can be met and which encryption key its channels use. Built here for the node's own
// address and checked here for every descriptor that arrives from Nostr, a peer or the peer cache.
// No globals, no locks; any thread may call these with a shared randomised context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "overlay/schnorr.h"
#include "runtime/hash.h"

constexpr int ORV_DESCRIPTOR_VERSION = 2;

// Longest descriptor text the node reads from outside (a peer's list, a Nostr event), checked before
// the text is parsed. A descriptor is about 350 characters and its meeting node's HOST:PORT; whatever a
// text has beyond this is not a descriptor anyone built.
constexpr size_t ORV_MAX_DESCRIPTOR_LENGTH = 1024;

// Domain-separation tag at the start of every signed descriptor digest (18 ASCII bytes, the same on
// every node of the network), so a descriptor signature can never pass for a signature of anything else
// made with the same key, such as a Nostr event id.
constexpr std::string_view ORV_DESCRIPTOR_TAG = "orvalith-orvdesc-2";
static_assert(ORV_DESCRIPTOR_TAG.size() == 18);

// What a verified descriptor says. strEnc is returned as it stood: callers check that it is 64 hex
// digits before they use it as a key.
struct OrvDescriptor {
    OrvKey32 pubkey{};
    std::string strEnc;
    std::string strMeetingNode;
    uint64_t nCreated = 0;
};

// SHA-256 over the tag, the 32 key bytes, the "enc" text, the "meeting_node" text and the 8-byte
// big-endian creation time. The texts go in without length prefixes, exactly as the JSON carries them.
Sha256Digest OrvDescriptorDigest(std::span<const unsigned char, 32> pubkey, std::string_view strEnc,
                                 std::string_view strMeetingNode, uint64_t nCreated);

// The compact JSON text {"created","enc","meeting_node","pubkey","sig","v"} signed with seckey (BIP-340,
// no auxiliary randomness, so the same inputs give the same text). Empty when the key is invalid,
// signing fails or a text cannot be written as JSON (it is not UTF-8).
std::string BuildOrvDescriptor(const secp256k1_context* ctx, std::span<const unsigned char, 32> seckey,
                               std::string_view strEnc, std::string_view strMeetingNode, uint64_t nCreated);

// Checks a descriptor text against the key it is expected to belong to. False when the text is not a
// JSON object; when "pubkey", "enc", "meeting_node", "created" or "sig" is missing or of the wrong type
// ("created" must be a non-negative integer); when "pubkey" is not 64 hex digits of the expected key;
// when "sig" is not 128 hex digits; or when the signature does not verify. Other members ("v" among them)
// are not examined. decoded is written only on success. Never throws, never logs.
bool VerifyOrvDescriptor(const secp256k1_context* ctx, std::string_view strDescriptor,
                         std::span<const unsigned char, 32> expectedPubkey, OrvDescriptor& decoded);
