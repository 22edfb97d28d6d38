// Transactions from peers on a development chain whose first coinbases have matured: a child arriving
// before its parent waits in the orphan pool, the parent brings both into the memory pool, both are
// offered to the wallet (a real wallet.dat holding the keys they pay) and relayed with exactly their own
// bytes, and their request times are dropped.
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
#include "support/wallet_fixture.h"

namespace {

using namespace nettest;
using orvtest::DevnetChain;

// The wallet's "AddToWallet" log lines in order: one for every transaction offered to a wallet that
// holds the key it pays.
std::vector<std::string> WalletAdds(const std::string& strLog) {
    std::vector<std::string> v;
    for (size_t pos = strLog.find("AddToWallet "); pos != std::string::npos;
         pos = strLog.find("AddToWallet ", pos + 1))
        v.push_back(strLog.substr(pos, strLog.find('\n', pos) - pos));
    return v;
}

std::string NewInWallet(const CTransaction& tx) {
    return "AddToWallet " + tx.GetHash().ToHex().substr(0, 6) + "  new";
}

class TxRelayTest : public nettest::ProtocolTest {
protected:
    TxRelayTest() : ProtocolTest(101) {}  // the coinbase of height 1 is mature at tip 101

    // wallet.dat open in the chain's directory, holding the key the chain's coinbases pay.
    void SetUp() override {
        ProtocolTest::SetUp();
        ResetWalletState();
        ASSERT_TRUE(OpenWallet());
        ASSERT_TRUE(AddKey(key));
    }
    void TearDown() override {
        ResetWalletState();
        ProtocolTest::TearDown();
    }

    // The wallet's record of tx, received loose (outside a block).
    static bool LooseInWallet(const CTransaction& tx) {
        LOCK(walletTxLock);
        const auto it = mapWalletTx.find(tx.GetHash());
        return it != mapWalletTx.end() && it->second.hashContainingBlock.IsNull();
    }
    static size_t WalletTxCount() {
        LOCK(walletTxLock);
        return mapWalletTx.size();
    }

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
    ASSERT_TRUE(AddKey(key2));  // so the wallet records both transactions it is offered
    const CTransaction txParent =
        DevnetChain::SignedSpend(vBlocks[0].vtx[0], 0, key, DevnetChain::PayTo(key2), 10 * UNITS_PER_COIN);
    const CTransaction txChild =
        DevnetChain::SignedSpend(txParent, 0, key2, DevnetChain::PayTo(key), 9 * UNITS_PER_COIN);
    const CInv invParent(MSG_TX, txParent.GetHash()), invChild(MSG_TX, txChild.GetHash());

    PeerOnSocketPair peerFrom, peerOther;
    Handshake(*peerFrom);
    Handshake(*peerOther);
    ListedPeers listed({peerFrom.get(), peerOther.get()});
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
        EXPECT_TRUE(WalletAdds(log.Text()).empty());  // not offered to the wallet
    }
    EXPECT_TRUE(IsOrphan(txChild));
    EXPECT_FALSE(InPool(txChild));
    EXPECT_FALSE(Cached(txChild).has_value());
    EXPECT_EQ(WalletTxCount(), 0u);

    // The parent comes with padding, which is neither relayed nor kept.
    {
        orvtest::LogCapture log;
        ASSERT_TRUE(Deliver(*peerFrom, "tx", nettest::Concat({Payload(txParent), Bytes{7, 7, 7}})));
        EXPECT_NE(log.Text().find("   accepted orphan tx " + txChild.GetHash().ToHex().substr(0, 6) + "\n"),
                  std::string::npos);
        EXPECT_NE(log.Text().find("ProcessMessage(tx) : 3 extra bytes\n"), std::string::npos);
        // Both offered to the wallet, the parent first, neither with a block.
        EXPECT_EQ(WalletAdds(log.Text()),
                  (std::vector<std::string>{NewInWallet(txParent), NewInWallet(txChild)}));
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
    EXPECT_TRUE(LooseInWallet(txParent));
    EXPECT_TRUE(LooseInWallet(txChild));

    // Known already, or in conflict with the pool: neither relayed nor kept.
    const CTransaction txBadSpend =
        DevnetChain::SignedSpend(vBlocks[0].vtx[0], 0, key2, DevnetChain::PayTo(key), UNITS_PER_COIN);
    {
        orvtest::LogCapture log;
        ASSERT_TRUE(Deliver(*peerFrom, "tx", Payload(txParent)));
        ASSERT_TRUE(Deliver(*peerFrom, "tx", Payload(txBadSpend)));
        EXPECT_TRUE(WalletAdds(log.Text()).empty());  // nothing more offered to the wallet
    }
    EXPECT_FALSE(InPool(txBadSpend));
    EXPECT_FALSE(IsOrphan(txBadSpend));
    EXPECT_EQ(WalletTxCount(), 2u);
    LOCK(peerOther->csInv);
    EXPECT_EQ(peerOther->vInvQueued.size(), 2u);
}

TEST_F(TxRelayTest, AnOrphanFailingForAnyOtherReasonIsDroppedWhenItsParentArrives) {
    const CKey keyOther = DevnetChain::NewKey();
    const CTransaction txParent = DevnetChain::SignedSpend(vBlocks[0].vtx[0], 0, key,
                                                           DevnetChain::PayTo(keyOther), 10 * UNITS_PER_COIN);
    // Signed with the wrong key: its input can be found once the parent is in, but never verifies.
    const CTransaction txBadChild =
        DevnetChain::SignedSpend(txParent, 0, key, DevnetChain::PayTo(key), 9 * UNITS_PER_COIN);
    PeerOnSocketPair peer;
    Handshake(*peer);

    ASSERT_TRUE(Deliver(*peer, "tx", Payload(txBadChild)));
    EXPECT_TRUE(IsOrphan(txBadChild));
    ASSERT_TRUE(Deliver(*peer, "tx", Payload(txParent)));
    EXPECT_TRUE(InPool(txParent));
    EXPECT_FALSE(InPool(txBadChild));
    EXPECT_FALSE(IsOrphan(txBadChild));  // its script is not run again with every later parent
    LOCK(csChain);
    EXPECT_TRUE(mapTxOrphansByPrev.empty());
    EXPECT_EQ(nOrphanTxBytes, 0u);
}

TEST_F(TxRelayTest, LooseAndOrderedPaymentsFollowTheSameSizeRule) {
    // Outputs of mature coinbases 1 and 2, each spent once one byte over the pool's cap and once at it.
    PeerOnSocketPair peer;
    Handshake(*peer);
    ListedPeers listed({peer.get()});
    const CTransaction txOver = DevnetChain::SpendOfSize(vBlocks[0].vtx[0], 0, key, MAX_POOL_TX_SIZE + 1);
    const CTransaction txAtCap = DevnetChain::SpendOfSize(vBlocks[0].vtx[0], 0, key, MAX_POOL_TX_SIZE);
    ASSERT_TRUE(Deliver(*peer, "tx", Payload(txOver)));
    EXPECT_FALSE(InPool(txOver));
    EXPECT_FALSE(IsOrphan(txOver));
    EXPECT_FALSE(Cached(txOver).has_value());
    ASSERT_TRUE(Deliver(*peer, "tx", Payload(txAtCap)));
    EXPECT_TRUE(InPool(txAtCap));

    // "submitorder" goes through the same admission: refused with 1 over the cap, taken at it.
    auto Order = [](const CTransaction& tx) {
        CWalletTransaction wtx;
        static_cast<CTransaction&>(wtx) = tx;
        return wtx;
    };
    auto SubmitResult = [&](const CTransaction& tx) {
        DrainSend(*peer);
        Deliver(*peer, "submitorder", Payload(uint256(0x15), Order(tx)));
        for (const SentMessage& msg : SentMessages(*peer)) {
            if (msg.strCommand != "reply") continue;
            CDataStream ss(msg.vchPayload, 0);
            uint256 hashReply;
            int32_t nResult = -1;
            ss >> hashReply >> nResult;
            return nResult;
        }
        return -1;
    };
    const CTransaction txOrderOver =
        DevnetChain::SpendOfSize(vBlocks[1].vtx[0], 0, key, MAX_POOL_TX_SIZE + 1);
    const CTransaction txOrderAtCap = DevnetChain::SpendOfSize(vBlocks[1].vtx[0], 0, key, MAX_POOL_TX_SIZE);
    EXPECT_EQ(SubmitResult(txOrderOver), 1);
    EXPECT_FALSE(InPool(txOrderOver));
    EXPECT_EQ(SubmitResult(txOrderAtCap), 0);
    EXPECT_TRUE(InPool(txOrderAtCap));
}

}  // namespace
