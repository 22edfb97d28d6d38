// Transactions from peers on a development chain whose first coinbases have matured: a child arriving
// before its parent waits in the orphan pool, the parent brings both into the memory pool, both are
// offered to the wallet and relayed with exactly their own bytes, and their request times are dropped.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "chain/orphans.h"
#include "net/protocol_handler.h"
#include "net_test_util.h"
#include "protocol_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace nettest;
using orvtest::DevnetChain;

class TxRelayTest : public nettest::ProtocolTest {
protected:
    TxRelayTest() : ProtocolTest(101) {}  // the coinbase of height 1 is mature at tip 101

    static bool InPool(const CTransaction& tx) {
        LOCK(csMemPool);
        return mapTransactions.count(tx.GetHash()) != 0;
    }
    static bool IsOrphan(const CTransaction& tx) {
        LOCK(csChain);
        return mapTxOrphans.count(tx.GetHash()) != 0;
    }
    static std::optional<Bytes> Cached(const CTransaction& tx) {
        LOCK(csRelayCache);
        const auto it = mapRelayCache.find(CInv(MSG_TX, tx.GetHash()));
        if (it == mapRelayCache.end()) return std::nullopt;
        return nettest::Unread(it->second);
    }
};

TEST_F(TxRelayTest, AnOrphanIsAcceptedWithItsParentAndBothAreRelayed) {
    const CKey key2 = DevnetChain::NewKey();
    const CTransaction txParent =
        DevnetChain::SignedSpend(vBlocks[0].vtx[0], 0, key, DevnetChain::PayTo(key2), 10 * UNITS_PER_COIN);
    const CTransaction txChild =
        DevnetChain::SignedSpend(txParent, 0, key2, DevnetChain::PayTo(key), 9 * UNITS_PER_COIN);
    const CInv invParent(MSG_TX, txParent.GetHash()), invChild(MSG_TX, txChild.GetHash());

    PeerOnSocketPair peerFrom, peerOther;
    Handshake(*peerFrom);
    Handshake(*peerOther);
    ListedPeers listed({peerFrom.get(), peerOther.get()});
    orvtest::ChainEventRecorder recorder;
    {
        LOCK(csChain);
        peerFrom->ScheduleRequest(invParent);
        peerFrom->ScheduleRequest(invChild);
    }

    {
        orvtest::LogCapture log;
        ASSERT_TRUE(Deliver(*peerFrom, "tx", Payload(txChild)));
        EXPECT_NE(log.Text().find("storing orphan tx " + txChild.GetHash().ToHex().substr(0, 6) + "\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(IsOrphan(txChild));
    EXPECT_FALSE(InPool(txChild));
    EXPECT_FALSE(Cached(txChild).has_value());
    EXPECT_TRUE(recorder.vWalletOffers.empty());

    // The parent comes with padding, which is neither relayed nor kept.
    {
        orvtest::LogCapture log;
        ASSERT_TRUE(Deliver(*peerFrom, "tx", nettest::Concat({Payload(txParent), Bytes{7, 7, 7}})));
        EXPECT_NE(log.Text().find("   accepted orphan tx " + txChild.GetHash().ToHex().substr(0, 6) + "\n"),
                  std::string::npos);
        EXPECT_NE(log.Text().find("ProcessMessage(tx) : 3 extra bytes\n"), std::string::npos);
    }
    EXPECT_TRUE(InPool(txParent));
    EXPECT_TRUE(InPool(txChild));
    EXPECT_FALSE(IsOrphan(txChild));
    {
        LOCK(csChain);
        EXPECT_TRUE(mapTxOrphans.empty());
        EXPECT_TRUE(mapTxOrphansByPrev.empty());
        EXPECT_EQ(mapRequestTimes.count(invParent), 0u);
        EXPECT_EQ(mapRequestTimes.count(invChild), 0u);
    }
    EXPECT_EQ(Cached(txParent), Payload(txParent));
    EXPECT_EQ(Cached(txChild), Payload(txChild));
    {
        LOCK(peerOther->csInv);
        EXPECT_EQ(peerOther->vInvQueued, (std::vector<CInv>{invParent, invChild}));
    }
    {
        // The sender already has both.
        LOCK(peerFrom->csInv);
        EXPECT_TRUE(peerFrom->vInvQueued.empty());
    }
    EXPECT_EQ(recorder.vWalletOffers, (std::vector<std::pair<uint256, uint256>>{
                                          {txParent.GetHash(), uint256()}, {txChild.GetHash(), uint256()}}));

    // Known already, or in conflict with the pool: neither relayed nor kept.
    const CTransaction txBadSpend =
        DevnetChain::SignedSpend(vBlocks[0].vtx[0], 0, key2, DevnetChain::PayTo(key), UNITS_PER_COIN);
    ASSERT_TRUE(Deliver(*peerFrom, "tx", Payload(txParent)));
    ASSERT_TRUE(Deliver(*peerFrom, "tx", Payload(txBadSpend)));
    EXPECT_FALSE(InPool(txBadSpend));
    EXPECT_FALSE(IsOrphan(txBadSpend));
    EXPECT_EQ(recorder.vWalletOffers.size(), 2u);
    LOCK(peerOther->csInv);
    EXPECT_EQ(peerOther->vInvQueued.size(), 2u);
}

}  // namespace
