// The key maps and AddKey/EnsureKey/GenerateNewKey, with a recording "key" record writer standing in
// for wallet.dat: what reaches the maps, what reaches the database, and what happens when the
// database refuses.
#include "wallet/keystore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/hash.h"
#include "runtime/options.h"
#include "support/test_support.h"
#include "support/wallet_fixture.h"

namespace {

struct WrittenRecord {
    std::vector<unsigned char> vchPubKey;
    CPrivKey vchPrivKey;
};

class KeystoreTest : public orvtest::WalletStateTest {
protected:
    void SetUp() override {
        WalletStateTest::SetUp();
        InstallWriter(true);
    }

    // Records every write; answers fAccept, as a database would for a new record (true) or for one
    // that is already there (false).
    void InstallWriter(bool fAccept) {
        wallethooks::WriteKeyRecord.Install(
            [this, fAccept](const std::vector<unsigned char>& vchPubKey, const CPrivKey& vchPrivKey) {
                vWritten.push_back({vchPubKey, vchPrivKey});
                return fAccept ? KeyRecordWrite::Written : KeyRecordWrite::AlreadyStored;
            });
    }

    static CKey NewKey() {
        CKey key;
        key.MakeNewKey();
        return key;
    }

    static void ExpectInMaps(const CKey& key) {
        LOCK(keyMapsLock);
        const auto mi = mapWalletKeys.find(key.GetPubKey());
        ASSERT_NE(mi, mapWalletKeys.end());
        EXPECT_EQ(mi->second, key.GetPrivKey());
        const auto mh = mapKeyHashes.find(Hash160(key.GetPubKey()));
        ASSERT_NE(mh, mapKeyHashes.end());
        EXPECT_EQ(mh->second, key.GetPubKey());
    }

    std::vector<WrittenRecord> vWritten;
};

}  // namespace

TEST_F(KeystoreTest, AddKeyFillsBothMapsAndWritesTheRecord) {
    const CKey key = NewKey();
    EXPECT_TRUE(AddKey(key));
    ExpectInMaps(key);
    ASSERT_EQ(vWritten.size(), 1u);
    EXPECT_EQ(vWritten[0].vchPubKey, key.GetPubKey());
    EXPECT_EQ(vWritten[0].vchPrivKey, key.GetPrivKey());
    LOCK(keyMapsLock);
    EXPECT_EQ(mapWalletKeys.size(), 1u);
    EXPECT_EQ(mapKeyHashes.size(), 1u);
}

TEST_F(KeystoreTest, RefusedWriteStillUpdatesMapsAndEnsureKeyDoesNotWriteAgain) {
    InstallWriter(false);
    const CKey key = NewKey();
    EXPECT_FALSE(AddKey(key));
    ExpectInMaps(key);
    EXPECT_EQ(vWritten.size(), 1u);

    // Already held: true without a write.
    EXPECT_TRUE(EnsureKey(key));
    EXPECT_EQ(vWritten.size(), 1u);

    // Not held: EnsureKey is AddKey, including its result.
    const CKey other = NewKey();
    EXPECT_FALSE(EnsureKey(other));
    EXPECT_EQ(vWritten.size(), 2u);
    ExpectInMaps(other);
    InstallWriter(true);
    const CKey third = NewKey();
    EXPECT_TRUE(EnsureKey(third));
    EXPECT_EQ(vWritten.size(), 3u);
}

TEST_F(KeystoreTest, FailedWriteTakesANewKeyOutOfTheMapsSoEnsureKeyStoresItLater) {
    wallethooks::WriteKeyRecord.Install(
        [this](const std::vector<unsigned char>& vchPubKey, const CPrivKey& vchPrivKey) {
            vWritten.push_back({vchPubKey, vchPrivKey});
            return KeyRecordWrite::Failed;
        });
    const CKey key = NewKey();
    EXPECT_FALSE(AddKey(key));
    {
        LOCK(keyMapsLock);
        EXPECT_EQ(mapWalletKeys.count(key.GetPubKey()), 0u);
        EXPECT_EQ(mapKeyHashes.count(Hash160(key.GetPubKey())), 0u);
    }
    // Not held, so not taken for stored: the next EnsureKey writes it.
    InstallWriter(true);
    EXPECT_TRUE(EnsureKey(key));
    EXPECT_EQ(vWritten.size(), 2u);
    ExpectInMaps(key);

    // A key the wallet held already stays when a later write of it fails.
    wallethooks::WriteKeyRecord.Install(
        [](const std::vector<unsigned char>&, const CPrivKey&) { return KeyRecordWrite::Failed; });
    EXPECT_FALSE(AddKey(key));
    ExpectInMaps(key);
}

TEST_F(KeystoreTest, AddKeyReplacesTheEntryOfTheSamePublicKey) {
    // The same key pair in its two DER forms: with and without the embedded public key.
    const CKey key = NewKey();
    const CPrivKey vchFull = key.GetPrivKey();
    ASSERT_EQ(vchFull.size(), 118u);
    CPrivKey vchShort(vchFull.begin(), vchFull.begin() + 48);  // version, scalar and curve only
    vchShort[1] = 0x2e;
    CKey shortForm;
    ASSERT_TRUE(shortForm.SetPrivKey(vchShort));
    ASSERT_EQ(shortForm.GetPubKey(), key.GetPubKey());
    ASSERT_EQ(shortForm.GetPrivKey(), vchShort);

    EXPECT_TRUE(AddKey(key));
    EXPECT_TRUE(AddKey(shortForm));
    LOCK(keyMapsLock);
    ASSERT_EQ(mapWalletKeys.size(), 1u);
    EXPECT_EQ(mapWalletKeys.begin()->second, vchShort);
    EXPECT_EQ(mapKeyHashes.size(), 1u);
}

TEST_F(KeystoreTest, GenerateNewKeyStoresAFreshKey) {
    const std::vector<unsigned char> vchPubKey = GenerateNewKey();
    EXPECT_EQ(vchPubKey.size(), 65u);
    ASSERT_EQ(vWritten.size(), 1u);
    EXPECT_EQ(vWritten[0].vchPubKey, vchPubKey);
    CKey key;
    ASSERT_TRUE(key.SetPrivKey(vWritten[0].vchPrivKey));
    EXPECT_EQ(key.GetPubKey(), vchPubKey);
    ExpectInMaps(key);
    EXPECT_NE(GenerateNewKey(), vchPubKey);

    InstallWriter(false);
    try {
        (void)GenerateNewKey();
        ADD_FAILURE() << "GenerateNewKey returned although the key was not stored";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GenerateNewKey() : AddKey failed\n");
    }
}

TEST_F(KeystoreTest, KeyWithoutKeyPairRaises) {
    CKey empty;
    EXPECT_THROW(AddKey(empty), key_error);
    CKey pub;
    ASSERT_TRUE(pub.SetPubKey(NewKey().GetPubKey()));
    EXPECT_THROW(AddKey(pub), key_error);
    EXPECT_TRUE(vWritten.empty());
    LOCK(keyMapsLock);
    EXPECT_TRUE(mapWalletKeys.empty());
    EXPECT_TRUE(mapKeyHashes.empty());
}

TEST_F(KeystoreTest, DatabaseWriteRunsWithoutTheMapLock) {
    // Another thread must be able to take keyMapsLock while the record is being written.
    std::atomic<int> nLockFree{-1};
    wallethooks::WriteKeyRecord.Install([&nLockFree](const std::vector<unsigned char>&, const CPrivKey&) {
        std::thread probe([&nLockFree] {
            CTryLockGuard lock(keyMapsLock);
            nLockFree = lock.owns_lock() ? 1 : 0;
        });
        probe.join();
        return KeyRecordWrite::Written;
    });
    EXPECT_TRUE(AddKey(NewKey()));
    EXPECT_EQ(nLockFree.load(), 1);
}

TEST(KeystoreOrderTest, PublicKeysOrderByteWiseShorterFirst) {
    const CPubKeyLess less;
    const std::vector<std::vector<unsigned char>> ordered = {
        {}, {0x00}, {0x00, 0x00}, {0x00, 0x01}, {0x02}, {0x02, 0x00, 0xff}, {0x03}, {0x04, 0x00}, {0xff},
    };
    for (size_t i = 0; i < ordered.size(); i++) {
        EXPECT_FALSE(less(ordered[i], ordered[i]));
        for (size_t j = i + 1; j < ordered.size(); j++) {
            EXPECT_TRUE(less(ordered[i], ordered[j])) << i << " < " << j;
            EXPECT_FALSE(less(ordered[j], ordered[i])) << j << " < " << i;
        }
    }
}
