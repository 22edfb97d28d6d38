// Blocks: header layout and hashes, merkle trees and branches, the subsidy schedule, block index entries,
// the text form, and CheckBlock's checks in their order (cheap ones before the RandomX hash) with their
// boundaries. Proof-of-work checks run on the development chain, where about every second nonce is a block.
#include "consensus/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "consensus/chainparams.h"
#include "consensus/difficulty.h"
#include "consensus/limits.h"
#include "consensus/randomx_pow.h"
#include "runtime/hash.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/log_capture.h"
#include "support/test_data_dir.h"
#include "support/test_support.h"

namespace {

using orvtest::LogCapture;
using orvtest::UseTestDataDir;

size_t CountOf(const std::string& str, const std::string& strPart) {
    size_t n = 0;
    for (size_t pos = str.find(strPart); pos != std::string::npos; pos = str.find(strPart, pos + 1)) ++n;
    return n;
}

uint256 H(const uint256& a, const uint256& b) {
    return Hash256(std::span<const unsigned char>(a.begin(), a.end()),
                   std::span<const unsigned char>(b.begin(), b.end()));
}

CTransaction CoinbaseTx(int64_t nTag) {
    CTransaction tx;
    tx.vin.emplace_back(COutPoint(), CScript() << nTag << valtype(4, 0x07));
    tx.vout.emplace_back(50 * UNITS_PER_COIN, PayToKeyHashScript(uint160(2)));
    return tx;
}

CTransaction SpendTx(uint32_t nTag, int64_t nValue = UNITS_PER_COIN) {
    CTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(1000 + nTag), nTag), CScript() << OP_1);
    tx.vout.emplace_back(nValue, PayToKeyHashScript(uint160(nTag)));
    return tx;
}

CBlock BlockOf(size_t nTx) {
    CBlock block;
    if (nTx > 0) block.vtx.push_back(CoinbaseTx(1));
    for (size_t i = 1; i < nTx; ++i) block.vtx.push_back(SpendTx(static_cast<uint32_t>(i)));
    return block;
}

//
// Records
//

TEST(Block, HeaderLayoutAndHashes) {
    CBlock block = BlockOf(2);
    EXPECT_EQ(block.nVersion, 1);
    block.hashPrevBlock = uint256(0x11);
    block.hashMerkleRoot = uint256(0x22);
    block.nTime = 0x01020304;
    block.nBits = 0x207fffff;
    block.nNonce = 0xA0B0C0D0;

    const std::vector<unsigned char> vchHeader = block.HeaderBytes();
    ASSERT_EQ(vchHeader.size(), BLOCK_HEADER_SIZE);
    EXPECT_EQ(vchHeader[0], 1);
    EXPECT_EQ(vchHeader[4], 0x11);
    EXPECT_EQ(vchHeader[36], 0x22);
    EXPECT_EQ(vchHeader[68], 0x04);
    EXPECT_EQ(vchHeader[71], 0x01);
    EXPECT_EQ(vchHeader[72], 0xff);
    EXPECT_EQ(vchHeader[75], 0x20);
    EXPECT_EQ(vchHeader[76], 0xD0);
    EXPECT_EQ(vchHeader[79], 0xA0);
    EXPECT_EQ(block.GetHash(), Hash256(vchHeader));

    // hashing and header-only forms leave the transactions out; the others carry them
    EXPECT_EQ(SerializedLength(block, STREAM_HASH), BLOCK_HEADER_SIZE);
    EXPECT_EQ(SerializedLength(block, STREAM_HEADER_ONLY | STREAM_DISK), BLOCK_HEADER_SIZE);
    EXPECT_EQ(SerializedLength(block, STREAM_DISK),
              BLOCK_HEADER_SIZE + 1 + SerializedLength(block.vtx[0], 0) + SerializedLength(block.vtx[1], 0));

    CDataStream ss(STREAM_DISK);
    ss << block;
    CBlock back;
    ss >> back;
    EXPECT_EQ(back.GetHash(), block.GetHash());
    ASSERT_EQ(back.vtx.size(), 2u);
    EXPECT_TRUE(back.vtx[1] == block.vtx[1]);

    CDataStream ssHeader(STREAM_HEADER_ONLY);
    ssHeader << block;
    CBlock headerOnly = BlockOf(1);
    ssHeader >> headerOnly;
    EXPECT_TRUE(headerOnly.vtx.empty());
    EXPECT_EQ(headerOnly.GetHash(), block.GetHash());

    CBlock fresh;
    EXPECT_TRUE(fresh.IsNull());
    EXPECT_EQ(fresh.nVersion, 1);
    EXPECT_EQ(fresh.nTime | fresh.nBits | fresh.nNonce, 0u);
}

//
// Merkle trees
//

TEST(Merkle, RootsOfSmallBlocks) {
    EXPECT_EQ(BlockOf(0).ComputeMerkleTree(), uint256());

    const CBlock one = BlockOf(1);
    EXPECT_EQ(one.ComputeMerkleTree(), one.vtx[0].GetHash());

    const CBlock two = BlockOf(2);
    EXPECT_EQ(two.ComputeMerkleTree(), H(two.vtx[0].GetHash(), two.vtx[1].GetHash()));

    const CBlock three = BlockOf(3);
    const uint256 t0 = three.vtx[0].GetHash(), t1 = three.vtx[1].GetHash(), t2 = three.vtx[2].GetHash();
    EXPECT_EQ(three.ComputeMerkleTree(), H(H(t0, t1), H(t2, t2)));
    // leaves, then each level: 3 + 2 + 1
    EXPECT_EQ(three.vMerkleTree.size(), 6u);

    const CBlock five = BlockOf(5);
    std::vector<uint256> t;
    for (const CTransaction& tx : five.vtx) t.push_back(tx.GetHash());
    const uint256 h01 = H(t[0], t[1]), h23 = H(t[2], t[3]), h44 = H(t[4], t[4]);
    EXPECT_EQ(five.ComputeMerkleTree(), H(H(h01, h23), H(h44, h44)));
}

TEST(Merkle, BranchesProveEveryIndexOfBlocksOf1To9Transactions) {
    for (size_t nTx = 1; nTx <= 9; ++nTx) {
        const CBlock block = BlockOf(nTx);
        const uint256 root = block.ComputeMerkleTree();
        for (unsigned int i = 0; i < nTx; ++i) {
            SCOPED_TRACE(StrFormat("%zu transactions, index %u", nTx, i));
            const std::vector<uint256> vBranch = block.MerkleBranchFor(i);
            const uint256 hashTx = block.vtx[i].GetHash();
            EXPECT_EQ(RootFromMerkleBranch(hashTx, vBranch, i), root);
            if (nTx > 1) {
                // the branch proves only its own index (a last odd node is paired with itself, so there
                // both orders hash alike) and its own transaction
                if ((i ^ 1) < nTx) {
                    EXPECT_NE(RootFromMerkleBranch(hashTx, vBranch, i ^ 1), root);
                }
                EXPECT_NE(RootFromMerkleBranch(uint256(77), vBranch, i), root);
            }
        }
    }
    // a branch built on demand, without an earlier ComputeMerkleTree
    const CBlock block = BlockOf(6);
    EXPECT_EQ(RootFromMerkleBranch(block.vtx[5].GetHash(), block.MerkleBranchFor(5), 5),
              BlockOf(6).ComputeMerkleTree());
}

//
// Subsidy
//

TEST(Block, BlockRewardHalvesEvery210000Blocks) {
    struct Case {
        int nHeight;
        int64_t nReward;
    };
    const std::vector<Case> vCases = {
        {0, 5000000000}, {209999, 5000000000}, {210000, 2500000000}, {420000, 1250000000}, {6929999, 1},
        {6930000, 0},    {13230000, 0},        {13440000, 0},        {2147483647, 0},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.nHeight);
        EXPECT_EQ(BlockReward(c.nHeight, 0), c.nReward);
        EXPECT_EQ(BlockReward(c.nHeight, 12345), c.nReward + 12345);
    }
}

//
// Index entries
//

TEST(Block, IndexEntryMedianPastTimeAndHeader) {
    const std::vector<uint32_t> vTimes = {100, 90, 300, 120, 110, 400, 130, 50, 140, 150, 160, 10, 170, 180};
    std::vector<CBlockIndex> vIndex(vTimes.size());
    std::vector<uint256> vHashes(vTimes.size());
    for (size_t i = 0; i < vTimes.size(); ++i) {
        vIndex[i].nTime = vTimes[i];
        vIndex[i].nHeight = static_cast<int>(i);
        vIndex[i].pprev = i > 0 ? &vIndex[i - 1] : nullptr;
        vHashes[i] = uint256(500 + i);
        vIndex[i].pBlockHash = &vHashes[i];
    }
    auto Median = [&](size_t nTip) {
        std::vector<uint32_t> v;
        for (size_t k = 0; k < 11 && k <= nTip; ++k) v.push_back(vTimes[nTip - k]);
        std::sort(v.begin(), v.end());
        return static_cast<int64_t>(v[v.size() / 2]);
    };
    for (size_t i = 0; i < vIndex.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(vIndex[i].MedianPastTime(), Median(i));
    }
    EXPECT_EQ(vIndex[0].MedianPastTime(), 100);
    EXPECT_EQ(vIndex[1].MedianPastTime(), 100);  // {90, 100}: index 1
    EXPECT_EQ(vIndex[13].MedianPastTime(), 140);

    EXPECT_EQ(vIndex[3].BlockHash(), uint256(503));
    EXPECT_EQ(CBlockIndex().BlockHash(), uint256());

    CBlock block = BlockOf(1);
    block.nTime = 7;
    block.nBits = 0x207fffff;
    block.nNonce = 9;
    block.hashMerkleRoot = uint256(3);
    CBlockIndex entry(1, 2, block);
    entry.pprev = &vIndex[4];
    EXPECT_EQ(entry.nFile, 1u);
    EXPECT_EQ(entry.nBlockPos, 2u);
    block.hashPrevBlock = uint256(504);
    EXPECT_EQ(entry.Header().GetHash(), block.GetHash());
    EXPECT_TRUE(entry.IsOnBestChain(&entry));
    EXPECT_FALSE(entry.IsOnBestChain(&vIndex[4]));
}

TEST(Block, TextForm) {
    CBlock block = BlockOf(2);
    block.hashPrevBlock = Uint256FromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    block.nTime = 1753315200;
    block.nBits = 0x1f0fffff;
    block.nNonce = 42;
    block.hashMerkleRoot = block.ComputeMerkleTree();
    std::string strExpected =
        "CBlock(hash=" + block.GetHash().ToHex().substr(0, 14) +
        ", ver=1, hashPrevBlock=00112233445566, hashMerkleRoot=" + block.hashMerkleRoot.ToHex().substr(0, 6) +
        ", nTime=1753315200, nBits=1f0fffff, nNonce=42, vtx=2)\n";
    strExpected += "  " + block.vtx[0].ToString() + "  " + block.vtx[1].ToString();
    strExpected += "  vMerkleTree: ";
    for (const uint256& h : block.vMerkleTree) strExpected += h.ToHex().substr(0, 6) + " ";
    strExpected += "\n";
    EXPECT_EQ(block.ToString(), strExpected);
    EXPECT_EQ(CountOf(strExpected, "vMerkleTree: "), 1u);

    LogCapture tail;
    block.print();
    EXPECT_EQ(tail.Text(), strExpected);
}

//
// CheckBlock
//

// Each test's clock starts a day after the previous test's: the error lines CheckBlock logs are rate-limited
// per call site, and an earlier test in the same process must not have used up the window.
int64_t nMockNow = 1800000000;

class CheckBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestDataDir();
        SelectParams(true);
        nMockNow += 86400;
        SetMockTime(nMockNow);
        ResetPeerClockSamples();
    }
    void TearDown() override {
        SetMockTime(0);
        SelectParams(false);
    }

    // A structurally valid block on the development chain, not yet mined.
    static CBlock BaseBlock() {
        CBlock block;
        block.hashPrevBlock = uint256(0xABCDEF);
        block.nTime = static_cast<uint32_t>(nMockNow);
        block.nBits = DevnetParams().nPowLimitCompact;
        block.vtx = {CoinbaseTx(7), SpendTx(1), SpendTx(2)};
        block.hashMerkleRoot = block.ComputeMerkleTree();
        return block;
    }

    // Sets the merkle root and finds a nonce that meets nBits.
    static void Mine(CBlock& block, bool fSetMerkleRoot = true) {
        if (fSetMerkleRoot) block.hashMerkleRoot = block.ComputeMerkleTree();
        for (int i = 0; i < 256; ++i) {
            const std::vector<unsigned char> vchHeader = block.HeaderBytes();
            if (HashMeetsTarget(RandomXHash(vchHeader.data(), vchHeader.size()), block.nBits)) return;
            ++block.nNonce;
        }
        FAIL() << "no nonce found";
    }

    // CheckBlock's result, the log it wrote and the RandomX hashes it paid for.
    struct Outcome {
        bool fOk;
        std::string strLog;
        uint64_t nHashes;
    };
    static Outcome Check(const CBlock& block) {
        LogCapture tail;
        const uint64_t nBefore = RandomXVerifyCount();
        const bool fOk = CheckBlock(block);
        return {fOk, tail.Text(), RandomXVerifyCount() - nBefore};
    }
};

TEST_F(CheckBlockTest, MinedBlockPassesWithOneHash) {
    CBlock block = BaseBlock();
    Mine(block);
    const Outcome r = Check(block);
    EXPECT_TRUE(r.fOk);
    EXPECT_EQ(r.strLog, "");
    EXPECT_EQ(r.nHashes, 1u);
}

// Each case breaks one check and every later one, so the message shows which check runs first; every
// check before the proof of work rejects without a RandomX hash.
TEST_F(CheckBlockTest, ChecksRunInOrderAndCheapOnesBeforeTheHash) {
    enum Step {
        SIZE = 1,
        TIME,
        FIRST_COINBASE,
        MORE_COINBASE,
        CHECK_TX,
        SIGOPS,
        DUPLICATE,
        NBITS,
        POW,
        MERKLE
    };
    struct Case {
        Step step;
        const char* pszMessage;
    };
    const std::vector<Case> vCases = {
        {SIZE, "size limits failed"},
        {TIME, "block timestamp too far in the future"},
        {FIRST_COINBASE, "first tx is not coinbase"},
        {MORE_COINBASE, "more than one coinbase"},
        {CHECK_TX, "CheckTransaction failed"},
        {SIGOPS, "out-of-bounds signature operation count"},
        {DUPLICATE, "duplicate transaction in block"},
        {NBITS, "nBits below minimum work"},
        {POW, "RandomX proof-of-work does not match nBits"},
        {MERKLE, "hashMerkleRoot mismatch"},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszMessage);
        CBlock block = BaseBlock();
        block.hashMerkleRoot = uint256(0xBAD);
        if (c.step <= NBITS) block.nBits = 0x2100ffff;  // a target above the limit
        if (c.step == POW) block.nBits = 0x03000001;    // a target of 1: no hash meets it
        if (c.step <= DUPLICATE) block.vtx.push_back(block.vtx[1]);
        if (c.step <= SIGOPS) {
            CTransaction tx = SpendTx(50);
            tx.vout[0].scriptPubKey = CScript();
            for (unsigned int i = 0; i < BLOCK_SIGOP_CAP; ++i) tx.vout[0].scriptPubKey << OP_CHECKSIG;
            block.vtx.push_back(tx);
        }
        if (c.step <= CHECK_TX) block.vtx.push_back(SpendTx(51, -1));
        if (c.step <= MORE_COINBASE) block.vtx.push_back(CoinbaseTx(8));
        if (c.step <= FIRST_COINBASE) block.vtx.insert(block.vtx.begin(), SpendTx(52));
        if (c.step <= TIME) block.nTime = static_cast<uint32_t>(nMockNow + BLOCK_FUTURE_ALLOWANCE + 1);
        if (c.step <= SIZE) block.vtx.clear();
        if (c.step == MERKLE) Mine(block, false);

        const Outcome r = Check(block);
        EXPECT_FALSE(r.fOk);
        EXPECT_NE(r.strLog.find(std::string("ERROR: CheckBlock() : ") + c.pszMessage + "\n"),
                  std::string::npos)
            << r.strLog;
        EXPECT_EQ(CountOf(r.strLog, "CheckBlock() : "), 1u) << r.strLog;
        EXPECT_EQ(r.nHashes, c.step >= POW ? 1u : 0u);
        if (c.step == CHECK_TX) {
            EXPECT_EQ(r.strLog,
                      "ERROR: CTransaction::CheckTransaction() : txout.nValue negative\n"
                      "ERROR: CheckBlock() : CheckTransaction failed\n");
        }
    }
}

TEST_F(CheckBlockTest, SizeBoundaryIsOneMillionBytes) {
    // Pad the coinbase output script so that the whole block is exactly BLOCK_SIZE_CAP bytes.
    CBlock block = BaseBlock();
    block.vtx[0].vout[0].scriptPubKey = CScript();
    const size_t nBase = SerializedLength(block, STREAM_NET);  // with a 1-byte empty-script prefix
    const size_t nScript = BLOCK_SIZE_CAP - nBase - (CountPrefixLength(BLOCK_SIZE_CAP) - 1);
    block.vtx[0].vout[0].scriptPubKey.resize(nScript, OP_NOP);
    Mine(block);
    ASSERT_EQ(SerializedLength(block, STREAM_NET), BLOCK_SIZE_CAP);
    EXPECT_TRUE(Check(block).fOk);

    block.vtx[0].vout[0].scriptPubKey.push_back(OP_NOP);
    Mine(block);
    ASSERT_EQ(SerializedLength(block, STREAM_NET), BLOCK_SIZE_CAP + 1);
    const Outcome r = Check(block);
    EXPECT_FALSE(r.fOk);
    EXPECT_EQ(r.strLog, "ERROR: CheckBlock() : size limits failed\n");
    EXPECT_EQ(r.nHashes, 0u);
}

TEST_F(CheckBlockTest, FutureLimitIs7200SecondsBeyondNetworkTime) {
    CBlock block = BaseBlock();
    block.nTime = static_cast<uint32_t>(nMockNow + 7200);
    Mine(block);
    EXPECT_TRUE(Check(block).fOk);

    block.nTime = static_cast<uint32_t>(nMockNow + 7201);
    Mine(block);
    const Outcome r = Check(block);
    EXPECT_FALSE(r.fOk);
    EXPECT_EQ(r.strLog, "ERROR: CheckBlock() : block timestamp too far in the future\n");
}

// With the network time at the 64-bit limit (a clock near its end, peers a little ahead of it), adding
// the allowance to it would wrap to the far past and refuse every block as too far in the future.
TEST_F(CheckBlockTest, FutureCheckDoesNotOverflowAtTheLimit) {
    CBlock block = BaseBlock();
    Mine(block);
    SetMockTime(INT64_MAX - 4000);
    for (int i = 0; i < 4; ++i) AddPeerClockSample("peer" + std::to_string(i), 0, INT64_MAX);
    ASSERT_EQ(NetworkTime(), INT64_MAX);
    const Outcome r = Check(block);
    EXPECT_TRUE(r.fOk) << r.strLog;
    ResetPeerClockSamples();
}

TEST_F(CheckBlockTest, SignatureOperationBoundary) {
    CBlock block = BaseBlock();
    unsigned int nBase = 0;
    for (const CTransaction& tx : block.vtx) {
        for (const CTxIn& txin : tx.vin) nBase += CountSigOps(txin.scriptSig);
        for (const CTxOut& txout : tx.vout) nBase += CountSigOps(txout.scriptPubKey);
    }
    // multisig counts 20, plain checks 1: fill up to exactly BLOCK_SIGOP_CAP
    CScript& script = block.vtx[1].vout[0].scriptPubKey;
    const unsigned int nRoom = BLOCK_SIGOP_CAP - nBase;
    for (unsigned int i = 0; i < nRoom / MULTISIG_SIGOP_WEIGHT; ++i) script << OP_CHECKMULTISIG;
    for (unsigned int i = 0; i < nRoom % MULTISIG_SIGOP_WEIGHT; ++i) script << OP_CHECKSIGVERIFY;
    Mine(block);
    EXPECT_TRUE(Check(block).fOk);

    block.vtx[2].vin[0].scriptSig << OP_CHECKSIG;
    Mine(block);
    const Outcome r = Check(block);
    EXPECT_FALSE(r.fOk);
    EXPECT_EQ(r.strLog, "ERROR: CheckBlock() : out-of-bounds signature operation count\n");
}

TEST_F(CheckBlockTest, TargetsOutsideTheLimitOrNotPositiveAreRefusedBeforeHashing) {
    int64_t nTime = nMockNow;
    for (uint32_t nBits : {0u, 0x01000000u, 0x207fffffu + 1, 0x21010000u, 0x03800001u, 0x1f8fffffu}) {
        SCOPED_TRACE(StrFormat("%08x", nBits));
        SetMockTime(nTime += 10);  // each case's line gets past the rate limit of the one before
        CBlock block = BaseBlock();
        block.nBits = nBits;
        const Outcome r = Check(block);
        EXPECT_FALSE(r.fOk);
        EXPECT_EQ(r.strLog, "ERROR: CheckBlock() : nBits below minimum work\n");
        EXPECT_EQ(r.nHashes, 0u);
    }
    // the limit itself is fine, and so is a harder target that the hash happens to meet
    CBlock block = BaseBlock();
    block.nBits = 0x2040ffff;
    Mine(block);
    EXPECT_TRUE(Check(block).fOk);
}

TEST_F(CheckBlockTest, MainNetworkLimitApplies) {
    SelectParams(false);
    CBlock block = BaseBlock();  // carries the development chain's easier nBits
    const Outcome r = Check(block);
    EXPECT_FALSE(r.fOk);
    EXPECT_EQ(r.strLog, "ERROR: CheckBlock() : nBits below minimum work\n");
}

}  // namespace
