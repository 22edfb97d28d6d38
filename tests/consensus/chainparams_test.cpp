// The two networks' parameters, which one Params() serves, and that the genesis values of each are
// consistent with its own proof-of-work limit.
#include "consensus/chainparams.h"

#include <gtest/gtest.h>

#include "consensus/key.h"

namespace {

class ChainParamsTest : public ::testing::Test {
protected:
    void TearDown() override { SelectParams(false); }
};

TEST_F(ChainParamsTest, MainNetworkIsTheDefaultAndSelectionSwitches) {
    EXPECT_EQ(&Params(), &MainParams());
    SelectParams(true);
    EXPECT_EQ(&Params(), &DevnetParams());
    EXPECT_EQ(Params().strNetworkName, "devnet");
    SelectParams(false);
    EXPECT_EQ(&Params(), &MainParams());
    EXPECT_EQ(Params().strNetworkName, "main");
}

TEST_F(ChainParamsTest, MainNetwork) {
    const CChainParams& p = MainParams();
    EXPECT_EQ(p.pchMessageStart, (std::array<unsigned char, 4>{0xBF, 0x20, 0x5C, 0xFD}));
    EXPECT_EQ(p.nDefaultPort, 8433);
    EXPECT_EQ(p.bnPowLimit, (CBigNum(1) << 244) - CBigNum(1));
    EXPECT_EQ(p.nPowLimitCompact, 0x1f0fffffu);
    EXPECT_TRUE(p.fRetarget);
    EXPECT_TRUE(p.fMinersUseDataset);
    EXPECT_EQ(p.nGenesisTime, 1753315200u);
    EXPECT_EQ(p.nGenesisBits, 0x1f0fffffu);
}

TEST_F(ChainParamsTest, DevelopmentChain) {
    const CChainParams& p = DevnetParams();
    EXPECT_EQ(p.pchMessageStart, (std::array<unsigned char, 4>{0xC3, 0x7A, 0x1E, 0x94}));
    EXPECT_EQ(p.nDefaultPort, 18433);
    EXPECT_EQ(p.bnPowLimit, (CBigNum(1) << 255) - CBigNum(1));
    EXPECT_EQ(p.nPowLimitCompact, 0x207fffffu);
    EXPECT_FALSE(p.fRetarget);
    EXPECT_FALSE(p.fMinersUseDataset);
    EXPECT_EQ(p.nGenesisTime, MainParams().nGenesisTime);
    EXPECT_EQ(p.nGenesisBits, 0x207fffffu);
    // Same genesis transaction, different header: same merkle root, different block.
    EXPECT_EQ(p.vchGenesisPubKey, MainParams().vchGenesisPubKey);
    EXPECT_EQ(p.hashGenesisMerkleRoot, MainParams().hashGenesisMerkleRoot);
    EXPECT_NE(p.hashGenesisBlock, MainParams().hashGenesisBlock);
    // Nodes of the two networks must never take each other's messages or block files.
    EXPECT_NE(p.pchMessageStart, MainParams().pchMessageStart);
    EXPECT_NE(p.nDefaultPort, MainParams().nDefaultPort);
}

TEST_F(ChainParamsTest, EachNetworkIsConsistentWithItself) {
    for (const CChainParams* p : {&MainParams(), &DevnetParams()}) {
        SCOPED_TRACE(p->strNetworkName);
        EXPECT_EQ(p->bnPowLimit.ToCompactTarget(), p->nPowLimitCompact);
        // The genesis block is mined at the easiest target the network allows.
        EXPECT_EQ(p->nGenesisBits, p->nPowLimitCompact);
        EXPECT_LE(CBigNum::FromCompactTarget(p->nGenesisBits), p->bnPowLimit);
        EXPECT_FALSE(p->hashGenesisBlock.IsNull());

        // An uncompressed point that lies on secp256k1.
        ASSERT_EQ(p->vchGenesisPubKey.size(), 65u);
        EXPECT_EQ(p->vchGenesisPubKey[0], 0x04);
        CKey key;
        EXPECT_TRUE(key.SetPubKey(p->vchGenesisPubKey));
        std::vector<unsigned char> vchOffCurve = p->vchGenesisPubKey;
        vchOffCurve[64] ^= 0x01;
        EXPECT_FALSE(key.SetPubKey(vchOffCurve));
    }
}

}  // namespace
