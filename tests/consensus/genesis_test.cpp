// The genesis transaction's exact bytes, both networks' genesis blocks against their built-in constants
// and their proof of work, the genesis search (progress, nonce overflow, result lines), and the check
// that stops a node whose genesis constants do not match its genesis block.
#include "consensus/genesis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/chainparams.h"
#include "consensus/difficulty.h"
#include "consensus/randomx_pow.h"
#include "runtime/hash.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using orvtest::LogCapture;
using orvtest::UseTestDataDir;

std::vector<unsigned char> Bytes(std::initializer_list<unsigned char> il) {
    return il;
}

class GenesisTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestDataDir();
        SelectParams(false);
    }
    void TearDown() override { SelectParams(false); }
};

TEST_F(GenesisTest, TransactionHasTheExactScriptsAndSize) {
    const CTransaction tx = BuildGenesisTransaction();
    EXPECT_EQ(SerializedLength(tx, STREAM_DISK), 197u);
    EXPECT_EQ(tx.nVersion, 1);
    EXPECT_EQ(tx.nLockTime, 0u);
    ASSERT_TRUE(tx.IsCoinbaseTx());
    EXPECT_EQ(tx.vin[0].nSequence, 0xFFFFFFFFu);

    std::vector<unsigned char> vchScriptSig = Bytes({0x04, 0xFF, 0xFF, 0x00, 0x1D, 0x01, 0x04, 0x3E});
    const std::string strText = "Orvalith 24/Jul/2026 Fair launch: one CPU one vote, no premine";
    vchScriptSig.insert(vchScriptSig.end(), strText.begin(), strText.end());
    ASSERT_EQ(vchScriptSig.size(), 70u);
    EXPECT_EQ(static_cast<const std::vector<unsigned char>&>(tx.vin[0].scriptSig), vchScriptSig);

    ASSERT_EQ(tx.vout.size(), 1u);
    EXPECT_EQ(tx.vout[0].nValue, 5000000000LL);
    std::vector<unsigned char> vchScriptPubKey = {0x41};
    const std::vector<unsigned char>& vchKey = Params().vchGenesisPubKey;
    vchScriptPubKey.insert(vchScriptPubKey.end(), vchKey.begin(), vchKey.end());
    vchScriptPubKey.push_back(0xAC);
    ASSERT_EQ(vchScriptPubKey.size(), 67u);
    EXPECT_EQ(static_cast<const std::vector<unsigned char>&>(tx.vout[0].scriptPubKey), vchScriptPubKey);

    EXPECT_TRUE(CheckTransaction(tx));
}

TEST_F(GenesisTest, BlocksMatchTheBuiltInConstants) {
    for (bool fDevnet : {false, true}) {
        SelectParams(fDevnet);
        const CChainParams& p = Params();
        SCOPED_TRACE(p.strNetworkName);
        const CBlock block = BuildGenesisBlock();
        ASSERT_EQ(block.vtx.size(), 1u);
        EXPECT_EQ(block.nVersion, 1);
        EXPECT_TRUE(block.hashPrevBlock.IsNull());
        EXPECT_EQ(block.nTime, 1753315200u);
        EXPECT_EQ(block.nBits, p.nGenesisBits);
        EXPECT_EQ(block.nNonce, p.nGenesisNonce);
        // With one transaction the merkle root is that transaction's hash.
        EXPECT_EQ(block.hashMerkleRoot, block.vtx[0].GetHash());
        EXPECT_EQ(block.hashMerkleRoot, p.hashGenesisMerkleRoot);
        EXPECT_EQ(block.GetHash(), p.hashGenesisBlock);
        EXPECT_EQ(block.GetHash(), Hash256(block.HeaderBytes()));
        // Stored as one record: 80-byte header, one count byte, the 197-byte transaction.
        EXPECT_EQ(SerializedLength(block, STREAM_DISK), 278u);
    }
    // The values found once by the search and built in (independently recomputed when they were found).
    EXPECT_EQ(MainParams().hashGenesisMerkleRoot.ToHex(),
              "e365eb9bdbf4f3379f6e109db2bc28d9540f3da284c69d30469f2a764772c0fc");
    EXPECT_EQ(MainParams().hashGenesisBlock.ToHex(),
              "34488d04693b07ced3afff69bd37e88e4bec675900e871e1d6ea76a0ee0aec7b");
    EXPECT_EQ(MainParams().nGenesisNonce, 3138u);
    EXPECT_EQ(DevnetParams().hashGenesisBlock.ToHex(),
              "49d551795e1c7e5c589c1f0294122eb9e07b7ae2adc9397f1e4913a419c67dd6");
    EXPECT_EQ(DevnetParams().nGenesisNonce, 0u);
}

// One process pays the RandomX set-up for every proof-of-work fact about the genesis blocks.
TEST_F(GenesisTest, BlocksMeetTheirProofOfWorkAndTheSearchFindsThem) {
    struct Case {
        bool fDevnet;
        const char* pszPowHash;
    };
    const Case vCases[] = {
        {false, "000d6711394be509d6370435033d7c8ac252b464db00d15b2c1df1402711a038"},
        {true, "5947a0c7dd4947cdabb3a2dddbd5054bbcbb67e592e9db40e5c80464324134a7"},
    };
    for (const Case& c : vCases) {
        SelectParams(c.fDevnet);
        SCOPED_TRACE(Params().strNetworkName);
        CBlock block = BuildGenesisBlock();
        const std::vector<unsigned char> vchHeader = block.HeaderBytes();
        const uint256 hashPow = RandomXHash(vchHeader.data(), vchHeader.size());
        EXPECT_EQ(hashPow.ToHex(), c.pszPowHash);
        EXPECT_TRUE(HashMeetsTarget(hashPow, block.nBits));
        EXPECT_TRUE(CheckBlock(block));

        // A node whose constants match never searches.
        const uint64_t nCount = RandomXVerifyCount();
        LogCapture tail;
        CheckGenesisBlock(block);
        EXPECT_EQ(RandomXVerifyCount(), nCount);
        EXPECT_EQ(tail.Text(), "");
    }

    // The main nonce is the first that works: the one before it does not.
    SelectParams(false);
    CBlock blockBefore = BuildGenesisBlock();
    --blockBefore.nNonce;
    const std::vector<unsigned char> vchBefore = blockBefore.HeaderBytes();
    EXPECT_FALSE(HashMeetsTarget(RandomXHash(vchBefore.data(), vchBefore.size()), blockBefore.nBits));

    // A search on the development chain through a nonce wrap: 0xFFFFFFFF and then 0 fail at this time
    // stamp, so nTime moves on and nonce 1 succeeds.
    SelectParams(true);
    CBlock block = BuildGenesisBlock();
    block.nTime = 1753315203;
    block.nNonce = 0xFFFFFFFF;
    LogCapture tail;
    const uint64_t nCount = RandomXVerifyCount();
    SearchGenesisBlock(block);
    EXPECT_EQ(RandomXVerifyCount(), nCount + 3);
    EXPECT_EQ(block.nTime, 1753315204u);
    EXPECT_EQ(block.nNonce, 1u);
    EXPECT_EQ(tail.Text(),
              "Mining Orvalith genesis block (RandomX)...\n"
              "nonce overflow, incrementing nTime\n"
              "nonce 0\r"
              "\n=== ORVALITH GENESIS (RandomX) FOUND ===\n"
              "nTime   = 1753315204\n"
              "nNonce  = 1  (0x00000001)\n"
              "powhash = 54a8307323b5f7ae55ae75053e830a2b791725d0a28f45fcda7017fc3bdbe9c3\n"
              "hash    = 352a6f13fe4039986744fd8e1d6b7d1f8e8defd644e9a1df7f039f57364bdc6f\n"
              "merkle  = e365eb9bdbf4f3379f6e109db2bc28d9540f3da284c69d30469f2a764772c0fc\n"
              "========================================\n");
}

// Runs in a child process: the check aborts the process, in release builds too.
TEST_F(GenesisTest, MismatchedConstantsStopTheProcessNamingTheEquality) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SelectParams(true);

    // A changed header: the search finds a nonce for it, but its hash is not the built-in one.
    EXPECT_DEATH(
        {
            CBlock block = BuildGenesisBlock();
            block.nTime += 1;
            CheckGenesisBlock(block);
        },
        "Assertion `block\\.GetHash\\(\\) == hashGenesisBlock' failed");

    // A changed transaction: the merkle root is the first equality to break.
    EXPECT_DEATH(
        {
            CBlock block = BuildGenesisBlock();
            block.vtx[0].nLockTime = 1;
            block.hashMerkleRoot = block.ComputeMerkleTree();
            CheckGenesisBlock(block);
        },
        "Assertion `block\\.hashMerkleRoot == hashGenesisMerkleRoot' failed");
}

}  // namespace
