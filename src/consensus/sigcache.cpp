// The bounded cache of signature checks that succeeded.
#include "consensus/sigcache.h"

#include <cstring>

// Each check is reduced to one SHA-256 digest, which the caller looks up before the curve
// arithmetic and adds only after it succeeds. A set answers lookups while a queue keeps the same
// digests in insertion order for eviction, so both must change together under cs.
size_t CSignatureCache::EntryHasher::operator()(const Sha256Digest& d) const {
    size_t n;
    std::memcpy(&n, d.data(), sizeof(n));
    return n;
}

CSignatureCache::Entry CSignatureCache::EntryOf(const uint256& hash, std::span<const unsigned char> vchPubKey,
                                                std::span<const unsigned char> vchSig) {
    // Length prefixes keep the split between key and signature part of the entry.
    const uint32_t nKeySize = static_cast<uint32_t>(vchPubKey.size());
    // One prefix is enough: the hash has a fixed width and the signature runs to the end.
    unsigned char buf[4];
    std::memcpy(buf, &nKeySize, sizeof(buf));
    CSha256 sha;
    sha.Write(std::span<const unsigned char>(hash.begin(), hash.size()))
        .Write(buf)
        .Write(vchPubKey)
        .Write(vchSig);
    return sha.Finalize();
}

bool CSignatureCache::Contains(const Entry& entry) {
    LOCK(cs);
    const bool fFound = setEntries.count(entry) != 0;
    ++(fFound ? nHits : nMisses);
    return fFound;
}

void CSignatureCache::Add(const Entry& entry) {
    if (nMaxEntries == 0) return;
    LOCK(cs);
    // A duplicate must not be queued twice, or its older copy would evict the entry early.
    if (!setEntries.insert(entry).second) return;
    queueAge.push_back(entry);
    // With a limit of 2, adding C after A and B drops A, even if A was just hit.
    while (queueAge.size() > nMaxEntries) {
        setEntries.erase(queueAge.front());
        queueAge.pop_front();
    }
}

void CSignatureCache::Clear() {
    LOCK(cs);
    setEntries.clear();
    queueAge.clear();
    nHits = nMisses = 0;
}

size_t CSignatureCache::Size() const {
    LOCK(cs);
    return setEntries.size();
}

uint64_t CSignatureCache::Hits() const {
    LOCK(cs);
    return nHits;
}

uint64_t CSignatureCache::Misses() const {
    LOCK(cs);
    return nMisses;
}

CSignatureCache& SignatureCache() {
    static CSignatureCache cache;
    return cache;
}
