// The signature cache: an entry matches only the very digest, key and signature it was made from, the
// bound holds with the oldest entries leaving first, and the script engine's checks fill and use the
// process-wide cache.
#include "consensus/sigcache.h"

#include <gtest/gtest.h>

#include <vector>

#include "consensus/key.h"
#include "consensus/script.h"
#include "consensus/transaction.h"
#include "runtime/hash.h"

namespace {

using Bytes = std::vector<unsigned char>;

uint256 Digest(unsigned char c) {
    uint256 hash;
    for (unsigned char& b : hash) b = static_cast<unsigned char>(c * 7 + (&b - hash.begin()));
    return hash;
}

Bytes Filled(size_t n, unsigned char c) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(c + i);
    return v;
}

}  // namespace

TEST(SignatureCacheTest, HitsOnlyTheExactDigestKeyAndSignature) {
    CSignatureCache cache(100);
    const uint256 hash = Digest(1);
    const Bytes vchKey = Filled(65, 4), vchSig = Filled(71, 0x30);
    EXPECT_FALSE(cache.Contains(hash, vchKey, vchSig));
    cache.Add(hash, vchKey, vchSig);
    EXPECT_TRUE(cache.Contains(hash, vchKey, vchSig));
    EXPECT_EQ(cache.Size(), 1u);

    // Any changed byte of any part misses.
    for (size_t i = 0; i < hash.size(); ++i) {
        uint256 h = hash;
        h.begin()[i] ^= 1;
        EXPECT_FALSE(cache.Contains(h, vchKey, vchSig)) << "digest byte " << i;
    }
    for (size_t i = 0; i < vchKey.size(); ++i) {
        Bytes v = vchKey;
        v[i] ^= 0x80;
        EXPECT_FALSE(cache.Contains(hash, v, vchSig)) << "key byte " << i;
    }
    for (size_t i = 0; i < vchSig.size(); ++i) {
        Bytes v = vchSig;
        v[i] ^= 0x01;
        EXPECT_FALSE(cache.Contains(hash, vchKey, v)) << "signature byte " << i;
    }
    // Shorter, longer, and the same bytes split differently between key and signature.
    EXPECT_FALSE(cache.Contains(hash, vchKey, Bytes(vchSig.begin(), vchSig.end() - 1)));
    Bytes vchLonger = vchSig;
    vchLonger.push_back(0);
    EXPECT_FALSE(cache.Contains(hash, vchKey, vchLonger));
    Bytes vchKeyMore = vchKey;
    vchKeyMore.push_back(vchSig[0]);
    EXPECT_FALSE(cache.Contains(hash, vchKeyMore, Bytes(vchSig.begin() + 1, vchSig.end())));
    EXPECT_FALSE(cache.Contains(hash, vchSig, vchKey));

    EXPECT_EQ(cache.Hits(), 1u);
    EXPECT_GT(cache.Misses(), 100u);
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.Contains(hash, vchKey, vchSig));
}

TEST(SignatureCacheTest, BoundHoldsAndTheOldestLeaveFirst) {
    constexpr size_t BOUND = 50;
    CSignatureCache cache(BOUND);
    const Bytes vchKey = Filled(33, 2);
    for (unsigned i = 0; i < 3 * BOUND; ++i) {
        cache.Add(Digest(static_cast<unsigned char>(i)), vchKey,
                  Filled(70, static_cast<unsigned char>(i / 256)));
        EXPECT_LE(cache.Size(), BOUND);
    }
    EXPECT_EQ(cache.Size(), BOUND);
    // The last BOUND added are present, the ones before are gone.
    for (unsigned i = 0; i < 3 * BOUND; ++i) {
        const bool fPresent = cache.Contains(Digest(static_cast<unsigned char>(i)), vchKey, Filled(70, 0));
        EXPECT_EQ(fPresent, i >= 2 * BOUND) << i;
    }
    // Adding an entry again does not take a second place.
    cache.Add(Digest(static_cast<unsigned char>(3 * BOUND - 1)), vchKey, Filled(70, 0));
    EXPECT_EQ(cache.Size(), BOUND);
    EXPECT_TRUE(cache.Contains(Digest(static_cast<unsigned char>(2 * BOUND)), vchKey, Filled(70, 0)));

    EXPECT_EQ(SignatureCache().MaxEntries(), 50000u);
}

TEST(SignatureCacheTest, ScriptChecksFillAndUseTheProcessCache) {
    CKey key;
    key.MakeNewKey();
    const Bytes vchPubKey = key.GetPubKey();
    const CScript scriptPubKey = PayToKeyHashScript(Hash160(vchPubKey));
    CTransaction txFrom;
    txFrom.vin.emplace_back(COutPoint(uint256(77), 0), CScript() << OP_1);
    txFrom.vout.emplace_back(1000, scriptPubKey);
    txFrom.vout.emplace_back(2000, scriptPubKey);
    CTransaction txTo;
    txTo.vin.emplace_back(COutPoint(txFrom.GetHash(), 0));
    txTo.vin.emplace_back(COutPoint(txFrom.GetHash(), 1));
    txTo.vout.emplace_back(2500, scriptPubKey);
    for (unsigned int nIn = 0; nIn < 2; ++nIn) {
        Bytes vchSig;
        ASSERT_TRUE(key.Sign(SignatureHash(scriptPubKey, txTo, nIn, SIGHASH_ALL), vchSig));
        vchSig.push_back(SIGHASH_ALL);
        txTo.vin[nIn].scriptSig = CScript() << vchSig << vchPubKey;
    }

    CSignatureCache& cache = SignatureCache();
    cache.Clear();
    EXPECT_TRUE(VerifySignature(txFrom, txTo, 0, 0));
    EXPECT_EQ(cache.Hits(), 0u);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_TRUE(VerifySignature(txFrom, txTo, 0, 0));
    EXPECT_EQ(cache.Hits(), 1u);

    // Input 1 has its own digest and signature: not a hit, and it gets its own entry.
    EXPECT_TRUE(VerifySignature(txFrom, txTo, 1, 0));
    EXPECT_EQ(cache.Hits(), 1u);
    EXPECT_EQ(cache.Size(), 2u);

    // The same signature moved to the other input, or the transaction changed, never hits.
    CTransaction txSwapped = txTo;
    std::swap(txSwapped.vin[0].scriptSig, txSwapped.vin[1].scriptSig);
    EXPECT_FALSE(VerifySignature(txFrom, txSwapped, 0, 0));
    EXPECT_FALSE(VerifySignature(txFrom, txSwapped, 1, 0));
    CTransaction txMore = txTo;
    txMore.vout[0].nValue += 1;
    EXPECT_FALSE(VerifySignature(txFrom, txMore, 0, 0));
    EXPECT_EQ(cache.Hits(), 1u);
    // Failed checks leave nothing behind.
    EXPECT_EQ(cache.Size(), 2u);
    cache.Clear();
}
