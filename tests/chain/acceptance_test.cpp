// Block intake on short development chains: orphans, the timestamp and difficulty rules, duplicates,
// side branches and reorganisation, and what the chain tells the layers above it through its seams.
#include "chain/acceptance.h"

#include <gtest/gtest.h>

#include <string>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "chain/orphans.h"
#include "consensus/difficulty.h"
#include "consensus/randomx_pow.h"
#include "storage/blockstore.h"
#include "support/chain_fixture.h"
#include "support/log_capture.h"

namespace {

using orvtest::ChainEventRecorder;
using orvtest::DevnetChain;
using orvtest::DevnetChainTest;

bool SubmitCapturing(DevnetChain& chain, const CBlock& block, std::string& strLog, CPeer* pPeer = nullptr) {
    orvtest::LogCapture log;
    const bool fAccepted = chain.Submit(block, pPeer);
    strLog = log.Text();
    return fAccepted;
}

bool Contains(const std::string& str, const std::string& strPart) {
    return str.find(strPart) != std::string::npos;
}

// A script of n OP_NOPs, padding that counts no signature operation.
CScript NopScript(size_t n) {
    const std::vector<unsigned char> v(n, OP_NOP);
    return CScript(v.data(), v.data() + v.size());
}

CBlockIndex* Entry(const uint256& hash) {
    LOCK(csChain);
    auto it = mapBlockIndex.find(hash);
    return it != mapBlockIndex.end() ? it->second.get() : nullptr;
}

TEST_F(DevnetChainTest, OrphansWaitForTheirParentAndTheSenderIsAsked) {
    const CKey key = DevnetChain::NewKey();
    chain->Extend(key);
    CBlockIndex* pindexTip = Entry(chain->TipHash());

    // Three blocks built on the tip but kept back, as if they came from a peer out of order.
    orvtest::UnindexedBlock unindexed2 = chain->BuildUnindexedBlock(pindexTip, key);
    orvtest::UnindexedBlock unindexed3 = chain->BuildUnindexedBlock(&unindexed2.index, key);
    const CBlock& block2 = unindexed2.block;
    const uint256& hash2 = unindexed2.hash;
    const CBlock& block3 = unindexed3.block;
    const uint256& hash3 = unindexed3.hash;
    const CBlock block4 = chain->BuildBlock(&unindexed3.index, key);

    int nPeer = 0;
    CPeer* pPeer = reinterpret_cast<CPeer*>(&nPeer);
    ChainEventRecorder recorder;
    std::string strLog;
    ASSERT_TRUE(SubmitCapturing(*chain, block4, strLog, pPeer));
    EXPECT_TRUE(Contains(strLog, "ProcessBlock: ORPHAN BLOCK, prev=" + hash3.ToHex().substr(0, 14) + "\n"));
    ASSERT_TRUE(chain->Submit(block3, pPeer));
    {
        LOCK(csChain);
        EXPECT_EQ(mapBlockOrphans.size(), 2u);
        EXPECT_EQ(mapBlockOrphansByPrev.size(), 2u);
        EXPECT_EQ(OrphanChainRoot(block4), hash3);
        EXPECT_EQ(nOrphanBlocksReceived.load(), 2u);
    }
    ASSERT_EQ(recorder.vRequests.size(), 2u);
    EXPECT_EQ(recorder.vRequests[0].pPeer, pPeer);
    EXPECT_EQ(recorder.vRequests[0].pindexBegin, pindexTip);
    EXPECT_EQ(recorder.vRequests[0].hashEnd, block4.GetHash());
    EXPECT_EQ(recorder.vRequests[1].hashEnd, hash3);  // the root of the orphan chain now

    // Known orphans are refused as duplicates.
    EXPECT_FALSE(SubmitCapturing(*chain, block3, strLog, pPeer));
    EXPECT_TRUE(Contains(
        strLog, "ERROR: ProcessBlock() : already have block (orphan) " + hash3.ToHex().substr(0, 14)));

    // The parent arrives: it and both orphans are accepted by this one call.
    ASSERT_TRUE(chain->Submit(block2, pPeer));
    EXPECT_EQ(chain->Height(), 4);
    EXPECT_EQ(chain->TipHash(), block4.GetHash());
    {
        LOCK(csChain);
        EXPECT_TRUE(mapBlockOrphans.empty());
        EXPECT_TRUE(mapBlockOrphansByPrev.empty());
        EXPECT_EQ(nBlocksReceived.load(), 4u);
    }
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());

    // Known blocks are refused as duplicates.
    EXPECT_FALSE(SubmitCapturing(*chain, block2, strLog));
    EXPECT_TRUE(
        Contains(strLog, "ERROR: ProcessBlock() : already have block 2 " + hash2.ToHex().substr(0, 14)));
}

TEST_F(DevnetChainTest, TheTwoHundredAndFirstOrphanEvictsOne) {
    const CKey key = DevnetChain::NewKey();
    // 200 parentless blocks placed directly (they never reach a proof-of-work check this way).
    {
        LOCK(csChain);
        for (uint32_t i = 0; i < MAX_ORPHAN_BLOCKS; ++i) {
            auto pblock = std::make_unique<CBlock>();
            pblock->hashPrevBlock = Uint256FromHex("ab");
            pblock->nNonce = i;
            AddOrphanBlock(std::move(pblock));
        }
    }
    // A real orphan, built on a block nobody has.
    orvtest::UnindexedBlock parent = chain->BuildUnindexedBlock(nullptr, key);
    ASSERT_TRUE(chain->Submit(chain->BuildBlock(&parent.index, key)));

    LOCK(csChain);
    EXPECT_EQ(mapBlockOrphans.size(), MAX_ORPHAN_BLOCKS);
    EXPECT_EQ(mapBlockOrphansByPrev.size(), MAX_ORPHAN_BLOCKS);
    for (const auto& [hashPrev, pblock] : mapBlockOrphansByPrev) {
        auto it = mapBlockOrphans.find(pblock->GetHash());
        ASSERT_NE(it, mapBlockOrphans.end());
        EXPECT_EQ(it->second.get(), pblock);
        EXPECT_EQ(pblock->hashPrevBlock, hashPrev);
    }
    PruneOrphanBlocks(0);
    EXPECT_TRUE(mapBlockOrphans.empty());
    EXPECT_TRUE(mapBlockOrphansByPrev.empty());
    EXPECT_EQ(nOrphanBlockBytes, 0u);
}

// Serialized bytes of the orphan blocks held; requires csChain.
size_t HeldOrphanBlockBytes() {
    size_t n = 0;
    for (const auto& [hash, pblock] : mapBlockOrphans) n += SerializedLength(*pblock, STREAM_NET);
    return n;
}

TEST_F(DevnetChainTest, OrphanBlocksAreBoundedInBytes) {
    const CKey key = DevnetChain::NewKey();
    orvtest::UnindexedBlock parent = chain->BuildUnindexedBlock(nullptr, key);
    // Orphans of nearly the largest size, each with a transaction of 900,000 bytes that nothing checks
    // before the parent arrives.
    constexpr int nOrphans = 25;
    size_t nSubmitted = 0;
    for (int i = 0; i < nOrphans; ++i) {
        CTransaction txBulk;
        txBulk.vin.emplace_back(COutPoint(uint256(static_cast<uint64_t>(i + 1)), 0), NopScript(900000));
        txBulk.vout.emplace_back(0, CScript());
        const CBlock block = chain->BuildBlock(&parent.index, key, {txBulk});
        nSubmitted += SerializedLength(block, STREAM_NET);
        ASSERT_TRUE(chain->Submit(block));
    }
    ASSERT_GT(nSubmitted, MAX_ORPHAN_BLOCK_BYTES);

    LOCK(csChain);
    EXPECT_LT(mapBlockOrphans.size(), static_cast<size_t>(nOrphans));
    EXPECT_EQ(mapBlockOrphansByPrev.size(), mapBlockOrphans.size());
    EXPECT_EQ(nOrphanBlockBytes, HeldOrphanBlockBytes());
    EXPECT_LE(nOrphanBlockBytes, MAX_ORPHAN_BLOCK_BYTES);
    EXPECT_GT(nOrphanBlockBytes + 1000000, MAX_ORPHAN_BLOCK_BYTES);  // only what the bound required went
    PruneOrphanBlocks(0);
    EXPECT_EQ(nOrphanBlockBytes, 0u);
}

TEST_F(DevnetChainTest, TimestampMustExceedTheMedianOfTheLastElevenBlocks) {
    const CKey key = DevnetChain::NewKey();
    chain->ExtendBy(12, key);
    int64_t nMedian = 0;
    {
        LOCK(csChain);
        nMedian = pindexBest->MedianPastTime();
        EXPECT_EQ(nMedian, pindexBest->nTime - 5 * 125);
    }
    std::string strLog;
    const CBlock blockAtMedian = chain->BuildBlock(nullptr, key, {}, static_cast<uint32_t>(nMedian));
    EXPECT_FALSE(SubmitCapturing(*chain, blockAtMedian, strLog));
    EXPECT_TRUE(Contains(strLog, "ERROR: AcceptBlock() : block's timestamp is too early"));
    EXPECT_EQ(chain->Height(), 12);

    const CBlock blockAfterMedian = chain->BuildBlock(nullptr, key, {}, static_cast<uint32_t>(nMedian + 1));
    EXPECT_TRUE(chain->Submit(blockAfterMedian));
    EXPECT_EQ(chain->Height(), 13);
}

TEST_F(DevnetChainTest, BlocksMustCarryTheRequiredDifficulty) {
    const CKey key = DevnetChain::NewKey();
    CBlock block = chain->BuildBlock(nullptr, key);
    block.nBits = 0x207ffffe;  // a little harder than required: the work itself is fine
    DevnetChain::Solve(block);
    std::string strLog;
    EXPECT_FALSE(SubmitCapturing(*chain, block, strLog));
    EXPECT_TRUE(Contains(strLog, "ERROR: AcceptBlock() : incorrect proof of work"));
    EXPECT_EQ(chain->Height(), 0);

    // A header whose hash misses its own target never gets past CheckBlock.
    CBlock blockBadWork = chain->BuildBlock(nullptr, key);
    while (HashMeetsTarget(RandomXHash(blockBadWork.HeaderBytes().data(), 80), blockBadWork.nBits))
        ++blockBadWork.nNonce;
    EXPECT_FALSE(SubmitCapturing(*chain, blockBadWork, strLog));
    EXPECT_TRUE(Contains(strLog, "ERROR: ProcessBlock() : CheckBlock FAILED"));
}

TEST_F(DevnetChainTest, NewTipIsAnnouncedAndEveryTransactionOfferedToTheWallet) {
    const CKey key = DevnetChain::NewKey();
    ChainEventRecorder recorder;
    const CBlock block = chain->Extend(key);
    ASSERT_EQ(chain->Height(), 1);
    ASSERT_EQ(recorder.vAnnounced.size(), 1u);
    EXPECT_EQ(recorder.vAnnounced[0].first, INV_KIND_BLOCK);
    EXPECT_EQ(recorder.vAnnounced[0].second, block.GetHash());
    EXPECT_EQ(recorder.nRelays, 1);
    ASSERT_EQ(recorder.vWalletOffers.size(), 1u);
    EXPECT_EQ(recorder.vWalletOffers[0].first, block.vtx[0].GetHash());
    EXPECT_EQ(recorder.vWalletOffers[0].second, block.GetHash());
}

// Branches of coinbase-only blocks: equal height changes only the index; one block higher switches.
TEST_F(DevnetChainTest, SideBranchesAndReorganisation) {
    const CKey key = DevnetChain::NewKey();
    chain->ExtendBy(1, key);
    const uint256 hashFork = chain->TipHash();
    CBlockIndex* pindexFork = Entry(hashFork);                  // valid until the first restart
    const std::vector<CBlock> vMain = chain->ExtendBy(2, key);  // heights 2, 3
    const std::map<uint256, CTxIndex> mapRecordsMain = DevnetChain::ReadTxIndexRecords();

    // An equal-height branch: indexed, stored, but the tip and the transaction index stay.
    const CBlock blockB2 = chain->BuildBlock(pindexFork, key);
    ASSERT_TRUE(chain->Submit(blockB2));
    const CBlock blockB3 = chain->BuildBlock(Entry(blockB2.GetHash()), key);
    ChainEventRecorder recorder;
    ASSERT_TRUE(chain->Submit(blockB3));
    EXPECT_EQ(chain->TipHash(), vMain[1].GetHash());
    EXPECT_EQ(DevnetChain::ReadTxIndexRecords(), mapRecordsMain);
    EXPECT_TRUE(recorder.vAnnounced.empty());
    EXPECT_EQ(recorder.nRelays, 0);
    ASSERT_NE(Entry(blockB3.GetHash()), nullptr);
    EXPECT_EQ(Entry(blockB3.GetHash())->nHeight, 3);
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
    ASSERT_TRUE(chain->Restart());
    EXPECT_EQ(chain->TipHash(), vMain[1].GetHash());
    EXPECT_NE(Entry(blockB3.GetHash()), nullptr);
    EXPECT_EQ(DevnetChain::ReadTxIndexRecords(), mapRecordsMain);

    // One block higher: the branch takes over, its blocks connected oldest first.
    const CBlock blockB4 = chain->BuildBlock(Entry(blockB3.GetHash()), key);
    ASSERT_TRUE(chain->Submit(blockB4));
    EXPECT_EQ(chain->Height(), 4);
    EXPECT_EQ(chain->TipHash(), blockB4.GetHash());
    ASSERT_EQ(recorder.vWalletOffers.size(), 3u);
    EXPECT_EQ(recorder.vWalletOffers[0].second, blockB2.GetHash());
    EXPECT_EQ(recorder.vWalletOffers[1].second, blockB3.GetHash());
    EXPECT_EQ(recorder.vWalletOffers[2].second, blockB4.GetHash());
    {
        LOCK(csChain);
        EXPECT_EQ(Entry(hashFork)->pnextBest, Entry(blockB2.GetHash()));
        EXPECT_EQ(Entry(vMain[0].GetHash())->pnextBest, nullptr);
        EXPECT_EQ(Entry(vMain[1].GetHash())->pnextBest, nullptr);
    }
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
    ASSERT_TRUE(chain->Restart());
    EXPECT_EQ(chain->TipHash(), blockB4.GetHash());
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
}

TEST_F(DevnetChainTest, MerkleBranchAndDepthOfATransaction) {
    const CKey key = DevnetChain::NewKey();
    const CBlock block1 = chain->Extend(key);
    const CBlock blockSide = chain->BuildBlock(Entry(block1.GetHash()), key);
    chain->ExtendBy(2, key);  // tip at 3; blockSide (height 2) stays on a side branch
    ASSERT_TRUE(chain->Submit(blockSide));
    ASSERT_EQ(chain->Height(), 3);

    LOCK(csChain);
    struct Result {
        int nDepth;
        uint256 hashBlock;
        std::vector<uint256> vPath;
        int32_t nIndex = -2;
    };
    auto Run = [](const CTransaction& tx, const CBlock* pblock) {
        Result r;
        r.nDepth = SetMerkleBranch(tx, pblock, r.hashBlock, r.vPath, r.nIndex);
        return r;
    };
    const CTransaction& txCoinbase = block1.vtx[0];
    for (const CBlock* pblock : std::vector<const CBlock*>{&block1, nullptr}) {
        SCOPED_TRACE(pblock != nullptr ? "block given" : "read from disk");
        const Result r = Run(txCoinbase, pblock);
        EXPECT_EQ(r.nDepth, 3);
        EXPECT_EQ(r.hashBlock, block1.GetHash());
        EXPECT_EQ(r.nIndex, 0);
        EXPECT_EQ(RootFromMerkleBranch(txCoinbase.GetHash(), r.vPath, 0), block1.hashMerkleRoot);
    }
    const Result rSide = Run(blockSide.vtx[0], &blockSide);
    EXPECT_EQ(rSide.nDepth, 0);  // not on the best chain
    EXPECT_EQ(rSide.nIndex, 0);
    const Result rMissing = Run(blockSide.vtx[0], &block1);
    EXPECT_EQ(rMissing.nDepth, 0);
    EXPECT_EQ(rMissing.nIndex, -1);
    EXPECT_TRUE(rMissing.vPath.empty());
    EXPECT_EQ(Run(blockSide.vtx[0], nullptr).nDepth, 0);  // never connected, so not in the index
}

TEST(OrphanTransactions, AreBoundedAndIndexedByTheirInputs) {
    LOCK(csChain);
    ResetChainState();
    auto MakeTx = [](uint32_t nSeed, size_t nInputs) {
        CTransaction tx;
        for (size_t i = 0; i < nInputs; ++i) {
            uint256 hashPrev;
            hashPrev.begin()[0] = static_cast<unsigned char>(i);
            hashPrev.begin()[1] = 1;
            tx.vin.emplace_back(COutPoint(hashPrev, nSeed));
        }
        tx.vout.emplace_back(nSeed, CScript());
        CDataStream ss(0);
        ss << tx;
        return std::vector<unsigned char>(ss.begin(), ss.end());
    };
    for (uint32_t i = 0; i < MAX_ORPHAN_TRANSACTIONS; ++i) AddOrphanTx(MakeTx(i, 2));
    EXPECT_EQ(mapTxOrphans.size(), 100u);
    EXPECT_EQ(mapTxOrphansByPrev.size(), 200u);
    AddOrphanTx(MakeTx(0, 2));  // already held
    EXPECT_EQ(mapTxOrphans.size(), 100u);

    AddOrphanTx(MakeTx(1000, 2));  // the 101st: one random orphan goes
    EXPECT_EQ(mapTxOrphans.size(), 100u);
    EXPECT_EQ(mapTxOrphansByPrev.size(), 200u);
    for (const auto& [hashPrev, pvch] : mapTxOrphansByPrev) {
        CTransaction tx;
        CDataStream ss(*pvch, 0);
        ss >> tx;
        ASSERT_EQ(mapTxOrphans.count(tx.GetHash()), 1u);
        EXPECT_EQ(mapTxOrphans[tx.GetHash()].get(), pvch);
        EXPECT_EQ(hashPrev.begin()[1], 1);
    }

    AddOrphanTx(MakeTx(2000, MAX_ORPHAN_TX_INPUTS + 1));  // too many inputs: refused
    EXPECT_EQ(mapTxOrphansByPrev.size(), 200u);
    AddOrphanTx(std::vector<unsigned char>{1, 2, 3});  // unparsable: ignored
    EXPECT_EQ(mapTxOrphans.size(), 100u);

    const uint256 hashFirst = mapTxOrphans.begin()->first;
    EraseOrphanTx(hashFirst);
    EXPECT_EQ(mapTxOrphans.size(), 99u);
    EXPECT_EQ(mapTxOrphansByPrev.size(), 198u);
    PruneOrphanTxs(0);
    EXPECT_TRUE(mapTxOrphans.empty());
    EXPECT_TRUE(mapTxOrphansByPrev.empty());
    EXPECT_EQ(nOrphanTxBytes, 0u);
}

TEST(OrphanTransactions, AreBoundedInBytes) {
    LOCK(csChain);
    ResetChainState();
    // One input whose scriptSig pads the transaction to nSize bytes in all.
    auto MakeTx = [](uint32_t nSeed, size_t nSize) {
        CTransaction tx;
        tx.vin.emplace_back(COutPoint(uint256(static_cast<uint64_t>(nSeed) + 1), 0));
        tx.vout.emplace_back(1, CScript());
        size_t nPad = nSize - SerializedLength(tx, STREAM_NET);
        // The script's count prefix grows with it: settle the length in a few steps.
        for (int nTry = 0; nTry < 4; ++nTry) {
            tx.vin[0].scriptSig = NopScript(nPad);
            nPad = nPad + nSize - SerializedLength(tx, STREAM_NET);
        }
        CDataStream ss(0);
        ss << tx;
        EXPECT_EQ(ss.size(), nSize);
        return std::vector<unsigned char>(ss.begin(), ss.end());
    };
    auto HeldBytes = [] {
        size_t n = 0;
        for (const auto& [hash, pvch] : mapTxOrphans) n += pvch->size();
        return n;
    };

    // A transaction the pool would never take is not kept as an orphan either.
    AddOrphanTx(MakeTx(0, MAX_POOL_TX_SIZE + 1));
    EXPECT_TRUE(mapTxOrphans.empty());
    AddOrphanTx(MakeTx(0, MAX_POOL_TX_SIZE));
    EXPECT_EQ(mapTxOrphans.size(), 1u);

    // Sixty of 90,000 bytes: far fewer than the count bound, but past the byte bound.
    for (uint32_t i = 1; i <= 60; ++i) AddOrphanTx(MakeTx(i, 90000));
    EXPECT_LT(mapTxOrphans.size(), 60u);
    EXPECT_EQ(nOrphanTxBytes, HeldBytes());
    EXPECT_LE(nOrphanTxBytes, MAX_ORPHAN_TX_BYTES);
    EXPECT_GT(nOrphanTxBytes + MAX_POOL_TX_SIZE, MAX_ORPHAN_TX_BYTES);  // only what the bound required went
    PruneOrphanTxs(0);
    EXPECT_EQ(nOrphanTxBytes, 0u);
    EXPECT_TRUE(mapTxOrphansByPrev.empty());
}

}  // namespace
