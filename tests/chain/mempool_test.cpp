// The memory pool and reorganisation with real spends, on one chain long enough for coinbases to mature.
#include "chain/mempool.h"

#include <gtest/gtest.h>

#include <string>

#include "chain/chainstate.h"
#include "storage/blockstore.h"
#include "support/chain_fixture.h"

namespace {

using orvtest::ChainEventRecorder;
using orvtest::DevnetChain;
using orvtest::DevnetChainTest;

CBlockIndex* Entry(const uint256& hash) {
    LOCK(csChain);
    auto it = mapBlockIndex.find(hash);
    return it != mapBlockIndex.end() ? it->second.get() : nullptr;
}

bool Accept(const CTransaction& tx, bool* pfMissing = nullptr) {
    LOCK(csChain);
    CTxDB txdb("r");
    return AcceptTransaction(tx, txdb, true, pfMissing);
}

bool InPool(const CTransaction& tx) {
    LOCK(csMemPool);
    return mapTransactions.count(tx.GetHash()) != 0;
}

size_t PoolSize() {
    LOCK(csMemPool);
    return mapTransactions.size();
}

// Every pool outpoint is spent by a pool transaction that really has that input.
::testing::AssertionResult PoolConsistent() {
    LOCK(csMemPool);
    size_t nInputs = 0;
    for (const auto& [hash, tx] : mapTransactions) nInputs += tx.vin.size();
    if (nInputs != mapSpentOutpoints.size()) return ::testing::AssertionFailure() << "outpoint count differs";
    for (const auto& [outpoint, input] : mapSpentOutpoints) {
        auto it = mapTransactions.find(input.ptx->GetHash());
        if (it == mapTransactions.end() || &it->second != input.ptx)
            return ::testing::AssertionFailure() << "outpoint names a transaction outside the pool";
        if (input.n >= input.ptx->vin.size() || !(input.ptx->vin[input.n].prevout == outpoint))
            return ::testing::AssertionFailure() << "outpoint names the wrong input";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(DevnetChainTest, PoolRulesAndReorganisationWithSpends) {
    const CKey keyA = DevnetChain::NewKey();
    const CKey keyB = DevnetChain::NewKey();
    const CScript scriptA = DevnetChain::PayTo(keyA);
    const CScript scriptB = DevnetChain::PayTo(keyB);
    const std::vector<CBlock> vFunding =
        chain->ExtendBy(100, keyA);  // coinbases of 1..5 are mature at tip 104
    chain->ExtendBy(4, keyA);
    ASSERT_EQ(chain->Height(), 104);
    auto Coinbase = [&](int nHeight) { return vFunding[nHeight - 1].vtx[0]; };
    const int64_t nCoin = UNITS_PER_COIN;

    // A block spending one output twice is refused and forgotten; the tip stays.
    const CTransaction tx1 = DevnetChain::SignedSpend(Coinbase(1), 0, keyA, scriptB, 10 * nCoin);
    const CTransaction tx1Conflict = DevnetChain::SignedSpend(Coinbase(1), 0, keyA, scriptB, 9 * nCoin);
    const CBlock blockDouble = chain->BuildBlock(nullptr, keyA, {tx1, tx1Conflict});
    EXPECT_FALSE(chain->Submit(blockDouble));
    EXPECT_EQ(chain->Height(), 104);
    EXPECT_EQ(Entry(blockDouble.GetHash()), nullptr);
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());

    // The pool takes one spend of an output and refuses another.
    ChainEventRecorder recorder;
    ASSERT_TRUE(Accept(tx1));
    EXPECT_FALSE(Accept(tx1));  // already there
    EXPECT_FALSE(Accept(tx1Conflict));
    EXPECT_TRUE(InPool(tx1));
    EXPECT_FALSE(InPool(tx1Conflict));

    // Newer versions replace older ones, but only when the conflict is at the first input.
    const CTransaction txV1 = DevnetChain::SignedSpend({{Coinbase(2), 0}, {Coinbase(3), 0}}, keyA,
                                                       {CTxOut(20 * nCoin, scriptB)}, {1, 1});
    const CTransaction txV2 = DevnetChain::SignedSpend({{Coinbase(2), 0}, {Coinbase(3), 0}}, keyA,
                                                       {CTxOut(30 * nCoin, scriptB)}, {2, 1});
    const CTransaction txSecondInputConflict = DevnetChain::SignedSpend(
        {{Coinbase(4), 0}, {Coinbase(2), 0}}, keyA, {CTxOut(5 * nCoin, scriptB)}, {3, 3});
    const CTransaction txPartialOverlap = DevnetChain::SignedSpend({{Coinbase(2), 0}, {Coinbase(4), 0}}, keyA,
                                                                   {CTxOut(5 * nCoin, scriptB)}, {3, 3});
    ASSERT_TRUE(Accept(txV1));
    EXPECT_FALSE(Accept(txSecondInputConflict));
    EXPECT_FALSE(Accept(txPartialOverlap));
    ASSERT_TRUE(Accept(txV2));
    EXPECT_FALSE(InPool(txV1));
    EXPECT_TRUE(InPool(txV2));
    ASSERT_EQ(recorder.vErased.size(), 1u);
    EXPECT_EQ(recorder.vErased[0], txV1.GetHash());
    EXPECT_FALSE(Accept(txV1));  // the older version cannot come back
    EXPECT_EQ(PoolSize(), 2u);
    EXPECT_TRUE(PoolConsistent());

    // A chain of pool transactions: the child's input is found in the pool.
    const CTransaction txChild = DevnetChain::SignedSpend(tx1, 0, keyB, scriptA, 9 * nCoin);
    ASSERT_TRUE(Accept(txChild));
    bool fMissing = false;
    const CTransaction txUnknownParent = DevnetChain::SignedSpend(txChild, 0, keyA, scriptB, nCoin);
    const CTransaction txGrandChildOfNothing =
        DevnetChain::SignedSpend(txUnknownParent, 0, keyB, scriptA, nCoin);
    EXPECT_FALSE(Accept(txGrandChildOfNothing, &fMissing));
    EXPECT_TRUE(fMissing);

    // Mining the pool: block A105 confirms tx1 and txV2, A106 the child.
    const CBlock blockA105 = chain->Extend(keyA, {tx1, txV2});
    ASSERT_EQ(chain->Height(), 105);
    EXPECT_FALSE(InPool(tx1));
    EXPECT_FALSE(InPool(txV2));
    EXPECT_TRUE(InPool(txChild));
    const CBlock blockA106 = chain->Extend(keyA, {txChild});
    ASSERT_EQ(chain->Height(), 106);
    EXPECT_EQ(PoolSize(), 0u);
    EXPECT_TRUE(PoolConsistent());
    ASSERT_TRUE(DevnetChain::IndexMatchesBestChain());

    // A branch from 104 with its own dependent spends becomes one block higher: A106 and A105 are
    // disconnected (tip first: txChild spends tx1), B105..B107 connected (oldest first: txQ spends txP),
    // and the old branch's transactions return to the pool.
    CBlockIndex* pindex104 = DevnetChain::BestChainAt(104);
    const CTransaction txP = DevnetChain::SignedSpend(Coinbase(5), 0, keyA, scriptB, 40 * nCoin);
    const CTransaction txQ = DevnetChain::SignedSpend(txP, 0, keyB, scriptA, 39 * nCoin);
    const CBlock blockB105 = chain->BuildBlock(pindex104, keyB, {txP});
    ASSERT_TRUE(chain->Submit(blockB105));
    const CBlock blockB106 = chain->BuildBlock(Entry(blockB105.GetHash()), keyB, {txQ});
    ASSERT_TRUE(chain->Submit(blockB106));
    EXPECT_EQ(chain->TipHash(), blockA106.GetHash());  // equal height: nothing moves
    const CBlock blockB107 = chain->BuildBlock(Entry(blockB106.GetHash()), keyB);
    ASSERT_TRUE(chain->Submit(blockB107));
    EXPECT_EQ(chain->Height(), 107);
    EXPECT_EQ(chain->TipHash(), blockB107.GetHash());
    EXPECT_TRUE(InPool(tx1));
    EXPECT_TRUE(InPool(txV2));
    EXPECT_TRUE(InPool(txChild));
    EXPECT_FALSE(InPool(txP));
    EXPECT_TRUE(PoolConsistent());
    ASSERT_TRUE(DevnetChain::IndexMatchesBestChain());
    {
        LOCK(csChain);
        EXPECT_EQ(pindex104->pnextBest, Entry(blockB105.GetHash()));
        EXPECT_EQ(Entry(blockA105.GetHash())->pnextBest, nullptr);
    }

    // A branch whose block fails to connect is erased with every later block and every descendant, and
    // the tip stays. C105 is fine, C106 pays itself too much, C107 and C107b build on it, C108 on C107.
    const CBlock blockC105 = chain->BuildBlock(pindex104, keyA);
    ASSERT_TRUE(chain->Submit(blockC105));
    CBlock blockC106 = chain->BuildBlock(Entry(blockC105.GetHash()), keyA);
    blockC106.vtx[0].vout[0].nValue += 1;
    DevnetChain::Solve(blockC106);
    ASSERT_TRUE(chain->Submit(blockC106));  // lower than the tip: only indexed
    const CBlock blockC107 = chain->BuildBlock(Entry(blockC106.GetHash()), keyA);
    ASSERT_TRUE(chain->Submit(blockC107));  // equal height: only indexed
    const CBlock blockC107b = chain->BuildBlock(Entry(blockC106.GetHash()), keyA);
    ASSERT_TRUE(chain->Submit(blockC107b));
    const CBlock blockC108 = chain->BuildBlock(Entry(blockC107.GetHash()), keyA);
    EXPECT_FALSE(chain->Submit(blockC108));
    EXPECT_EQ(chain->TipHash(), blockB107.GetHash());
    EXPECT_NE(Entry(blockC105.GetHash()), nullptr);
    for (const CBlock* pblock : std::vector<const CBlock*>{&blockC106, &blockC107, &blockC107b, &blockC108}) {
        EXPECT_EQ(Entry(pblock->GetHash()), nullptr);
    }
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
    EXPECT_TRUE(InPool(tx1));

    // Everything above survives a restart (the pool itself is not kept).
    const std::map<uint256, CTxIndex> mapRecords = DevnetChain::ReadTxIndexRecords();
    size_t nIndexed = 0;
    {
        LOCK(csChain);
        nIndexed = mapBlockIndex.size();
    }
    ASSERT_TRUE(chain->Restart());
    EXPECT_EQ(chain->TipHash(), blockB107.GetHash());
    EXPECT_EQ(DevnetChain::ReadTxIndexRecords(), mapRecords);
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
    {
        LOCK(csChain);
        EXPECT_EQ(mapBlockIndex.size(), nIndexed);
        EXPECT_EQ(mapBlockIndex.count(blockC106.GetHash()), 0u);
        EXPECT_EQ(mapBlockIndex.count(blockC105.GetHash()), 1u);
    }
}

}  // namespace
