// Coin selection, availability, the balance and the payment fee rule over wallet transactions held
// only in memory: which coins SelectCoins picks, and which it must never pick.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "runtime/hash.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/test_support.h"
#include "support/wallet_fixture.h"
#include "wallet/keystore.h"
#include "wallet/wallet.h"
#include "wallet/walletdb.h"

namespace {

constexpr int64_t COIN = UNITS_PER_COIN;

class CoinSelectTest : public orvtest::WalletStateTest {
protected:
    void SetUp() override {
        WalletStateTest::SetUp();
        ResetChainState();
        wallethooks::WriteKeyRecord.Install(
            [](const std::vector<unsigned char>&, const CPrivKey&) { return KeyRecordWrite::Written; });
        key.MakeNewKey();
        AddKey(key);
        keyOther.MakeNewKey();
    }

    static void ClearWalletTxs() {
        LOCK(walletTxLock);
        mapWalletTx.clear();
    }

    // An unconfirmed, non-coinbase transaction paying each value to the wallet's key; stored in
    // mapWalletTx directly (no wallet.dat here). Every call spends a different outpoint.
    CWalletTransaction& AddCoin(const std::vector<int64_t>& vValues, bool fToWallet = true) {
        CTransaction tx;
        ++nOutpoint;
        tx.vin.emplace_back(COutPoint(uint256(std::vector<unsigned char>(32, 0x5a)), nOutpoint));
        for (int64_t nValue : vValues)
            tx.vout.emplace_back(nValue, PayToKeyScript((fToWallet ? key : keyOther).GetPubKey()));
        LOCK(walletTxLock);
        return mapWalletTx.insert_or_assign(tx.GetHash(), CWalletTransaction(tx)).first->second;
    }
    CWalletTransaction& AddCoin(int64_t nValue) { return AddCoin(std::vector<int64_t>{nValue}); }

    // The credits of the chosen transactions, smallest first; empty when selection failed.
    static std::vector<int64_t> Select(int64_t nTarget, bool* pfOk = nullptr) {
        LOCK(csChain);
        LOCK(walletTxLock);
        std::vector<CWalletTransaction*> vSelected;
        const bool fOk = SelectCoins(nTarget, vSelected);
        if (pfOk) *pfOk = fOk;
        std::vector<int64_t> vValues;
        for (const CWalletTransaction* pwtx : vSelected) vValues.push_back(WalletCredit(*pwtx));
        std::sort(vValues.begin(), vValues.end());
        return vValues;
    }

    CKey key;
    CKey keyOther;
    uint32_t nOutpoint = 0;
};

struct SelectionCase {
    const char* name;
    std::vector<int64_t> vCoins;     // whole coins
    int64_t nTarget;                 // whole coins
    std::vector<int64_t> vExpected;  // whole coins, smallest first; empty: selection fails
};

TEST_F(CoinSelectTest, ChoosesAsTheRulesSay) {
    const SelectionCase cases[] = {
        // A coin equal to the target goes alone, though 1 + 3 would also make 4.
        {"exact coin alone", {1, 3, 4}, 4, {4}},
        {"exact coin beside larger", {5, 4, 9}, 4, {4}},
        // 1 + 2 = 3 cannot reach 4: the single larger coin.
        {"smaller ones too few", {1, 2, 5}, 4, {5}},
        // 2 + 2 is exactly 4; 5 is not <= 4, so the pair.
        {"exact pair beats larger", {2, 2, 5}, 4, {2, 2}},
        {"only larger", {3, 7}, 4, {7}},
        // The search must find 3 + 2 among 4, 3, 2; 10 is larger than that total.
        {"subset found by search", {4, 3, 2, 10}, 5, {2, 3}},
        // The best subset of the smaller coins is 4 + 4 = 8; the larger 6 is no more than that.
        {"larger no more than best subset", {4, 4, 6}, 5, {6}},
        // Of two larger coins the smaller one.
        {"smallest larger", {9, 6, 8}, 5, {6}},
        {"all smaller together", {1, 1, 1}, 3, {1, 1, 1}},
        {"not enough", {1, 2}, 4, {}},
        {"empty wallet", {}, 1, {}},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearWalletTxs();
        for (int64_t n : c.vCoins) AddCoin(n * COIN);
        bool fOk = false;
        const std::vector<int64_t> vChosen = Select(c.nTarget * COIN, &fOk);
        std::vector<int64_t> vExpected;
        for (int64_t n : c.vExpected) vExpected.push_back(n * COIN);
        EXPECT_EQ(fOk, !vExpected.empty());
        EXPECT_EQ(vChosen, vExpected);
    }
}

TEST_F(CoinSelectTest, SubsetSearchReachesTheTargetWithTheLeastExcess) {
    // 30 coins of 3 and one of 4: a target of 10 is met exactly only by 4 + 3 + 3, which random
    // inclusion alone rarely hits; the search must still never do worse than 3 + 3 + 3 + 3 = 12.
    for (int i = 0; i < 30; ++i) AddCoin(3 * COIN);
    AddCoin(4 * COIN);
    const std::vector<int64_t> vChosen = Select(10 * COIN);
    int64_t nTotal = 0;
    for (int64_t n : vChosen) nTotal += n;
    EXPECT_GE(nTotal, 10 * COIN);
    EXPECT_LE(nTotal, 12 * COIN);
}

TEST_F(CoinSelectTest, ZeroOrNegativeTargetSelectsNothing) {
    AddCoin(2 * COIN);
    bool fOk = true;
    EXPECT_TRUE(Select(0, &fOk).empty());
    EXPECT_FALSE(fOk);
    EXPECT_TRUE(Select(-COIN, &fOk).empty());
    EXPECT_FALSE(fOk);
}

TEST_F(CoinSelectTest, CreditCountsOnlyWalletOutputsOfEachTransaction) {
    CTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(std::vector<unsigned char>(32, 1)), 0));
    tx.vout.emplace_back(2 * COIN, PayToKeyScript(key.GetPubKey()));
    tx.vout.emplace_back(5 * COIN, PayToKeyScript(keyOther.GetPubKey()));
    tx.vout.emplace_back(1 * COIN, PayToKeyHashScript(Hash160(key.GetPubKey())));
    EXPECT_EQ(WalletCredit(tx), 3 * COIN);
    {
        LOCK(walletTxLock);
        mapWalletTx.emplace(tx.GetHash(), CWalletTransaction(tx));
    }
    // Only the wallet's 3 coins count, and a transaction paying the wallet nothing is no coin.
    AddCoin({4 * COIN}, false);
    EXPECT_EQ(WalletBalance(), 3 * COIN);
    EXPECT_EQ(Select(3 * COIN), std::vector<int64_t>{3 * COIN});
    EXPECT_TRUE(Select(4 * COIN).empty());
}

TEST_F(CoinSelectTest, SpentAndNonFinalTransactionsAreNotCoins) {
    AddCoin(1 * COIN).fSpentFlag = true;
    CWalletTransaction& wtxLocked = AddCoin(2 * COIN);
    {
        LOCK(walletTxLock);
        // A lock time at a height not yet reached, with a non-final input.
        wtxLocked.nLockTime = 1000;
        wtxLocked.vin[0].nSequence = 0;
    }
    AddCoin(4 * COIN);
    EXPECT_EQ(WalletBalance(), 4 * COIN);
    EXPECT_EQ(Select(1 * COIN), std::vector<int64_t>{4 * COIN});
    EXPECT_EQ(Select(2 * COIN), std::vector<int64_t>{4 * COIN});
    EXPECT_TRUE(Select(5 * COIN).empty());
}

TEST_F(CoinSelectTest, UnconfirmedCoinbaseIsImmature) {
    CTransaction tx;
    tx.vin.emplace_back(COutPoint(), CScript() << int64_t{7} << int64_t{7});
    tx.vout.emplace_back(50 * COIN, PayToKeyScript(key.GetPubKey()));
    CWalletTransaction wtx(tx);
    LOCK(csChain);
    EXPECT_EQ(ConfirmationDepth(wtx), 0);
    EXPECT_EQ(BlocksToMaturity(wtx), WALLET_COINBASE_MATURITY);
    EXPECT_FALSE(IsAvailable(wtx));
    {
        LOCK(walletTxLock);
        mapWalletTx.emplace(tx.GetHash(), wtx);
    }
    EXPECT_EQ(WalletBalance(), 0);
    EXPECT_TRUE(Select(50 * COIN).empty());
}

TEST_F(CoinSelectTest, PaymentFeeIsOneCentPerStartedThousandBytesFromTenThousand) {
    const struct {
        size_t nBytes;
        int64_t nFee;
    } cases[] = {
        {0, 0},
        {1000, 0},
        {9999, 0},
        {10000, 11 * UNITS_PER_CENT},
        {10999, 11 * UNITS_PER_CENT},
        {11000, 12 * UNITS_PER_CENT},
        {11500, 12 * UNITS_PER_CENT},
        {100000, 101 * UNITS_PER_CENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nBytes);
        EXPECT_EQ(PaymentMinimumFee(c.nBytes), c.nFee);
    }
}

}  // namespace
