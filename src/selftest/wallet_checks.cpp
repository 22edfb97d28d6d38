// The wallet groups: a fresh wallet.dat in the throw-away data directory, its key pool, and the recovery
// phrase with the audit of coins it covers.
#include <atomic>
#include <cstdint>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "consensus/address.h"
#include "consensus/script.h"
#include "consensus/transaction.h"
#include "runtime/util.h"
#include "selftest/groups.h"
#include "selftest/selftest.h"
#include "wallet/keypool.h"
#include "wallet/keystore.h"
#include "wallet/walletcmd.h"
#include "wallet/walletdb.h"

namespace {

using PubKey = std::vector<unsigned char>;

// The pool this build promises: every receiving key drawn is replaced, so 100 are always ready.
constexpr size_t POOL_KEYS = 100;
constexpr int DRAW_THREADS = 8;
// 8 threads times 32 draws make 256 keys, more than the 100 pooled at the start, so the draws can
// succeed only if the pool is refilled while they run.
constexpr int DRAWS_PER_THREAD = 32;

// The first two twelve-word phrases of the published BIP39 English test vectors: entropy all zero, and
// entropy 0x7f repeated.
constexpr const char* PHRASE_ZERO =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr const char* PHRASE_7F =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr const char* NOT_A_PHRASE = "not a mnemonic at all";

// Loads wallet.dat from the (empty) data directory: the first run makes it and its default key.
void LoadFreshWallet() {
    // The exception ends the whole group: RunGroupInThrowAwayDir reports it as one failure and the
    // remaining checks do not run.
    if (!OpenWallet()) throw std::runtime_error("LoadWallet failed");
}

// Copies the keys under the lock, so callers can compare them or read the database without holding
// it. The copy follows the map's index order, which the derived-pool check relies on.
std::vector<PubKey> PoolKeys() {
    std::vector<PubKey> vKeys;
    LOCK(keyPoolLock);
    for (const auto& [nIndex, vchPubKey] : mapPoolKeys) vKeys.push_back(vchPubKey);
    return vKeys;
}

// The "key" record of the public key exists in wallet.dat and holds a private key.
bool HasStoredPrivateKey(CWalletDB& walletdb, const PubKey& vchPubKey) {
    CPrivKey vchPrivKey;
    return walletdb.Read(std::make_pair(std::string("key"), vchPubKey), vchPrivKey) && !vchPrivKey.empty();
}

// True for an empty list, so callers check the number of keys separately. Stops at the first key
// without a stored private key.
bool AllStored(const std::vector<PubKey>& vKeys) {
    CWalletDB walletdb("r");
    for (const PubKey& vchPubKey : vKeys)
        if (!HasStoredPrivateKey(walletdb, vchPubKey)) return false;
    return true;
}

// Derives the key afresh from the installed seed, which gives the checks an expected value to hold
// against the pool and the default key. A failed derivation throws and so ends the group.
PubKey DerivedPubKey(uint32_t nIndex) {
    CKey key;
    std::string strError;
    if (!DeriveKeyAt(nIndex, key, strError))
        throw std::runtime_error(StrFormat("no key at derivation index %u: %s", nIndex, strError.c_str()));
    return key.GetPubKey();
}

// The range is half open: DerivedPubKeys(0, 5) gives the keys at indices 0 to 4, in that order.
std::vector<PubKey> DerivedPubKeys(uint32_t nFirst, uint32_t nCount) {
    std::vector<PubKey> vKeys;
    for (uint32_t i = nFirst; i < nFirst + nCount; ++i) vKeys.push_back(DerivedPubKey(i));
    return vKeys;
}

uint32_t DerivationCounter() {
    LOCK(keyPoolLock);
    return nHdNextIndex;
}

PubKey DefaultPubKey() {
    LOCK(keyPoolLock);
    return vchDefaultPubKey;
}

// Returns a copy, so a value taken before an installation can still be compared with the seed
// after it.
SecureBytes SeedMasterKey() {
    LOCK(keyPoolLock);
    return vchHdMasterKey;
}

// A payment of nValue to the key, or a coinbase paying it, held only in the in-memory wallet map; each
// spends a made-up outpoint of its own, so every one has its own hash.
void AddTestTransaction(const PubKey& vchPubKey, int64_t nValue, bool fCoinbase) {
    // Shared by both kinds of transaction and changed without a lock, so this helper must be
    // called from one thread at a time.
    static uint64_t nNextOutpoint = 1;
    CTransaction tx;
    if (fCoinbase) {
        CTxIn txin;
        txin.prevout.SetNull();
        // A coinbase has a null previous output, the same in each one, so the counter goes into
        // the input script to keep the hashes apart. With equal hashes a later transaction would
        // replace an earlier one in mapWalletTx.
        txin.scriptSig << static_cast<int64_t>(nNextOutpoint++) << static_cast<int64_t>(4);
        tx.vin.push_back(txin);
    } else {
        tx.vin.emplace_back(COutPoint(uint256(nNextOutpoint++), 0));
    }
    tx.vout.emplace_back(nValue, PayToKeyScript(vchPubKey));
    CWalletTransaction wtx(tx);
    LOCK(walletTxLock);
    mapWalletTx[wtx.GetHash()] = wtx;
}

}  // namespace

void RunWalletKeyPoolChecks(CCheckReport& report) {
    LoadFreshWallet();

    TopUpKeyPool();
    const std::vector<PubKey> vPool = PoolKeys();
    report.Check("TopUpKeyPool fills the pool", vPool.size() == POOL_KEYS);
    report.Check("every pooled public key has a stored private key", AllStored(vPool));

    // Every thread draws at the same moment, once all of them exist.
    std::vector<std::vector<PubKey>> vDrawn(DRAW_THREADS);
    {
        // Declared before the threads and used by them by reference; the join at the end of this
        // block keeps it alive until they are done.
        std::atomic<int> nReady{0};
        std::vector<std::thread> vThreads;
        for (int t = 0; t < DRAW_THREADS; ++t) {
            // The thread number is captured by value because the loop goes on changing t. Each
            // thread appends only to its own element of vDrawn, which was sized beforehand, so the
            // results need no lock.
            vThreads.emplace_back([&, t] {
                ++nReady;
                while (nReady.load() < DRAW_THREADS) std::this_thread::yield();
                for (int i = 0; i < DRAWS_PER_THREAD; ++i) {
                    // An exception leaving a thread function would terminate the process. An empty
                    // key takes the place of the failed draw instead, so the total stays 256 but
                    // the check for empty keys fails.
                    try {
                        vDrawn[t].push_back(GetKeyFromPool());
                    } catch (const std::exception&) {
                        vDrawn[t].push_back({});  // counted by the first check below
                    }
                }
            });
        }
        for (std::thread& thread : vThreads) thread.join();
    }
    std::vector<PubKey> vAll;
    for (const std::vector<PubKey>& v : vDrawn) vAll.insert(vAll.end(), v.begin(), v.end());

    bool fAllDrawn = vAll.size() == static_cast<size_t>(DRAW_THREADS * DRAWS_PER_THREAD);
    for (const PubKey& vchPubKey : vAll) fAllDrawn = fAllDrawn && !vchPubKey.empty();
    report.Check("all concurrent draws returned a key", fAllDrawn);
    // The set drops equal keys, so its size matches the list only when all 256 are distinct. Two
    // failed draws would also collide here, both being empty.
    report.Check("concurrent draws never return the same key",
                 std::set<PubKey, CPubKeyLess>(vAll.begin(), vAll.end()).size() == vAll.size());
    report.Check("each drawn key was already stored in wallet.dat", fAllDrawn && AllStored(vAll));
    report.Check("drawing leaves the key pool topped up", PoolKeys().size() == POOL_KEYS);
}

void RunWalletHdChecks(CCheckReport& report) {
    LoadFreshWallet();

    TopUpKeyPool();
    report.Check("a wallet can start with a random key pool",
                 !IsSeedInstalled() && PoolKeys().size() == POOL_KEYS);

    // Taken before the phrase replaces the default key. It is needed again below, as the key of
    // the test payments that the phrase does not cover.
    const PubKey vchPreSeedKey = DefaultPubKey();
    const std::string strPreSeedAddress = AddressFromPubKey(vchPreSeedKey);
    std::string strError;
    report.Check("a valid phrase installs a seed", InstallRecoveryPhrase(PHRASE_ZERO, strError));
    {
        // The two globals are read directly here, so the lock is taken by hand; the block releases
        // it before PoolKeys takes it again.
        LOCK(keyPoolLock);
        report.Check("the wallet reports having a seed",
                     vchHdMasterKey.size() == 32 && vchHdChainCode.size() == 32);
    }
    report.Check("installing a phrase clears the old random key pool", PoolKeys().empty());
    // Index 0 went to the default key, so the next free index is 1. This has to be checked before
    // TopUpKeyPool runs again, since filling the pool advances the counter.
    report.Check("installing a phrase reserves one derived default key", DerivationCounter() == 1);

    const PubKey vchDefault = DefaultPubKey();
    report.Check("the default receiving key is derived from the phrase", vchDefault == DerivedPubKey(0));
    {
        CWalletDB walletdb("r");
        PubKey vchStoredDefault;
        report.Check("the derived default key is stored in wallet.dat",
                     walletdb.ReadDefaultKey(vchStoredDefault) && vchStoredDefault == vchDefault &&
                         HasStoredPrivateKey(walletdb, vchDefault));
    }
    report.Check("the visible address stops being the pre-seed one",
                 AddressFromPubKey(vchDefault) != strPreSeedAddress);
    {
        CWalletDB walletdb("r");
        std::string strLabel;
        report.Check("the pre-seed address is kept, named apart from the new one",
                     walletdb.Read(std::make_pair(std::string("name"), strPreSeedAddress), strLabel) &&
                         strLabel == PRE_PHRASE_KEY_LABEL);
    }

    // Refused for the words themselves, not because the wallet already has a seed.
    const SecureBytes vchSeedBefore = SeedMasterKey();
    report.Check("an invalid phrase is refused", !InstallRecoveryPhrase(NOT_A_PHRASE, strError, true));
    report.Check("a refused phrase leaves the existing seed alone", SeedMasterKey() == vchSeedBefore);

    // Taken while the first phrase is installed, as the reference for both installations that
    // follow: the same phrase must reproduce these five keys and the other phrase must change each
    // of them.
    const std::vector<PubKey> vFirst = DerivedPubKeys(0, 5);
    const bool fAgain = InstallRecoveryPhrase(PHRASE_ZERO, strError, true);
    report.Check("the same phrase derives the same keys in the same order",
                 fAgain && DerivedPubKeys(0, 5) == vFirst);
    const bool fOther = InstallRecoveryPhrase(PHRASE_7F, strError, true);
    const std::vector<PubKey> vSecond = DerivedPubKeys(0, 5);
    // Starts from the result of the installation, so a refused second phrase fails the check too.
    bool fAllDiffer = fOther;
    for (size_t i = 0; i < vSecond.size(); ++i) fAllDiffer = fAllDiffer && vSecond[i] != vFirst[i];
    report.Check("a different phrase derives different keys", fAllDiffer);
    bool fNeighboursDiffer = true;
    // Compares each key with the one before it, four pairs for five keys; keys further apart are
    // not compared.
    for (size_t i = 1; i < vSecond.size(); ++i)
        fNeighboursDiffer = fNeighboursDiffer && vSecond[i] != vSecond[i - 1];
    report.Check("consecutive indices give distinct keys", fNeighboursDiffer);

    // Read just before the fill because it marks the first index the pool will use. From a counter
    // of 1, for example, the pool takes indices 1 to 100 and leaves the counter at 101.
    const uint32_t nCounterBefore = DerivationCounter();
    TopUpKeyPool();
    const std::vector<PubKey> vPool = PoolKeys();  // in pool order, which is derivation order
    report.Check("the derived pool fills", vPool.size() == POOL_KEYS);
    report.Check("the derivation counter advances once per pooled key",
                 DerivationCounter() == nCounterBefore + POOL_KEYS);
    report.Check("every derived pooled key is stored in wallet.dat", AllStored(vPool));
    // Deriving the same index range again must give the same list in the same order, so a random
    // key, a skipped index or a swapped pair fails the check.
    report.Check("every pooled key came from the seed, not from chance",
                 vPool == DerivedPubKeys(nCounterBefore, static_cast<uint32_t>(vPool.size())));

    report.Check("the recovery audit reports the phrase", RecoveryAudit().fPhrasePresent);
    AddTestTransaction(vchPreSeedKey, 5 * UNITS_PER_COIN, false);
    // The default key is read again, since vchDefault dates from the first phrase and another one
    // has been installed since. The 5 coins on the pre-seed key should count as held by wallet.dat
    // only, and these 7 as covered by the phrase.
    AddTestTransaction(DefaultPubKey(), 7 * UNITS_PER_COIN, false);
    AuditResult audit = RecoveryAudit();
    report.Check("the recovery audit finds wallet.dat-only balance", audit.nWalletOnlySpendable == 500000000);
    report.Check("the recovery audit finds phrase-backed balance", audit.nCoveredSpendable == 700000000);
    report.Check("the recovery audit counts legacy and phrase-backed transactions",
                 audit.nCoveredSpendableTx == 1 && audit.nWalletOnlySpendableTx == 1);
    // The two earlier payments stay in the map, so this audit sees three transactions. The reward
    // is a coinbase on the pre-seed key, and its 11 coins are looked for in the immature fields,
    // apart from the spendable sums checked above.
    AddTestTransaction(vchPreSeedKey, 11 * UNITS_PER_COIN, true);
    audit = RecoveryAudit();
    report.Check("the recovery audit finds wallet.dat-only immature mining rewards",
                 audit.nWalletOnlyImmature == 1100000000);
    report.Check("the recovery audit counts wallet.dat-only immature mining rewards",
                 audit.nWalletOnlyImmatureTx == 1);
}
