// Wallet transactions on a development chain: coinbases reaching the wallet through the chain's seams
// (also while a test records the chain's calls) and maturing, payments with their change, fee and undo,
// the chain scan for imported keys, the spent-flag repair, rebroadcast throttling and the re-offer to the
// memory pool.
#include "wallet/wallet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "runtime/hash.h"
#include "runtime/hex.h"
#include "runtime/util.h"
#include "storage/txdb.h"
#include "support/chain_fixture.h"
#include "support/hex.h"
#include "support/wallet_fixture.h"
#include "wallet/keypool.h"
#include "wallet/keystore.h"
#include "wallet/walletdb.h"

namespace {

using orvtest::ToHex;

using orvtest::DevnetChain;

constexpr int64_t COIN = UNITS_PER_COIN;

// Every record of wallet.dat, key and value in hex.
std::map<std::string, std::string> DumpWalletDat() {
    std::map<std::string, std::string> records;
    CWalletDB walletdb("r");
    auto cursor = walletdb.GetCursor();
    EXPECT_TRUE(cursor);
    if (!cursor) return records;
    for (;;) {
        CDataStream ssKey(DB_STREAM_TYPE), ssValue(DB_STREAM_TYPE);
        if (walletdb.ReadAtCursor(*cursor, ssKey, ssValue) != 0) break;
        records[ToHex(ssKey)] = ToHex(ssValue);
    }
    return records;
}

bool ReadTxRecord(const uint256& hash, CWalletTransaction& wtx) {
    CWalletDB walletdb("r");
    return walletdb.Read(std::make_pair(std::string("tx"), hash), wtx);
}

class WalletChainTest : public orvtest::WalletChainTest {
protected:
    static CWalletTransaction WalletEntry(const uint256& hash) {
        LOCK(walletTxLock);
        const auto it = mapWalletTx.find(hash);
        EXPECT_NE(it, mapWalletTx.end());
        return it == mapWalletTx.end() ? CWalletTransaction() : it->second;
    }
    static int Depth(const uint256& hash) {
        LOCK(csChain);
        LOCK(walletTxLock);
        return ConfirmationDepth(mapWalletTx.at(hash));
    }
    static bool InMemPool(const uint256& hash) {
        LOCK(csMemPool);
        return mapTransactions.count(hash) != 0;
    }

    // An unconfirmed transaction paying the values to keyMine from an outpoint nobody knows.
    CTransaction LooseCoin(const std::vector<int64_t>& vValues, unsigned char chSeed) {
        CTransaction tx;
        tx.vin.emplace_back(COutPoint(uint256(std::vector<unsigned char>(32, chSeed)), 0));
        for (int64_t nValue : vValues) tx.vout.emplace_back(nValue, DevnetChain::PayTo(keyMine));
        return tx;
    }
};

TEST_F(WalletChainTest, ARecorderOfTheChainsCallsPassesThemOnToTheWallet) {
    {
        orvtest::ChainEventRecorder recorder;
        const CBlock block = chain->Extend(keyMine);
        const uint256 hashCoinbase = block.vtx[0].GetHash();
        // Both see the offer of the coinbase: the recorder, and the wallet it passes the call on to.
        EXPECT_EQ(recorder.vWalletOffers,
                  (std::vector<std::pair<uint256, uint256>>{{hashCoinbase, block.GetHash()}}));
        EXPECT_EQ(recorder.nRelays, 1);
        ASSERT_TRUE(InWallet(hashCoinbase));
        EXPECT_EQ(WalletEntry(hashCoinbase).hashContainingBlock, block.GetHash());
    }
    // Once the recorder has gone the wallet alone is joined to the chain, as before it came.
    const CBlock block = chain->Extend(keyMine);
    EXPECT_TRUE(InWallet(block.vtx[0].GetHash()));
}

TEST_F(WalletChainTest, CoinbaseMaturesAtDepth120AndPaysWithChangeToItsOwnKey) {
    const CBlock block = chain->Extend(keyMine);
    const CTransaction& txCoinbase = block.vtx[0];
    const uint256 hashCoinbase = txCoinbase.GetHash();
    const int64_t nReward = txCoinbase.vout[0].nValue;

    // The chain offered the coinbase to the wallet with its block position, and it was stored.
    ASSERT_TRUE(InWallet(hashCoinbase));
    EXPECT_EQ(WalletEntry(hashCoinbase).hashContainingBlock, block.GetHash());
    EXPECT_EQ(Depth(hashCoinbase), 1);
    CWalletTransaction wtxStored;
    ASSERT_TRUE(ReadTxRecord(hashCoinbase, wtxStored));
    EXPECT_EQ(wtxStored.hashContainingBlock, block.GetHash());

    chain->ExtendBy(WALLET_COINBASE_MATURITY - 2, keyOther);
    EXPECT_EQ(Depth(hashCoinbase), WALLET_COINBASE_MATURITY - 1);
    {
        LOCK(csChain);
        LOCK(walletTxLock);
        EXPECT_EQ(BlocksToMaturity(mapWalletTx.at(hashCoinbase)), 1);
        std::vector<CWalletTransaction*> vSelected;
        EXPECT_FALSE(SelectCoins(COIN, vSelected));
    }
    EXPECT_EQ(WalletBalance(), 0);

    chain->Extend(keyOther);
    EXPECT_EQ(Depth(hashCoinbase), WALLET_COINBASE_MATURITY);
    EXPECT_EQ(WalletBalance(), nReward);
    {
        LOCK(csChain);
        LOCK(walletTxLock);
        EXPECT_EQ(BlocksToMaturity(mapWalletTx.at(hashCoinbase)), 0);
        std::vector<CWalletTransaction*> vSelected;
        ASSERT_TRUE(SelectCoins(COIN, vSelected));
        ASSERT_EQ(vSelected.size(), 1u);
        EXPECT_EQ(vSelected[0]->GetHash(), hashCoinbase);

        // A merkle path that does not lead to the block's root proves nothing.
        CWalletTransaction wtxForged = mapWalletTx.at(hashCoinbase);
        wtxForged.fMerkleChecked = false;
        wtxForged.vMerklePath.push_back(hashCoinbase);
        EXPECT_EQ(ConfirmationDepth(wtxForged), 0);
        // Nor does a block that is not in the index.
        CWalletTransaction wtxElsewhere = mapWalletTx.at(hashCoinbase);
        wtxElsewhere.hashContainingBlock = Hash256(std::string_view("no such block"));
        EXPECT_EQ(ConfirmationDepth(wtxElsewhere), 0);
    }

    // Pay 10 coins to another key's address; the change returns to the spent coin's own key.
    CWalletTransaction wtx;
    wtx.mapNotes["comment"] = "kept";
    const CScript scriptPayee = PayToKeyHashScript(Hash160(keyOther.GetPubKey()));
    std::vector<uint256> vRelayed;
    wallethooks::RelayTransaction.Install(
        [&vRelayed](const CTransaction& tx) { vRelayed.push_back(tx.GetHash()); });
    ASSERT_TRUE(SendMoney(scriptPayee, 10 * COIN, wtx));
    const uint256 hashPayment = wtx.GetHash();
    // Accepted and relayed; its supporting coinbase is never relayed on its own.
    EXPECT_EQ(vRelayed, std::vector<uint256>{hashPayment});
    ASSERT_EQ(wtx.vout.size(), 2u);
    EXPECT_EQ(wtx.vout[0], CTxOut(10 * COIN, scriptPayee));
    EXPECT_EQ(wtx.vout[1], CTxOut(nReward - 10 * COIN, DevnetChain::PayTo(keyMine)));
    ASSERT_EQ(wtx.vin.size(), 1u);
    EXPECT_EQ(wtx.vin[0].prevout, COutPoint(hashCoinbase, 0));
    EXPECT_EQ(wtx.fReceivedAtTxTime, 1u);
    EXPECT_TRUE(InMemPool(hashPayment));

    // Stored with its notes and supporting coinbase; the coin is marked spent in memory and on disk.
    ASSERT_TRUE(ReadTxRecord(hashPayment, wtxStored));
    EXPECT_EQ(wtxStored.mapNotes.at("comment"), "kept");
    ASSERT_EQ(wtxStored.vSupportingTx.size(), 1u);
    EXPECT_EQ(wtxStored.vSupportingTx[0].GetHash(), hashCoinbase);
    EXPECT_TRUE(WalletEntry(hashCoinbase).fSpentFlag);
    ASSERT_TRUE(ReadTxRecord(hashCoinbase, wtxStored));
    EXPECT_TRUE(wtxStored.fSpentFlag);
    // The unconfirmed change is spendable at once.
    EXPECT_EQ(WalletBalance(), nReward - 10 * COIN);

    // Mined: the wallet's record learns its block.
    const CBlock blockPayment = chain->Extend(keyOther, {wtx});
    EXPECT_EQ(WalletEntry(hashPayment).hashContainingBlock, blockPayment.GetHash());
    EXPECT_EQ(Depth(hashPayment), 1);
    EXPECT_FALSE(InMemPool(hashPayment));

    // A wallet restored from a backup taken before the payment knows the payment's change (the
    // chain scan finds it) but still thinks the coinbase unspent; the start-up repair corrects that.
    {
        LOCK(walletTxLock);
        CWalletTransaction& wtxCoinbase = mapWalletTx.at(hashCoinbase);
        wtxCoinbase.fSpentFlag = false;
        ASSERT_TRUE(WriteWalletTx(wtxCoinbase));
    }
    EXPECT_EQ(WalletBalance(), nReward + nReward - 10 * COIN);
    EXPECT_EQ(RescanSpentFlags(), 1);
    EXPECT_TRUE(WalletEntry(hashCoinbase).fSpentFlag);
    ASSERT_TRUE(ReadTxRecord(hashCoinbase, wtxStored));
    EXPECT_TRUE(wtxStored.fSpentFlag);
    EXPECT_EQ(WalletBalance(), nReward - 10 * COIN);
    // Nothing left to repair; the unspent change stays unspent.
    EXPECT_EQ(RescanSpentFlags(), 0);
    EXPECT_FALSE(WalletEntry(hashPayment).fSpentFlag);
}

TEST_F(WalletChainTest, PaymentRefusedByTheMemoryPoolIsFullyUndone) {
    // Two coins whose own inputs no node knows: the memory pool refuses anything spending them.
    const CTransaction txCoin1 = LooseCoin({4 * COIN}, 11);
    const CTransaction txCoin2 = LooseCoin({3 * COIN}, 12);
    ASSERT_TRUE(AddToWallet(CWalletTransaction(txCoin1)));
    ASSERT_TRUE(AddToWallet(CWalletTransaction(txCoin2)));
    const std::map<std::string, std::string> mapBefore = DumpWalletDat();
    ASSERT_EQ(WalletBalance(), 7 * COIN);

    CWalletTransaction wtx;
    EXPECT_FALSE(SendMoney(DevnetChain::PayTo(keyOther), 6 * COIN, wtx));
    // It was built from both coins, then taken back completely: no record, no spent flag, the same file.
    EXPECT_EQ(wtx.vin.size(), 2u);
    EXPECT_FALSE(InWallet(wtx.GetHash()));
    EXPECT_FALSE(InMemPool(wtx.GetHash()));
    EXPECT_FALSE(WalletEntry(txCoin1.GetHash()).fSpentFlag);
    EXPECT_FALSE(WalletEntry(txCoin2.GetHash()).fSpentFlag);
    {
        LOCK(walletTxLock);
        EXPECT_EQ(mapWalletTx.size(), 2u);
    }
    EXPECT_EQ(WalletBalance(), 7 * COIN);
    EXPECT_EQ(DumpWalletDat(), mapBefore);
}

TEST_F(WalletChainTest, SpendThatCannotBeStoredLeavesTheWalletAsItWas) {
    const CTransaction txCoin = LooseCoin({4 * COIN}, 14);
    ASSERT_TRUE(AddToWallet(CWalletTransaction(txCoin)));
    CWalletTransaction wtxSpend(LooseCoin({COIN}, 15));
    wtxSpend.vin[0].prevout = COutPoint(txCoin.GetHash(), 0);

    // wallet.dat is gone: CommitSpend cannot write, so memory is put back too.
    ASSERT_EQ(std::remove(chain->File("wallet.dat").c_str()), 0);
    EXPECT_FALSE(CommitSpend(wtxSpend));
    EXPECT_FALSE(InWallet(wtxSpend.GetHash()));
    EXPECT_FALSE(WalletEntry(txCoin.GetHash()).fSpentFlag);
    EXPECT_EQ(WalletBalance(), 4 * COIN);
    // And SendMoney refuses to go on with a payment it could not record.
    CWalletTransaction wtx;
    EXPECT_FALSE(SendMoney(DevnetChain::PayTo(keyOther), COIN, wtx));
    EXPECT_FALSE(InWallet(wtx.GetHash()));
    EXPECT_FALSE(InMemPool(wtx.GetHash()));
    EXPECT_EQ(WalletBalance(), 4 * COIN);
}

TEST_F(WalletChainTest, ChangeGoesToAFreshDerivedKeyWhenAPhraseIsInstalled) {
    std::string strError;
    ASSERT_TRUE(InstallRecoveryPhrase(
        "legal winner thank year wave sausage worth useful legal winner thank yellow", strError))
        << strError;
    ASSERT_TRUE(AddToWallet(CWalletTransaction(LooseCoin({10 * COIN}, 13))));
    uint32_t nNextBefore = 0;
    {
        LOCK(keyPoolLock);
        nNextBefore = nHdNextIndex;
    }

    // Each payment with change takes the next derivation index, once, and keeps the key.
    for (uint32_t nPayment = 0; nPayment < 2; ++nPayment) {
        SCOPED_TRACE(nPayment);
        CKey keyExpected;
        ASSERT_TRUE(DeriveKeyAt(nNextBefore + nPayment, keyExpected, strError)) << strError;
        CWalletTransaction wtx;
        int64_t nFeeRequired = 0;
        ASSERT_TRUE(CreateTransaction(DevnetChain::PayTo(keyOther), 3 * COIN, wtx, nFeeRequired));
        ASSERT_EQ(wtx.vout.size(), 2u);
        EXPECT_EQ(wtx.vout[1], CTxOut(7 * COIN, DevnetChain::PayTo(keyExpected)));
        LOCK(keyPoolLock);
        EXPECT_EQ(nHdNextIndex, nNextBefore + nPayment + 1);
        LOCK(keyMapsLock);
        EXPECT_EQ(mapWalletKeys.count(keyExpected.GetPubKey()), 1u);
    }

    // A payment of the whole coin has no change and takes no index.
    CWalletTransaction wtx;
    int64_t nFeeRequired = 0;
    ASSERT_TRUE(CreateTransaction(DevnetChain::PayTo(keyOther), 10 * COIN, wtx, nFeeRequired));
    EXPECT_EQ(wtx.vout.size(), 1u);
    LOCK(keyPoolLock);
    EXPECT_EQ(nHdNextIndex, nNextBefore + 2);
}

TEST_F(WalletChainTest, LargePaymentIsRebuiltWithTheFeeItsSizeRequires) {
    // A small payment pays nothing.
    const CTransaction txSmall = LooseCoin({2 * COIN}, 1);
    ASSERT_TRUE(AddToWallet(CWalletTransaction(txSmall)));
    CWalletTransaction wtx;
    int64_t nFeeRequired = -1;
    ASSERT_TRUE(CreateTransaction(DevnetChain::PayTo(keyOther), COIN, wtx, nFeeRequired));
    EXPECT_EQ(nFeeRequired, 0);
    EXPECT_LT(SerializedLength(static_cast<const CTransaction&>(wtx), STREAM_NET), 1000u);
    EXPECT_EQ(wtx.GetValueOut(), 2 * COIN);
    ASSERT_TRUE(EraseWalletTx(txSmall.GetHash()));

    // 100 wallet outputs in one transaction: spending it takes 100 inputs, well over 10,000 bytes.
    const CTransaction txWide = LooseCoin(std::vector<int64_t>(100, COIN), 2);
    ASSERT_TRUE(AddToWallet(CWalletTransaction(txWide)));
    CWalletTransaction wtxLarge;
    ASSERT_TRUE(CreateTransaction(DevnetChain::PayTo(keyOther), 50 * COIN, wtxLarge, nFeeRequired));
    const size_t nBytes = SerializedLength(static_cast<const CTransaction&>(wtxLarge), STREAM_NET);
    EXPECT_GE(nBytes, PAYMENT_FEE_FREE_SIZE);
    EXPECT_EQ(wtxLarge.vin.size(), 100u);
    EXPECT_EQ(nFeeRequired, PaymentMinimumFee(nBytes));
    EXPECT_GT(nFeeRequired, 0);
    ASSERT_EQ(wtxLarge.vout.size(), 2u);
    EXPECT_EQ(wtxLarge.vout[0].nValue, 50 * COIN);
    EXPECT_EQ(wtxLarge.vout[1].nValue, 50 * COIN - nFeeRequired);
    EXPECT_EQ(100 * COIN - wtxLarge.GetValueOut(), nFeeRequired);
    // Every input carries a signature.
    for (const CTxIn& txin : wtxLarge.vin) EXPECT_FALSE(txin.scriptSig.empty());
}

TEST_F(WalletChainTest, UnaffordablePaymentFailsWithoutTouchingTheWallet) {
    ASSERT_TRUE(AddToWallet(CWalletTransaction(LooseCoin({2 * COIN}, 3))));
    const std::map<std::string, std::string> mapBefore = DumpWalletDat();
    CWalletTransaction wtx;
    EXPECT_FALSE(SendMoney(DevnetChain::PayTo(keyOther), 3 * COIN, wtx));
    EXPECT_FALSE(SendMoney(DevnetChain::PayTo(keyOther), -COIN, wtx));
    EXPECT_EQ(DumpWalletDat(), mapBefore);
    EXPECT_EQ(WalletBalance(), 2 * COIN);
}

TEST_F(WalletChainTest, ScanFindsTheCoinsOfAnImportedKey) {
    std::string strError;
    EXPECT_FALSE(CheckScanPreconditions(strError));
    EXPECT_EQ(
        strError.rfind("The local chain is only at height 0. A wallet scan would inspect only the genesis "
                       "block",
                       0),
        0u);

    const CKey keyImported = DevnetChain::NewKey();
    const CBlock block1 = chain->Extend(keyImported);
    chain->Extend(keyOther);
    const CBlock block3 = chain->Extend(keyImported);
    {
        LOCK(walletTxLock);
        EXPECT_EQ(mapWalletTx.size(), 0u);
    }
    ASSERT_TRUE(CheckScanPreconditions(strError)) << strError;

    ASSERT_TRUE(AddKey(keyImported));
    const CBlockIndex* pindexStart = nullptr;
    {
        LOCK(csChain);
        pindexStart = pindexGenesis;
    }
    EXPECT_EQ(ScanForWalletTransactions(pindexStart), 2);
    EXPECT_EQ(Depth(block1.vtx[0].GetHash()), 3);
    EXPECT_EQ(Depth(block3.vtx[0].GetHash()), 1);
    CWalletTransaction wtxStored;
    ASSERT_TRUE(ReadTxRecord(block1.vtx[0].GetHash(), wtxStored));
    EXPECT_EQ(wtxStored.hashContainingBlock, block1.GetHash());
    // A second scan finds the same two and changes nothing.
    EXPECT_EQ(ScanForWalletTransactions(pindexStart), 2);
    {
        LOCK(walletTxLock);
        EXPECT_EQ(mapWalletTx.size(), 2u);
    }

    ResetChainState();
    EXPECT_FALSE(CheckScanPreconditions(strError));
    EXPECT_EQ(strError,
              "The block index is not loaded, so the wallet scan cannot prove whether imported or restored "
              "keys own "
              "coins.");
}

TEST_F(WalletChainTest, RelayIsThrottledAndSkipsConfirmedTransactions) {
    std::vector<uint256> vRelayed;
    wallethooks::RelayTransaction.Install(
        [&vRelayed](const CTransaction& tx) { vRelayed.push_back(tx.GetHash()); });

    const CTransaction txConfirmed = chain->Extend(keyMine).vtx[0];
    const CTransaction txParent = LooseCoin({4 * COIN}, 5);
    const CTransaction txOlder = LooseCoin({COIN}, 6);
    CWalletTransaction wtxNewer(LooseCoin({2 * COIN}, 7));
    wtxNewer.vSupportingTx.emplace_back(txParent);
    wtxNewer.vSupportingTx.emplace_back(txConfirmed);
    ASSERT_TRUE(AddToWallet(wtxNewer));
    ASSERT_TRUE(AddToWallet(CWalletTransaction(txOlder)));
    {
        LOCK(walletTxLock);
        mapWalletTx.at(wtxNewer.GetHash()).nReceivedTime = 2000;
        mapWalletTx.at(txOlder.GetHash()).nReceivedTime = 1000;
        mapWalletTx.at(txConfirmed.GetHash()).nReceivedTime = 500;
    }
    // Oldest first; a supporting transaction before the one it supports; nothing already in a block.
    const std::vector<uint256> vExpected = {txOlder.GetHash(), txParent.GetHash(), wtxNewer.GetHash()};

    const int64_t nStart = NowSeconds() + 1000000;
    const struct {
        int64_t nOffset;
        bool fRelays;
    } steps[] = {{0, true},
                 {0, false},
                 {WALLET_RELAY_INTERVAL - 1, false},
                 {WALLET_RELAY_INTERVAL, true},
                 {2 * WALLET_RELAY_INTERVAL - 1, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.nOffset);
        SetMockTime(nStart + step.nOffset);
        vRelayed.clear();
        {
            LOCK(csChain);
            RelayWalletTransactions();
        }
        EXPECT_EQ(vRelayed, step.fRelays ? vExpected : std::vector<uint256>{});
    }

    // A new tip makes the chain ask the wallet to relay.
    SetMockTime(nStart + 3 * WALLET_RELAY_INTERVAL);
    vRelayed.clear();
    chain->Extend(keyOther);
    EXPECT_EQ(vRelayed, vExpected);
}

TEST_F(WalletChainTest, RecordsAreWrittenOnlyWhenSomethingChanged) {
    const CTransaction tx = LooseCoin({COIN}, 8);
    const uint256 hash = tx.GetHash();
    ASSERT_TRUE(AddToWalletIfRelevant(tx, nullptr));
    CWalletTransaction wtxStored;
    ASSERT_TRUE(ReadTxRecord(hash, wtxStored));
    const uint32_t nReceived = WalletEntry(hash).nReceivedTime;
    EXPECT_NE(nReceived, 0u);

    // Seen again with nothing new: no write (the record removed behind the wallet's back stays away).
    {
        CWalletDB walletdb("r+");
        ASSERT_TRUE(walletdb.EraseTx(hash));
    }
    EXPECT_TRUE(AddToWalletIfRelevant(tx, nullptr));
    EXPECT_FALSE(ReadTxRecord(hash, wtxStored));

    // Seen with a block hash: updated and written, the first receive time kept.
    CWalletTransaction wtxInBlock(tx);
    wtxInBlock.hashContainingBlock = Hash256(std::string_view("a block"));
    wtxInBlock.nTxIndexInBlock = 1;
    wtxInBlock.vMerklePath = {Hash256(std::string_view("sibling"))};
    EXPECT_TRUE(AddToWallet(wtxInBlock));
    ASSERT_TRUE(ReadTxRecord(hash, wtxStored));
    EXPECT_EQ(wtxStored.hashContainingBlock, wtxInBlock.hashContainingBlock);
    EXPECT_EQ(wtxStored.nTxIndexInBlock, 1);
    EXPECT_EQ(wtxStored.vMerklePath, wtxInBlock.vMerklePath);
    EXPECT_EQ(wtxStored.nReceivedTime, nReceived);

    // A transaction that neither pays the wallet nor is known to it is not recorded.
    CTransaction txForeign = tx;
    txForeign.vout[0].scriptPubKey = DevnetChain::PayTo(keyOther);
    EXPECT_TRUE(AddToWalletIfRelevant(txForeign, nullptr));
    EXPECT_FALSE(InWallet(txForeign.GetHash()));

    // Erasing forgets the entry and its record.
    EXPECT_TRUE(EraseWalletTx(hash));
    EXPECT_FALSE(InWallet(hash));
    EXPECT_FALSE(ReadTxRecord(hash, wtxStored));
}

TEST_F(WalletChainTest, ReacceptOffersUnconfirmedTransactionsToTheMemoryPool) {
    const CTransaction txCoinbase = chain->Extend(keyMine).vtx[0];
    const CTransaction txParent = LooseCoin({3 * COIN}, 9);
    CWalletTransaction wtxChild(LooseCoin({COIN}, 10));
    wtxChild.vin[0].prevout = COutPoint(txParent.GetHash(), 0);
    wtxChild.vSupportingTx.emplace_back(txParent);
    ASSERT_TRUE(AddToWallet(wtxChild));

    ReacceptWalletTxs();
    EXPECT_TRUE(InMemPool(wtxChild.GetHash()));
    EXPECT_TRUE(InMemPool(txParent.GetHash()));
    EXPECT_FALSE(InMemPool(txCoinbase.GetHash()));
}

}  // namespace
