// The signature cache: ECDSA checks that already succeeded, so that an input verified when its
// transaction entered the memory pool is not verified again when the block carrying it connects.
// An entry is the SHA-256 of the signed digest, the public key and the signature together, so a
// different transaction, input, script, key or signature can never match it. Bounded: the oldest
// entries leave first. One process-wide instance, locked by its own small mutex (LockRank
// SignatureCache), taken alone and briefly from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_set>

#include "runtime/hash.h"
#include "runtime/sync.h"
#include "runtime/uint256.h"

class CSignatureCache {
public:
    static constexpr size_t DEFAULT_MAX_ENTRIES = 50000;

    explicit CSignatureCache(size_t nMaxEntriesIn = DEFAULT_MAX_ENTRIES) : nMaxEntries(nMaxEntriesIn) {}
    CSignatureCache(const CSignatureCache&) = delete;
    CSignatureCache& operator=(const CSignatureCache&) = delete;

    // The entry of one check: the SHA-256 of the digest, the key (length-prefixed) and the signature.
    using Entry = Sha256Digest;
    static Entry EntryOf(const uint256& hash, std::span<const unsigned char> vchPubKey,
                         std::span<const unsigned char> vchSig);

    // Whether this exact (digest, key, signature) verified before; counts a hit or a miss.
    bool Contains(const Entry& entry);
    bool Contains(const uint256& hash, std::span<const unsigned char> vchPubKey,
                  std::span<const unsigned char> vchSig) {
        return Contains(EntryOf(hash, vchPubKey, vchSig));
    }
    // Records a check that succeeded; drops the oldest entry beyond the bound.
    void Add(const Entry& entry);
    void Add(const uint256& hash, std::span<const unsigned char> vchPubKey,
             std::span<const unsigned char> vchSig) {
        Add(EntryOf(hash, vchPubKey, vchSig));
    }

    void Clear();
    size_t Size() const;
    size_t MaxEntries() const { return nMaxEntries; }
    uint64_t Hits() const;
    uint64_t Misses() const;

private:
    // The entries are SHA-256 digests, already uniformly spread: any 8 of their bytes index the table.
    struct EntryHasher {
        size_t operator()(const Sha256Digest& d) const;
    };
    const size_t nMaxEntries;
    mutable CMutex cs{LockRank::SignatureCache, "csSignatureCache"};
    std::unordered_set<Sha256Digest, EntryHasher> setEntries;
    std::deque<Sha256Digest> queueAge;  // oldest first
    uint64_t nHits = 0;
    uint64_t nMisses = 0;
};

// The process-wide cache the script engine's signature checks use.
CSignatureCache& SignatureCache();
