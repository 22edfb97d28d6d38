// Start-up of the chain from disk: re-verification of the newest blocks and the move of the best chain back
// past bad ones, on real block files and a real blkindex.dat.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "consensus/randomx_pow.h"
#include "runtime/options.h"
#include "storage/blockstore.h"
#include "support/chain_fixture.h"
#include "support/log_capture.h"

namespace {

using orvtest::DevnetChain;
using orvtest::DevnetChainTest;

// Offset of the first scriptSig byte of a block's coinbase: header, transaction count, version, input
// count, outpoint, script length.
uint32_t CoinbaseScriptOffset(const CBlockIndex* pindex) {
    return pindex->nBlockPos + 80 + 1 + 4 + 1 + 36 + 1;
}

struct Restarted {
    bool fLoaded;
    std::string strLog;
    uint64_t nHashes;
};

Restarted RestartCapturing(DevnetChain& chain) {
    chain.Close();
    const uint64_t nHashesBefore = RandomXVerifyCount();
    orvtest::LogCapture log;
    const bool fLoaded = chain.Open();
    return {fLoaded, log.Text(), RandomXVerifyCount() - nHashesBefore};
}

bool Contains(const std::string& str, const std::string& strPart) {
    return str.find(strPart) != std::string::npos;
}

TEST_F(DevnetChainTest, ReverifiesTheNewestBlocksButNeverTheGenesisBlock) {
    const CKey key = DevnetChain::NewKey();
    chain->ExtendBy(12, key);
    ASSERT_EQ(chain->Height(), 12);

    struct Case {
        int nCheck;
        int nVerified;
    };
    for (const Case& c : {Case{288, 12}, Case{5, 5}, Case{0, 12}, Case{-1, 12}}) {
        SCOPED_TRACE(c.nCheck);
        nCheckBlocks = c.nCheck;
        const Restarted r = RestartCapturing(*chain);
        ASSERT_TRUE(r.fLoaded);
        EXPECT_TRUE(
            Contains(r.strLog, "LoadBlockIndex(): verified " + std::to_string(c.nVerified) + " block(s)\n"));
        EXPECT_EQ(r.nHashes, static_cast<uint64_t>(c.nVerified));  // one proof-of-work check per block
        EXPECT_EQ(chain->Height(), 12);
    }
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
}

// One long chain for everything that needs a mature coinbase: the maturity rule in blocks and in the pool,
// re-verification of a hundred blocks, and the rollback past a damaged block with spends above it.
TEST_F(DevnetChainTest, MaturityReverificationAndRollbackOnALongChain) {
    const CKey keyA = DevnetChain::NewKey();
    const CKey keyB = DevnetChain::NewKey();
    const CBlock block1 = chain->Extend(keyA);
    chain->ExtendBy(98, keyA);
    ASSERT_EQ(chain->Height(), 99);

    // The coinbase of block 1 is spendable in block 101 (tip 100), not in block 100 (tip 99).
    const CTransaction txSplit =
        DevnetChain::SignedSpend({{block1.vtx[0], 0}}, keyA,
                                 {CTxOut(10 * UNITS_PER_COIN, DevnetChain::PayTo(keyB)),
                                  CTxOut(10 * UNITS_PER_COIN, DevnetChain::PayTo(keyB))});
    {
        LOCK(csChain);
        CTxDB txdb("r");
        EXPECT_FALSE(AcceptTransaction(txSplit, txdb, true));
    }
    EXPECT_FALSE(chain->Submit(chain->BuildBlock(nullptr, keyA, {txSplit})));
    EXPECT_EQ(chain->Height(), 99);
    chain->Extend(keyA);
    ASSERT_EQ(chain->Height(), 100);

    // A hundred blocks above the genesis block: all of them re-verified.
    nCheckBlocks = 288;
    Restarted r = RestartCapturing(*chain);
    ASSERT_TRUE(r.fLoaded);
    EXPECT_TRUE(Contains(r.strLog, "LoadBlockIndex(): verified 100 block(s)\n"));
    EXPECT_EQ(r.nHashes, 100u);
    nCheckBlocks = 10;

    {
        LOCK(csChain);
        CTxDB txdb("r");
        EXPECT_TRUE(AcceptTransaction(txSplit, txdb, true));
    }
    chain->Extend(keyB, {txSplit});  // 101
    {
        LOCK(csMemPool);
        EXPECT_TRUE(mapTransactions.empty());  // confirmed, so gone from the pool
    }
    chain->ExtendBy(2, keyB);  // 102, 103
    chain->Extend(
        keyB, {DevnetChain::SignedSpend(txSplit, 0, keyB, DevnetChain::PayTo(keyA), UNITS_PER_COIN)});  // 104
    chain->Extend(
        keyB, {DevnetChain::SignedSpend(txSplit, 1, keyB, DevnetChain::PayTo(keyA), UNITS_PER_COIN)});  // 105
    chain->ExtendBy(2, keyB);                                                                           // 107
    ASSERT_EQ(chain->Height(), 107);
    ASSERT_TRUE(DevnetChain::IndexMatchesBestChain());

    // A damaged block at 102 moves the chain to 101, whatever the state of the blocks above it.
    chain->FlipByte(1, CoinbaseScriptOffset(DevnetChain::BestChainAt(102)));
    r = RestartCapturing(*chain);
    ASSERT_TRUE(r.fLoaded);
    EXPECT_TRUE(Contains(r.strLog, "LoadBlockIndex() : *** bad block at height 102, hash="));
    EXPECT_TRUE(Contains(
        r.strLog, "LoadBlockIndex() : *** moving best chain back to height 101, discarding 6 block(s)\n"));
    EXPECT_TRUE(Contains(r.strLog, "LoadBlockIndex() : now at height 101, will re-download from peers\n"));
    EXPECT_EQ(chain->Height(), 101);
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
    {
        LOCK(csChain);
        EXPECT_EQ(mapBlockIndex.size(), 108u);  // the discarded blocks stay indexed
    }

    // The new tip survives a restart; the damaged block is no longer on the checked chain.
    r = RestartCapturing(*chain);
    ASSERT_TRUE(r.fLoaded);
    EXPECT_FALSE(Contains(r.strLog, "bad block"));
    EXPECT_EQ(chain->Height(), 101);
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());

    // The chain grows again from there, spending what the discarded blocks had spent.
    chain->Extend(keyB,
                  {DevnetChain::SignedSpend(txSplit, 0, keyB, DevnetChain::PayTo(keyA), 2 * UNITS_PER_COIN)});
    EXPECT_EQ(chain->Height(), 102);
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
}

TEST_F(DevnetChainTest, TwoBadBlocksMoveTheChainBelowTheLowerOne) {
    const CKey key = DevnetChain::NewKey();
    chain->ExtendBy(12, key);
    chain->FlipByte(1, CoinbaseScriptOffset(DevnetChain::BestChainAt(9)));
    chain->FlipByte(1, CoinbaseScriptOffset(DevnetChain::BestChainAt(6)));
    nCheckBlocks = 288;
    const Restarted r = RestartCapturing(*chain);
    ASSERT_TRUE(r.fLoaded);
    EXPECT_TRUE(Contains(r.strLog, "bad block at height 9"));
    EXPECT_TRUE(Contains(r.strLog, "bad block at height 6"));
    EXPECT_EQ(chain->Height(), 5);
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
}

TEST_F(DevnetChainTest, BadBlockOutsideTheCheckedWindowIsNotNoticed) {
    const CKey key = DevnetChain::NewKey();
    chain->ExtendBy(8, key);
    chain->FlipByte(1, CoinbaseScriptOffset(DevnetChain::BestChainAt(3)));
    nCheckBlocks = 5;
    const Restarted r = RestartCapturing(*chain);
    ASSERT_TRUE(r.fLoaded);
    EXPECT_EQ(chain->Height(), 8);
}

TEST_F(DevnetChainTest, MissingBlockFileStopsStartUp) {
    const CKey key = DevnetChain::NewKey();
    chain->ExtendBy(2, key);
    chain->Close();
    ASSERT_EQ(std::remove(chain->File("blk0001.dat").c_str()), 0);
    const Restarted r = RestartCapturing(*chain);
    EXPECT_FALSE(r.fLoaded);
    EXPECT_TRUE(Contains(r.strLog, "ERROR: LoadBlockIndex() : ReadFromDisk failed at height 2"));
}

TEST_F(DevnetChainTest, EmptyStoreWithoutNewChainStaysEmpty) {
    chain->Close();
    ASSERT_EQ(std::remove(chain->File("blkindex.dat").c_str()), 0);
    {
        LOCK(csChain);
        EXPECT_FALSE(LoadBlockIndex(false));
        EXPECT_TRUE(mapBlockIndex.empty());
        EXPECT_EQ(nBestChainHeight, -1);
    }
    chain->Close();
}

}  // namespace
