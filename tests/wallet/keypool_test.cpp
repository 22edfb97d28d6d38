// The key pool and the recovery seed against a real wallet.dat in a temporary data directory: pool
// order and top-up, what survives a reload, phrase installation (default key, labels, cleared pool),
// derived pool and change keys at the stored counter, the random fall-backs, refusals that change
// nothing, and a database that stops accepting keys.
#include "wallet/keypool.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "consensus/address.h"
#include "runtime/options.h"
#include "storage/db.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/wallet_fixture.h"
#include "wallet/bip32.h"
#include "wallet/bip39.h"
#include "wallet/keystore.h"
#include "wallet/walletdb.h"

namespace {

using PubKey = std::vector<unsigned char>;

const char* const ZERO_PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const char* const LEGAL_PHRASE =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// The seed lives only in wiping buffers.
static_assert(std::is_same_v<std::remove_cvref_t<decltype(vchHdMasterKey)>, SecureBytes>);
static_assert(std::is_same_v<std::remove_cvref_t<decltype(vchHdChainCode)>, SecureBytes>);

// The public key of m/i' computed straight from the phrase, independent of the wallet's seed state.
PubKey PhraseKey(const char* pszPhrase, uint32_t nIndex) {
    return orvtest::PhraseKey(pszPhrase, nIndex).GetPubKey();
}

class KeyPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        strSavedDataDir = strDataDir;
        strDataDir = dataDir.path();
        ResetWalletState();  // keys are written to the wallet database itself
        ASSERT_TRUE(OpenWallet());
    }
    void TearDown() override {
        DBFlush(true);
        ResetWalletState();
        strDataDir = strSavedDataDir;
    }

    // What a restart sees: the environment closed, memory emptied, wallet.dat loaded again.
    static void Reload() {
        DBFlush(true);
        ResetWalletState();
        ASSERT_TRUE(OpenWallet());
    }

    static std::map<int64_t, PubKey> Pool() {
        LOCK(keyPoolLock);
        return mapPoolKeys;
    }
    static uint32_t NextIndex() {
        LOCK(keyPoolLock);
        return nHdNextIndex;
    }
    static PubKey DefaultKey() {
        LOCK(keyPoolLock);
        return vchDefaultPubKey;
    }
    static std::string Label(const PubKey& vchPubKey) {
        LOCK(addressLabelsLock);
        const auto it = mapAddressLabels.find(AddressFromPubKey(vchPubKey));
        return it == mapAddressLabels.end() ? "" : it->second;
    }
    static bool InWallet(const PubKey& vchPubKey) {
        LOCK(keyMapsLock);
        return mapWalletKeys.count(vchPubKey) > 0;
    }

    // Records as they are on disk.
    static bool HasKeyRecord(const PubKey& vchPubKey) {
        CWalletDB walletdb("r");
        CPrivKey vchPrivKey;
        return walletdb.Read(std::make_pair(std::string("key"), vchPubKey), vchPrivKey) &&
               !vchPrivKey.empty();
    }
    static bool ReadPoolRecord(int64_t nIndex, PubKey& vchPubKey) {
        CWalletDB walletdb("r");
        return walletdb.Read(std::make_pair(std::string("pool"), nIndex), vchPubKey);
    }
    static uint32_t HdNextRecord() {
        CWalletDB walletdb("r");
        uint32_t n = 0;
        EXPECT_TRUE(walletdb.Read(std::string("hdnext"), n));
        return n;
    }

    static void ExpectPoolIndices(int64_t nFirst, int64_t nLast) {
        const auto pool = Pool();
        ASSERT_EQ(pool.size(), KEY_POOL_SIZE);
        EXPECT_EQ(pool.begin()->first, nFirst);
        EXPECT_EQ(pool.rbegin()->first, nLast);
    }

    static void Install(const char* pszPhrase) {
        std::string strError;
        ASSERT_TRUE(InstallRecoveryPhrase(pszPhrase, strError)) << strError;
    }

    orvtest::TempDir dataDir;
    std::string strSavedDataDir;
};

}  // namespace

TEST_F(KeyPoolTest, RandomPoolHandsOutSmallestIndexAndTopsUp) {
    TopUpKeyPool();
    ExpectPoolIndices(1, 100);
    const auto pool = Pool();
    std::set<PubKey, CPubKeyLess> setKeys;  // GCC 12 misreports std::less on byte vectors
    for (const auto& [nIndex, vchPubKey] : pool) {
        SCOPED_TRACE(nIndex);
        setKeys.insert(vchPubKey);
        EXPECT_TRUE(InWallet(vchPubKey));
        EXPECT_TRUE(HasKeyRecord(vchPubKey));
        PubKey vchStored;
        ASSERT_TRUE(ReadPoolRecord(nIndex, vchStored));
        EXPECT_EQ(vchStored, vchPubKey);
    }
    EXPECT_EQ(setKeys.size(), KEY_POOL_SIZE);
    EXPECT_EQ(setKeys.count(DefaultKey()), 0U);
    EXPECT_EQ(NextIndex(), 0U);  // random keys use no derivation index

    EXPECT_EQ(GetKeyFromPool(), pool.at(1));
    ExpectPoolIndices(2, 101);
    PubKey vchGone;
    EXPECT_FALSE(ReadPoolRecord(1, vchGone));
    PubKey vchNew;
    ASSERT_TRUE(ReadPoolRecord(101, vchNew));
    EXPECT_EQ(setKeys.count(vchNew), 0U);
    EXPECT_EQ(GetKeyFromPool(), pool.at(2));

    // A restart finds the same pool.
    const auto poolBefore = Pool();
    Reload();
    EXPECT_EQ(Pool(), poolBefore);
    EXPECT_FALSE(IsSeedInstalled());
}

TEST_F(KeyPoolTest, InstallingAPhraseDerivesTheDefaultKeyAndClearsThePool) {
    TopUpKeyPool();
    const auto randomPool = Pool();
    const PubKey vchOldDefault = DefaultKey();
    ASSERT_FALSE(vchOldDefault.empty());
    EXPECT_EQ(Label(vchOldDefault), "Your Address");

    Install(ZERO_PHRASE);
    EXPECT_TRUE(IsSeedInstalled());
    EXPECT_TRUE(Pool().empty());
    for (const auto& entry : randomPool) {
        PubKey vch;
        EXPECT_FALSE(ReadPoolRecord(entry.first, vch)) << entry.first;
        EXPECT_TRUE(InWallet(entry.second));  // no longer handed out, still the wallet's
    }
    EXPECT_EQ(NextIndex(), 1U);
    EXPECT_EQ(HdNextRecord(), 1U);

    const PubKey vchDerivedDefault = PhraseKey(ZERO_PHRASE, 0);
    EXPECT_EQ(DefaultKey(), vchDerivedDefault);
    {
        LOCK(keyPoolLock);
        EXPECT_EQ(keyDefault.GetPubKey(), vchDerivedDefault);
    }
    EXPECT_TRUE(HasKeyRecord(vchDerivedDefault));
    EXPECT_EQ(Label(vchDerivedDefault), "Your Address");
    EXPECT_EQ(Label(vchOldDefault), "Your Address (created before the recovery phrase)");
    {
        CWalletDB walletdb("r");
        PubKey vchStoredDefault;
        ASSERT_TRUE(walletdb.ReadDefaultKey(vchStoredDefault));
        EXPECT_EQ(vchStoredDefault, vchDerivedDefault);
    }

    // The seed halves are the phrase's master key and chain code.
    std::string strError;
    SecureBytes vchSeed, vchMaster, vchChain;
    ASSERT_TRUE(MnemonicToSeed(ZERO_PHRASE, "", vchSeed, strError));
    ASSERT_TRUE(MasterKeyFromSeed(vchSeed, vchMaster, vchChain, strError));
    {
        LOCK(keyPoolLock);
        EXPECT_EQ(vchHdMasterKey, vchMaster);
        EXPECT_EQ(vchHdChainCode, vchChain);
    }

    // After a restart the default key is still the derived one.
    Reload();
    EXPECT_TRUE(IsSeedInstalled());
    EXPECT_EQ(DefaultKey(), vchDerivedDefault);
    EXPECT_EQ(NextIndex(), 1U);
}

TEST_F(KeyPoolTest, DerivedPoolAndChangeKeysFollowTheStoredCounter) {
    Install(LEGAL_PHRASE);
    TopUpKeyPool();
    ExpectPoolIndices(1, 100);
    for (const auto& [nPoolIndex, vchPubKey] : Pool()) {
        // Pool and derivation counters start together here: pool index k holds m/k'.
        ASSERT_EQ(vchPubKey, PhraseKey(LEGAL_PHRASE, static_cast<uint32_t>(nPoolIndex))) << nPoolIndex;
        ASSERT_TRUE(HasKeyRecord(vchPubKey)) << nPoolIndex;
    }
    EXPECT_EQ(NextIndex(), 101U);
    EXPECT_EQ(HdNextRecord(), 101U);

    EXPECT_EQ(GetKeyFromPool(), PhraseKey(LEGAL_PHRASE, 1));
    ExpectPoolIndices(2, 101);
    EXPECT_EQ(Pool().at(101), PhraseKey(LEGAL_PHRASE, 101));
    EXPECT_EQ(NextIndex(), 102U);

    const auto poolBefore = Pool();
    Reload();
    EXPECT_EQ(Pool(), poolBefore);
    EXPECT_EQ(NextIndex(), 102U);

    // Change keys take the next index, stored in the wallet, and never go through the pool.
    CKey keyChange;
    std::string strError;
    ASSERT_TRUE(NewChangeKey(keyChange, strError)) << strError;
    EXPECT_EQ(keyChange.GetPubKey(), PhraseKey(LEGAL_PHRASE, 102));
    EXPECT_TRUE(keyChange.HasPrivKey());
    EXPECT_TRUE(HasKeyRecord(keyChange.GetPubKey()));
    EXPECT_EQ(NextIndex(), 103U);
    EXPECT_EQ(Pool(), poolBefore);

    Reload();
    EXPECT_EQ(NextIndex(), 103U);
    EXPECT_TRUE(InWallet(PhraseKey(LEGAL_PHRASE, 102)));
    // The next pool key continues after the change key.
    GetKeyFromPool();
    EXPECT_EQ(Pool().at(102), PhraseKey(LEGAL_PHRASE, 103));

    // DeriveKeyAt lists keys without storing them or moving the counter.
    CKey keyFar;
    ASSERT_TRUE(DeriveKeyAt(5000, keyFar, strError)) << strError;
    EXPECT_EQ(keyFar.GetPubKey(), PhraseKey(LEGAL_PHRASE, 5000));
    EXPECT_FALSE(InWallet(keyFar.GetPubKey()));
    EXPECT_EQ(NextIndex(), 104U);
}

TEST_F(KeyPoolTest, AnInstalledSeedIsKept) {
    Install(ZERO_PHRASE);
    TopUpKeyPool();
    GetKeyFromPool();
    const auto pool = Pool();
    const uint32_t nNext = NextIndex();
    const PubKey vchDefault = DefaultKey();
    SecureBytes vchMaster, vchChain;
    {
        LOCK(keyPoolLock);
        vchMaster = vchHdMasterKey;
        vchChain = vchHdChainCode;
    }
    auto expectUnchanged = [&]() {
        EXPECT_EQ(Pool(), pool);
        EXPECT_EQ(NextIndex(), nNext);
        EXPECT_EQ(HdNextRecord(), nNext);
        EXPECT_EQ(DefaultKey(), vchDefault);
        LOCK(keyPoolLock);
        EXPECT_EQ(vchHdMasterKey, vchMaster);
        EXPECT_EQ(vchHdChainCode, vchChain);
    };

    // The same words again (a second restore, say) change nothing and hand out no index twice.
    std::string strError;
    EXPECT_TRUE(InstallRecoveryPhrase(std::string("  ") + ZERO_PHRASE + "\n", strError)) << strError;
    expectUnchanged();

    const struct {
        const char* pszPhrase;
        const char* pszError;
    } refused[] = {
        {LEGAL_PHRASE, "this wallet already has a different recovery phrase"},
        {"not a mnemonic at all", "mnemonic must contain 12, 15, 18, 21, or 24 words"},
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
         "mnemonic checksum failed"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.pszPhrase);
        EXPECT_FALSE(InstallRecoveryPhrase(c.pszPhrase, strError));
        EXPECT_EQ(strError, c.pszError);
        expectUnchanged();
    }
    Reload();
    expectUnchanged();

    // Replacing on purpose derives from the new phrase from index 0 again.
    ASSERT_TRUE(InstallRecoveryPhrase(LEGAL_PHRASE, strError, true)) << strError;
    EXPECT_EQ(DefaultKey(), PhraseKey(LEGAL_PHRASE, 0));
    EXPECT_EQ(NextIndex(), 1U);
    EXPECT_TRUE(Pool().empty());
    EXPECT_EQ(Label(vchDefault), "Your Address (created before the recovery phrase)");
}

TEST_F(KeyPoolTest, WithoutASeedNothingIsDerived) {
    std::string strError;
    CKey key;
    EXPECT_FALSE(DeriveKeyAt(0, key, strError));
    EXPECT_EQ(strError, "no seed");
    strError.clear();
    EXPECT_FALSE(NewChangeKey(key, strError));
    EXPECT_EQ(strError, "no seed");
    EXPECT_EQ(NextIndex(), 0U);

    // A refused phrase leaves a seedless wallet seedless and its pool in place.
    TopUpKeyPool();
    const auto pool = Pool();
    EXPECT_FALSE(InstallRecoveryPhrase("zoo zoo zoo", strError));
    EXPECT_EQ(strError, "mnemonic must contain 12, 15, 18, 21, or 24 words");
    EXPECT_FALSE(IsSeedInstalled());
    EXPECT_EQ(Pool(), pool);
}

TEST_F(KeyPoolTest, FailedDerivationFallsBackToRandomKeys) {
    Install(ZERO_PHRASE);
    // The last hardened index exists; the one after it cannot be derived, so the counter stops
    // there and every later pool key is random.
    {
        LOCK(keyPoolLock);
        nHdNextIndex = BIP32_HARDENED - 1;
    }
    orvtest::LogCapture log;
    TopUpKeyPool();
    const std::string strLog = log.Text();
    const auto pool = Pool();
    ASSERT_EQ(pool.size(), KEY_POOL_SIZE);
    EXPECT_EQ(pool.at(1), PhraseKey(ZERO_PHRASE, BIP32_HARDENED - 1));
    EXPECT_EQ(NextIndex(), BIP32_HARDENED);
    std::set<PubKey, CPubKeyLess> setKeys;  // GCC 12 misreports std::less on byte vectors
    for (const auto& entry : pool) {
        setKeys.insert(entry.second);
        EXPECT_TRUE(HasKeyRecord(entry.second));
    }
    EXPECT_EQ(setKeys.size(), KEY_POOL_SIZE);
    EXPECT_NE(strLog.find(
                  "TopUpKeyPool() : derivation at index 2147483648 failed (child index must be non-hardened; "
                  "hardening is applied here), falling back to a random key"),
              std::string::npos);

    CKey keyChange;
    std::string strError;
    EXPECT_FALSE(NewChangeKey(keyChange, strError));
    EXPECT_EQ(strError, "child index must be non-hardened; hardening is applied here");
    EXPECT_EQ(NextIndex(), BIP32_HARDENED);
}

TEST_F(KeyPoolTest, ARefusingDatabaseStopsTheTopUpButNotTheDraws) {
    TopUpKeyPool();
    const auto pool = Pool();
    wallethooks::WriteKeyRecord.Install(
        [](const PubKey&, const CPrivKey&) { return KeyRecordWrite::Failed; });

    // Each draw still gets the next pooled key; the top-up after it stores nothing.
    for (int64_t n = 1; n <= static_cast<int64_t>(KEY_POOL_SIZE); ++n) {
        ASSERT_EQ(GetKeyFromPool(), pool.at(n)) << n;
        ASSERT_EQ(Pool().size(), KEY_POOL_SIZE - n);
    }
    // Nothing pooled and nothing storable: the on-demand key cannot be kept either.
    EXPECT_THROW(GetKeyFromPool(), std::runtime_error);

    wallethooks::WriteKeyRecord.Install({});  // the wallet database itself
    EXPECT_FALSE(GetKeyFromPool().empty());
    ExpectPoolIndices(2, 101);
}

TEST_F(KeyPoolTest, ConcurrentDrawsGetDistinctStoredKeys) {
    Install(ZERO_PHRASE);
    constexpr int THREADS = 4, DRAWS = 12;
    std::vector<std::vector<PubKey>> vResults(THREADS);
    std::vector<std::thread> vThreads;
    for (int t = 0; t < THREADS; ++t) {
        vThreads.emplace_back([&vResults, t]() {
            for (int i = 0; i < DRAWS; ++i) vResults[t].push_back(GetKeyFromPool());
        });
    }
    for (auto& thread : vThreads) thread.join();

    std::set<PubKey, CPubKeyLess> setKeys;  // GCC 12 misreports std::less on byte vectors
    for (const auto& v : vResults) {
        for (const auto& vchPubKey : v) {
            ASSERT_FALSE(vchPubKey.empty());
            EXPECT_TRUE(HasKeyRecord(vchPubKey));
            setKeys.insert(vchPubKey);
        }
    }
    EXPECT_EQ(setKeys.size(), static_cast<size_t>(THREADS * DRAWS));
    // Handed out in index order: exactly m/1' .. m/48'.
    for (uint32_t i = 1; i <= THREADS * DRAWS; ++i)
        EXPECT_EQ(setKeys.count(PhraseKey(ZERO_PHRASE, i)), 1U) << i;
    ExpectPoolIndices(THREADS * DRAWS + 1, THREADS * DRAWS + 100);
    EXPECT_EQ(NextIndex(), static_cast<uint32_t>(THREADS * DRAWS + 101));
}
