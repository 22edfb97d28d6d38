// Block requests on a development chain of 30 blocks: the locator's shape and byte form, "getblocks"
// sent once per start and stop, the best height in "version", and the chain asking a peer for the
// ancestors of an orphan block through the seams the network installs.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "chain/chainstate.h"
#include "consensus/block.h"
#include "consensus/chainparams.h"
#include "net/net.h"
#include "net/peer.h"
#include "net_test_util.h"
#include "support/chain_fixture.h"
#include "support/seam_util.h"
#include "wallet/wallet.h"

namespace {

using nettest::Bytes;
using nettest::PeerOnSocketPair;
using nettest::SentMessages;
using orvtest::DevnetChain;

class LocatorTest : public orvtest::DevnetChainTest {
protected:
    void SetUp() override {
        DevnetChainTest::SetUp();
        key = DevnetChain::NewKey();
        chain->ExtendBy(30, key);
        ASSERT_EQ(chain->Height(), 30);
    }

    static std::vector<uint256> HashesAt(const std::vector<int>& vHeights) {
        std::vector<uint256> v;
        for (int nHeight : vHeights) v.push_back(DevnetChain::BestChainAt(nHeight)->BlockHash());
        return v;
    }

    // The "getblocks" payload for a start and a stop, as a peer stream of version 101 carries it.
    static Bytes GetBlocksPayload(const CBlockIndex* pindex, const uint256& hashStop) {
        LOCK(csChain);
        CDataStream ss(0, PROTOCOL_VERSION);
        ss << CChainLocator(pindex) << hashStop;
        return nettest::Unread(ss);
    }

    CKey key;
};

TEST_F(LocatorTest, TenSingleStepsThenDoublingThenGenesis) {
    LOCK(csChain);
    struct Case {
        const char* pszName;
        int nStart;  // -1: no entry
        std::vector<int> vHeights;
    };
    const Case cases[] = {
        {"from the tip", 30, {30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 17, 13, 5, 0}},
        {"from height 12", 12, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"landing on the genesis block", 5, {5, 4, 3, 2, 1, 0, 0}},
        {"from the genesis block", 0, {0, 0}},
        {"from no entry", -1, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CBlockIndex* pindex = c.nStart >= 0 ? DevnetChain::BestChainAt(c.nStart) : nullptr;
        EXPECT_EQ(CChainLocator(pindex).vHave, HashesAt(c.vHeights));
    }
    EXPECT_EQ(CChainLocator(nullptr).vHave.front(), DevnetParams().hashGenesisBlock);
}

TEST_F(LocatorTest, WireFormCarriesTheStreamVersionExceptWhenHashed) {
    LOCK(csChain);
    const CChainLocator locator(DevnetChain::BestChainAt(3));  // 3, 2, 1, 0, 0

    CDataStream ssNet(0, 90);
    ssNet << locator;
    ASSERT_EQ(ssNet.size(), 4u + 1 + 5 * 32);
    EXPECT_EQ(Bytes(ssNet.begin(), ssNet.begin() + 5), (Bytes{90, 0, 0, 0, 5}));

    CDataStream ssHash(STREAM_HASH);
    ssHash << locator;
    EXPECT_EQ(ssHash.size(), 1u + 5 * 32);

    CChainLocator back;
    ssNet >> back;
    EXPECT_EQ(back.vHave, locator.vHave);
    EXPECT_TRUE(ssNet.empty());
}

TEST_F(LocatorTest, VersionCarriesTheBestHeight) {
    PeerOnSocketPair peer;
    const auto vSent = SentMessages(*peer);
    ASSERT_EQ(vSent.size(), 1u);
    ASSERT_EQ(vSent[0].vchPayload.size(), 50u);
    EXPECT_EQ(Bytes(vSent[0].vchPayload.end() - 4, vSent[0].vchPayload.end()), (Bytes{30, 0, 0, 0}));
}

TEST_F(LocatorTest, GetBlocksIsSentOncePerStartAndStop) {
    PeerOnSocketPair peer;
    nettest::DrainSend(*peer);
    const CBlockIndex* pindexTip = DevnetChain::BestChainAt(30);
    const uint256 hashStop = DevnetChain::BestChainAt(7)->BlockHash();

    RequestBlocksFrom(peer.get(), pindexTip, uint256());
    RequestBlocksFrom(peer.get(), pindexTip, uint256());
    RequestBlocksFrom(peer.get(), pindexTip, hashStop);
    RequestBlocksFrom(peer.get(), pindexTip, uint256());  // only the last request is remembered

    const auto vSent = SentMessages(*peer);
    ASSERT_EQ(vSent.size(), 3u);
    for (const auto& msg : vSent) EXPECT_EQ(msg.strCommand, "getblocks");
    EXPECT_EQ(vSent[0].vchPayload, GetBlocksPayload(pindexTip, uint256()));
    EXPECT_EQ(vSent[1].vchPayload, GetBlocksPayload(pindexTip, hashStop));
    EXPECT_EQ(vSent[2].vchPayload, vSent[0].vchPayload);
    LOCK(csChain);
    EXPECT_EQ(peer->pLastLocatorStart, pindexTip);
    EXPECT_EQ(peer->hashLastLocatorStop, uint256());
}

TEST_F(LocatorTest, AnOrphanBlockFromAPeerAsksThatPeerForItsAncestors) {
    PeerOnSocketPair peer;
    nettest::ListedPeers listed({peer.get()});
    nettest::DrainSend(*peer);
    auto restore = std::make_unique<orvtest::SeamsRestorer>(
        chainhooks::AnnounceInventory, chainhooks::RequestBlocksFrom, wallethooks::RelayTransaction);
    InstallNetSeams();

    // A parent the node never sees, and its child, which arrives from the peer.
    orvtest::UnindexedBlock parent = chain->BuildUnindexedBlock(nullptr, key);
    const CBlock& blockParent = parent.block;
    const uint256& hashParent = parent.hash;
    const CBlock blockOrphan = chain->BuildBlock(&parent.index, key);
    EXPECT_TRUE(chain->Submit(blockOrphan, peer.get()));  // kept as an orphan

    // The new tip the parent makes is announced to the listed peer.
    EXPECT_TRUE(chain->Submit(blockParent, peer.get()));
    restore.reset();

    const auto vSent = SentMessages(*peer);
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strCommand, "getblocks");
    EXPECT_EQ(vSent[0].vchPayload, GetBlocksPayload(DevnetChain::BestChainAt(30), blockOrphan.GetHash()));
    EXPECT_EQ(chain->Height(), 32);
    LOCK(peer->csInv);
    EXPECT_EQ(peer->vInvQueued,
              (std::vector<CInv>{CInv(MSG_BLOCK, hashParent), CInv(MSG_BLOCK, blockOrphan.GetHash())}));
}

}  // namespace
