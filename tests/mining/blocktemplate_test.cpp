// Block templates on a development chain: the coinbase's exact script, a template that the chain accepts
// once solved, and the choice of pool transactions (fee threshold, the free slots below 100
// transactions, children after their parents, the block size cap).
#include "mining/blocktemplate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "consensus/difficulty.h"
#include "consensus/limits.h"
#include "consensus/randomx_pow.h"
#include "mining/noncesearch.h"
#include "runtime/serialize.h"
#include "support/chain_fixture.h"

namespace {

using orvtest::DevnetChain;

TEST(CoinbaseScriptSig, HeightAndBitsAsScriptIntegersThenTheExtraNonceAsData) {
    struct Case {
        const char* pszName;
        int nHeight;
        uint32_t nBits;
        long long nExtraNonce;
        std::vector<unsigned char> vchExpected;
    };
    const Case cases[] = {
        {"height 1 is OP_1", 1, 0x207fffff, 1, {0x51, 0x04, 0xff, 0xff, 0x7f, 0x20, 0x01, 0x01}},
        {"height 16 is OP_16", 16, 0x207fffff, 2, {0x60, 0x04, 0xff, 0xff, 0x7f, 0x20, 0x01, 0x02}},
        {"height 17 is a push", 17, 0x207fffff, 3, {0x01, 0x11, 0x04, 0xff, 0xff, 0x7f, 0x20, 0x01, 0x03}},
        {"height 0 is the empty push", 0, 0x1f0fffff, 1, {0x00, 0x04, 0xff, 0xff, 0x0f, 0x1f, 0x01, 0x01}},
        {"a high bit gets a sign byte",
         300,
         0x1d00ffff,
         0x80,
         {0x02, 0x2c, 0x01, 0x04, 0xff, 0xff, 0x00, 0x1d, 0x02, 0x80, 0x00}},
        {"the extra nonce is data even when small",
         2,
         0x207fffff,
         0,
         {0x52, 0x04, 0xff, 0xff, 0x7f, 0x20, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CScript script = CoinbaseScriptSig(c.nHeight, c.nBits, CBigNum(c.nExtraNonce));
        EXPECT_EQ(std::vector<unsigned char>(script.begin(), script.end()), c.vchExpected);
    }
}

class BlockTemplateTest : public orvtest::DevnetChainTest {
protected:
    void SetUp() override {
        DevnetChainTest::SetUp();
        key = DevnetChain::NewKey();
        // The coinbase at height 1 can be spent once the tip is 99 blocks above it.
        vMatured = chain->ExtendBy(100, key);
    }

    // Spends the height-1 coinbase into n outputs of nEach to key, confirmed in a block.
    std::vector<std::pair<CTransaction, uint32_t>> FanOut(int n, int64_t nEach) {
        const CTransaction& txCoinbase = vMatured.front().vtx[0];
        std::vector<CTxOut> vout(n, CTxOut(nEach, DevnetChain::PayTo(key)));
        const CTransaction tx = DevnetChain::SignedSpend({{txCoinbase, 0}}, key, vout);
        const int nHeight = chain->Height();
        chain->Extend(key, {tx});
        EXPECT_EQ(chain->Height(), nHeight + 1);
        std::vector<std::pair<CTransaction, uint32_t>> vCoins;
        for (int i = 0; i < n; ++i) vCoins.emplace_back(tx, i);
        return vCoins;
    }

    // A spend of coin with nOutputs outputs to key, leaving nFee to the miner.
    CTransaction Spend(const std::pair<CTransaction, uint32_t>& coin, int nOutputs, int64_t nFee) const {
        const int64_t nIn = coin.first.vout[coin.second].nValue;
        std::vector<CTxOut> vout(nOutputs, CTxOut((nIn - nFee) / nOutputs, DevnetChain::PayTo(key)));
        vout[0].nValue += (nIn - nFee) % nOutputs;
        return DevnetChain::SignedSpend({coin}, key, vout);
    }

    static void ToPool(const CTransaction& tx) {
        LOCK(csChain);
        CTxDB txdb("r");
        ASSERT_TRUE(AcceptTransaction(tx, txdb, true)) << tx.GetHash().ToHex();
    }

    static int64_t Fee(const CTransaction& tx, const std::map<uint256, CTransaction>& mapKnown) {
        int64_t nIn = 0;
        for (const CTxIn& txin : tx.vin) nIn += mapKnown.at(txin.prevout.hash).vout[txin.prevout.n].nValue;
        return nIn - tx.GetValueOut();
    }

    CBlockTemplate Template() {
        CBigNum bnExtraNonce(0);
        return CreateBlockTemplate(key.GetPubKey(), bnExtraNonce);
    }

    // Solves the template with a RandomX VM of this thread, as a miner does, and hands it to the chain.
    static bool SolveAndSubmit(CBlockTemplate& tmpl, uint256* phashBlockRet = nullptr) {
        CRandomXVM vm = RandomXCreateVM();
        if (!vm) return false;
        const uint256 hashTarget = CBigNum::FromCompactTarget(tmpl.pblock->nBits).ToUint256();
        uint256 hashPow;
        const SearchOutcome outcome = SearchNonce(
            *tmpl.pblock, hashTarget, CSearchWatch::ForTemplate(tmpl, false),
            [&vm](const unsigned char* p) { return RandomXHashWith(vm, p, BLOCK_HEADER_SIZE); }, hashPow);
        if (outcome != SearchOutcome::FOUND) return false;
        EXPECT_TRUE(HashMeetsTarget(hashPow, tmpl.pblock->nBits));
        if (phashBlockRet) *phashBlockRet = tmpl.pblock->GetHash();
        LOCK(csChain);
        return ProcessBlock(nullptr, std::move(tmpl.pblock));
    }

    CKey key;
    std::vector<CBlock> vMatured;
};

TEST_F(BlockTemplateTest, TemplateOnTheTipPaysTheKeyAndIsAcceptedOnceSolved) {
    const std::vector<std::pair<CTransaction, uint32_t>> vCoins = FanOut(4, 10 * UNITS_PER_COIN);
    const CTransaction txPaying = Spend(vCoins[0], 1, 3 * UNITS_PER_CENT);
    ToPool(txPaying);

    const CKey keyMiner = DevnetChain::NewKey();
    CBigNum bnExtraNonce(41);
    CBlockTemplate tmpl = CreateBlockTemplate(keyMiner.GetPubKey(), bnExtraNonce);
    EXPECT_EQ(bnExtraNonce, CBigNum(42));  // incremented for every template

    const CBlockIndex* pindexTip = DevnetChain::BestChainAt(chain->Height());
    const int nHeight = chain->Height() + 1;
    const CBlock& block = *tmpl.pblock;
    EXPECT_EQ(tmpl.pindexPrev, pindexTip);
    EXPECT_EQ(tmpl.nPoolUpdatesLast, nPoolUpdates.load());
    EXPECT_EQ(tmpl.nTimeFloor, pindexTip->MedianPastTime() + 1);
    EXPECT_EQ(tmpl.nFees, 3 * UNITS_PER_CENT);
    EXPECT_EQ(block.hashPrevBlock, chain->TipHash());
    EXPECT_EQ(block.nBits, GetNextWorkRequired(pindexTip));
    EXPECT_EQ(block.nNonce, 1u);
    EXPECT_GE(static_cast<int64_t>(block.nTime), tmpl.nTimeFloor);
    ASSERT_EQ(block.vtx.size(), 2u);
    EXPECT_EQ(block.vtx[1], txPaying);

    const CTransaction& txCoinbase = block.vtx[0];
    ASSERT_TRUE(txCoinbase.IsCoinbaseTx());
    EXPECT_EQ(txCoinbase.vin[0].scriptSig, CoinbaseScriptSig(nHeight, block.nBits, CBigNum(42)));
    EXPECT_EQ(txCoinbase.vin[0].nSequence, 0xFFFFFFFFu);
    ASSERT_EQ(txCoinbase.vout.size(), 1u);
    EXPECT_EQ(txCoinbase.vout[0].scriptPubKey, PayToKeyScript(keyMiner.GetPubKey()));
    EXPECT_EQ(txCoinbase.vout[0].nValue, BlockReward(nHeight, 3 * UNITS_PER_CENT));
    EXPECT_EQ(block.hashMerkleRoot, block.ComputeMerkleTree());

    uint256 hashBlock;
    ASSERT_TRUE(SolveAndSubmit(tmpl, &hashBlock));
    EXPECT_EQ(chain->Height(), nHeight);
    EXPECT_EQ(chain->TipHash(), hashBlock);
    LOCK(csMemPool);
    EXPECT_EQ(mapTransactions.count(txPaying.GetHash()), 0u);  // confirmed, so gone from the pool
}

TEST_F(BlockTemplateTest, FeesBelowTheMinimumAreLeftOutAndOnlyTheFirstHundredSlotsAreFree) {
    const std::vector<std::pair<CTransaction, uint32_t>> vCoins = FanOut(124, 30 * UNITS_PER_CENT);
    std::map<uint256, CTransaction> mapKnown = {{vCoins[0].first.GetHash(), vCoins[0].first}};

    // 120 small transactions without fee.
    std::set<uint256> setFree;
    for (int i = 0; i < 120; ++i) {
        const CTransaction tx = Spend(vCoins[i], 1, 0);
        ToPool(tx);
        setFree.insert(tx.GetHash());
    }
    // Three large ones (at least 10,000 bytes, so never free): no fee, one unit short, and exactly enough.
    const CTransaction txProbe = Spend(vCoins[120], 140, 0);
    ASSERT_GE(SerializedLength(txProbe, STREAM_NET), 10000u);
    const int64_t nBigFee = txProbe.MinimumFee(false);
    const CTransaction txBigFree = Spend(vCoins[121], 140, 0);
    const CTransaction txBigShort = Spend(vCoins[122], 140, nBigFee - 1);
    const CTransaction txBigPaid = Spend(vCoins[123], 140, nBigFee);
    for (const CTransaction* ptx : {&txBigFree, &txBigShort, &txBigPaid}) {
        ASSERT_EQ(ptx->MinimumFee(false),
                  nBigFee);  // the signatures did not move it across a 1,000-byte step
        ToPool(*ptx);
    }

    CBlockTemplate tmpl = Template();
    const CBlock& block = *tmpl.pblock;
    std::set<uint256> setIn;
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        const CTransaction& tx = block.vtx[i];
        setIn.insert(tx.GetHash());
        // When this transaction joined, the block held i transactions.
        EXPECT_GE(Fee(tx, mapKnown), tx.MinimumFee(i < 100)) << i;
    }
    EXPECT_TRUE(setIn.count(txBigPaid.GetHash()));
    EXPECT_FALSE(setIn.count(txBigFree.GetHash()));
    EXPECT_FALSE(setIn.count(txBigShort.GetHash()));
    // The free ones fill the block up to 100 transactions, wherever the paying one sorted.
    const size_t nFreeIn =
        std::count_if(setIn.begin(), setIn.end(), [&](const uint256& h) { return setFree.count(h); });
    EXPECT_EQ(nFreeIn, block.vtx.size() - 2);
    EXPECT_TRUE(block.vtx.size() == 100 || block.vtx.size() == 101) << block.vtx.size();
    EXPECT_EQ(tmpl.nFees, nBigFee);
    ASSERT_TRUE(SolveAndSubmit(tmpl));
}

TEST_F(BlockTemplateTest, ChildrenFollowTheirParentsWhicheverWayTheirHashesSort) {
    const std::vector<std::pair<CTransaction, uint32_t>> vCoins = FanOut(40, UNITS_PER_COIN);
    // Pairs of a parent and its child in the pool, until one child sorts before its parent and one after;
    // the first needs a second pass, because a pass walks the pool in hash order.
    std::vector<std::pair<CTransaction, CTransaction>> vPairs;
    size_t nChildFirstPair = 0;
    bool fChildFirst = false, fParentFirst = false;
    for (size_t i = 0; i < vCoins.size() && !(fChildFirst && fParentFirst); ++i) {
        const CTransaction txParent = Spend(vCoins[i], 1, 0);
        const CTransaction txChild = Spend({txParent, 0}, 1, 0);
        const bool fThisChildFirst = txChild.GetHash() < txParent.GetHash();
        if (fThisChildFirst ? fChildFirst : fParentFirst) continue;
        (fThisChildFirst ? fChildFirst : fParentFirst) = true;
        if (fThisChildFirst) nChildFirstPair = vPairs.size();
        ToPool(txParent);
        ToPool(txChild);
        vPairs.emplace_back(txParent, txChild);
    }
    ASSERT_TRUE(fChildFirst && fParentFirst);
    // A grandchild sorting before that child takes a third pass: parent, then child, then grandchild.
    const CTransaction& txTail = vPairs[nChildFirstPair].second;
    CTransaction txGrandchild;
    for (int64_t nFee = 0; txGrandchild.IsNull() || !(txGrandchild.GetHash() < txTail.GetHash()); ++nFee)
        txGrandchild = Spend({txTail, 0}, 1, nFee);
    ToPool(txGrandchild);

    CBlockTemplate tmpl = Template();
    const std::vector<CTransaction>& vtx = tmpl.pblock->vtx;
    auto Position = [&](const CTransaction& tx) {
        return std::find(vtx.begin(), vtx.end(), tx) - vtx.begin();
    };
    ASSERT_EQ(vtx.size(), 1 + 2 * vPairs.size() + 1);
    for (const auto& [txParent, txChild] : vPairs) EXPECT_LT(Position(txParent), Position(txChild));
    EXPECT_LT(Position(txTail), Position(txGrandchild));
    ASSERT_TRUE(SolveAndSubmit(tmpl));
}

TEST_F(BlockTemplateTest, ALargePoolIsCutAtTheBlockSizeCapSoTheSolvedBlockIsAccepted) {
    const int nCoins = 110;
    const std::vector<std::pair<CTransaction, uint32_t>> vCoins = FanOut(nCoins, 40 * UNITS_PER_CENT);
    size_t nPoolBytes = 0;
    for (int i = 0; i < nCoins; ++i) {
        // Just under 10,000 bytes each; fee enough for a large block.
        const CTransaction tx = Spend(vCoins[i], 128, 10 * UNITS_PER_CENT);
        ASSERT_LT(SerializedLength(tx, STREAM_NET), 10000u);
        nPoolBytes += SerializedLength(tx, STREAM_NET);
        ToPool(tx);
    }
    ASSERT_GT(nPoolBytes, BLOCK_SIZE_CAP);

    CBlockTemplate tmpl = Template();
    const size_t nBlockBytes = SerializedLength(*tmpl.pblock, STREAM_NET);
    EXPECT_LE(nBlockBytes, BLOCK_SIZE_CAP);
    EXPECT_GT(nBlockBytes, BLOCK_SIZE_CAP - 10000);  // full up to the last transaction that fitted
    EXPECT_LT(tmpl.pblock->vtx.size(), static_cast<size_t>(nCoins + 1));
    const int nHeight = chain->Height();
    ASSERT_TRUE(SolveAndSubmit(tmpl));
    EXPECT_EQ(chain->Height(), nHeight + 1);
}

}  // namespace
