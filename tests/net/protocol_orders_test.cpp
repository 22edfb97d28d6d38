// Orders, reviews and replies, with stand-ins for the wallet and the market installed in the protocol
// handler's seams: the key handed to an address and reused until its order is accepted, the bound on
// keys waiting for payment, refusals without a wallet and by the wallet, reviews relayed only when
// accepted and only with their own bytes, and pending-reply callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "consensus/script.h"
#include "net/protocol_handler.h"
#include "net_test_util.h"
#include "protocol_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace nettest;

struct Reply {
    uint256 hash;
    int32_t nResult = -1;
    std::optional<CScript> script;
};

// The one "reply" the peer was sent; it is taken out of the send stream.
Reply TakeReply(CPeer& peer) {
    const auto vSent = SentMessages(peer);
    nettest::DrainSend(peer);
    EXPECT_EQ(vSent.size(), 1u);
    if (vSent.size() != 1u) return {};
    EXPECT_EQ(vSent[0].strCommand, "reply");
    CDataStream ss(vSent[0].vchPayload, 0);
    Reply reply;
    ss >> reply.hash >> reply.nResult;
    if (!ss.empty()) {
        CScript script;
        ss >> script;
        reply.script = script;
    }
    EXPECT_TRUE(ss.empty());
    return reply;
}

CPeerAddress AddressNumber(unsigned int n) {
    return CPeerAddress::FromBytes(10, 200, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n),
                                   4000, NODE_NETWORK);
}

// A wallet that hands out numbered keys and records what the orders do.
struct FakeWallet {
    int nKeysMade = 0;
    bool fAccept = true;
    std::vector<CWalletTransaction> vAdded;
    std::vector<uint256> vRelayed;

    static Bytes KeyNumber(int n) {
        Bytes v(65, static_cast<unsigned char>(n));
        v[0] = 0x04;
        return v;
    }
    void Install() {
        nethooks::GenerateNewKey.Install([this] { return KeyNumber(++nKeysMade); });
        nethooks::AcceptWalletTransaction.Install(
            [this](const CWalletTransaction&, CTxDB&) { return fAccept; });
        nethooks::AddToWallet.Install([this](const CWalletTransaction& wtx) {
            vAdded.push_back(wtx);
            return true;
        });
        nethooks::RelayWalletTx.Install(
            [this](const CWalletTransaction& wtx, CTxDB&) { vRelayed.push_back(wtx.GetHash()); });
    }
};

class OrderTest : public nettest::ProtocolTest {
protected:
    OrderTest() : ProtocolTest(0) {}

    static CWalletTransaction Order(int64_t nValue) {
        CWalletTransaction wtx;
        wtx.vin.emplace_back(COutPoint(uint256(0x51), 0));
        wtx.vout.emplace_back(nValue, CScript() << OP_TRUE);
        wtx.vOrderLines.emplace_back("item", "one");
        return wtx;
    }
    static Reply CheckOrder(CPeer& peer, const uint256& hashReply, bool fExpectAccepted = true) {
        EXPECT_EQ(Deliver(peer, "checkorder", Payload(hashReply, Order(1))), fExpectAccepted);
        return TakeReply(peer);
    }
};

TEST_F(OrderTest, AnAddressKeepsItsKeyUntilItsOrderIsAccepted) {
    FakeWallet wallet;
    wallet.Install();
    PeerOnSocketPair peerA(false, AddressNumber(1)), peerB(false, AddressNumber(2));
    Handshake(*peerA);
    Handshake(*peerB);
    const CScript scriptKey1 = PayToKeyScript(FakeWallet::KeyNumber(1));
    ASSERT_EQ(scriptKey1.size(), 67u);
    EXPECT_EQ(scriptKey1.back(), 0xAC);

    Reply reply = CheckOrder(*peerA, uint256(0x11));
    EXPECT_EQ(reply.hash, uint256(0x11));
    EXPECT_EQ(reply.nResult, 0);
    EXPECT_EQ(reply.script, scriptKey1);
    EXPECT_EQ(CheckOrder(*peerA, uint256(0x12)).script, scriptKey1);
    EXPECT_EQ(CheckOrder(*peerB, uint256(0x13)).script, PayToKeyScript(FakeWallet::KeyNumber(2)));
    {
        // A new connection from the same address is the same customer.
        PeerOnSocketPair peerAgain(true, AddressNumber(1));
        Handshake(*peerAgain);
        EXPECT_EQ(CheckOrder(*peerAgain, uint256(0x14)).script, scriptKey1);
    }
    EXPECT_EQ(wallet.nKeysMade, 2);

    const CWalletTransaction order = Order(7);
    ASSERT_TRUE(Deliver(*peerA, "submitorder", Payload(uint256(0x15), order)));
    reply = TakeReply(*peerA);
    EXPECT_EQ(reply.hash, uint256(0x15));
    EXPECT_EQ(reply.nResult, 0);
    EXPECT_FALSE(reply.script.has_value());
    ASSERT_EQ(wallet.vAdded.size(), 1u);
    EXPECT_EQ(wallet.vAdded[0].GetHash(), order.GetHash());
    EXPECT_EQ(wallet.vAdded[0].fReceivedAtTxTime, 1u);
    EXPECT_EQ(wallet.vAdded[0].vOrderLines, order.vOrderLines);
    EXPECT_EQ(wallet.vRelayed, (std::vector<uint256>{order.GetHash()}));

    // The paid key is not handed out again; the other address keeps its own.
    EXPECT_EQ(CheckOrder(*peerA, uint256(0x16)).script, PayToKeyScript(FakeWallet::KeyNumber(3)));
    EXPECT_EQ(CheckOrder(*peerB, uint256(0x17)).script, PayToKeyScript(FakeWallet::KeyNumber(2)));
}

TEST_F(OrderTest, RefusedOrdersAreAnsweredWithOne) {
    PeerOnSocketPair peer;
    Handshake(*peer);

    // Without a wallet no key is handed out and no order is taken.
    EXPECT_EQ(CheckOrder(*peer, uint256(1), false).nResult, 1);
    {
        orvtest::LogCapture log;
        EXPECT_FALSE(Deliver(*peer, "submitorder", Payload(uint256(2), Order(1))));
        EXPECT_NE(log.Text().find("ERROR: submitorder AcceptWalletTransaction() failed, returning error 1\n"),
                  std::string::npos);
    }
    Reply reply = TakeReply(*peer);
    EXPECT_EQ(reply.hash, uint256(2));
    EXPECT_EQ(reply.nResult, 1);
    EXPECT_TRUE(mapReuseKey.empty());

    // A wallet refusing the payment keeps the key for the next attempt and records nothing.
    FakeWallet wallet;
    wallet.fAccept = false;
    wallet.Install();
    EXPECT_EQ(CheckOrder(*peer, uint256(3)).nResult, 0);
    EXPECT_FALSE(Deliver(*peer, "submitorder", Payload(uint256(4), Order(1))));
    EXPECT_EQ(TakeReply(*peer).nResult, 1);
    EXPECT_TRUE(wallet.vAdded.empty());
    EXPECT_TRUE(wallet.vRelayed.empty());
    EXPECT_EQ(CheckOrder(*peer, uint256(5)).script, PayToKeyScript(FakeWallet::KeyNumber(1)));
    EXPECT_EQ(wallet.nKeysMade, 1);
}

// What a peer says about its order beyond the transaction is not taken: a block, a merkle branch or the
// sent and spent flags would be merged into a record the wallet already holds for that transaction (the
// only fields a merge takes), marking its coins spent or placing it in a block it is not in. A coinbase,
// which the memory pool never checks, is refused outright.
TEST_F(OrderTest, AnOrderIsStoredWithoutThePeersBlockDataOrFlagsAndNeverAsACoinbase) {
    FakeWallet wallet;
    wallet.Install();
    PeerOnSocketPair peer;
    Handshake(*peer);

    CWalletTransaction order = Order(7);
    order.hashContainingBlock = uint256(0xB10C);
    order.vMerklePath = {uint256(1), uint256(2)};
    order.nTxIndexInBlock = 3;
    order.fSentByMe = true;
    order.fSpentFlag = true;
    order.nReceivedTime = 12345;
    order.mapNotes["comment"] = "for the blue one";
    ASSERT_TRUE(Deliver(*peer, "submitorder", Payload(uint256(0x21), order)));
    EXPECT_EQ(TakeReply(*peer).nResult, 0);
    ASSERT_EQ(wallet.vAdded.size(), 1u);
    const CWalletTransaction& stored = wallet.vAdded[0];
    EXPECT_EQ(stored.GetHash(), order.GetHash());
    EXPECT_TRUE(stored.hashContainingBlock.IsNull());
    EXPECT_TRUE(stored.vMerklePath.empty());
    EXPECT_EQ(stored.nTxIndexInBlock, -1);
    EXPECT_FALSE(stored.fSentByMe);
    EXPECT_FALSE(stored.fSpentFlag);
    EXPECT_EQ(stored.nReceivedTime, 0u);
    EXPECT_EQ(stored.fReceivedAtTxTime, 1u);
    EXPECT_EQ(stored.vOrderLines, order.vOrderLines);
    EXPECT_EQ(stored.mapNotes, order.mapNotes);

    CWalletTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint());
    coinbase.vin[0].scriptSig = CScript() << OP_TRUE << OP_TRUE;
    coinbase.vout.emplace_back(50 * UNITS_PER_COIN, CScript() << OP_TRUE);
    ASSERT_TRUE(coinbase.IsCoinbaseTx());
    EXPECT_FALSE(Deliver(*peer, "submitorder", Payload(uint256(0x22), coinbase)));
    EXPECT_EQ(TakeReply(*peer).nResult, 1);
    EXPECT_EQ(wallet.vAdded.size(), 1u);
    EXPECT_EQ(wallet.vRelayed.size(), 1u);
}

TEST_F(OrderTest, KeysWaitingForPaymentAreBounded) {
    FakeWallet wallet;
    wallet.Install();
    // Each connection from a new address, as an inbound overlay peer reconnecting in a loop looks.
    for (unsigned int n = 0; n < MAX_ORDER_KEYS; ++n) {
        PeerOnSocketPair peer(true, AddressNumber(n));
        Handshake(*peer);
        ASSERT_EQ(CheckOrder(*peer, uint256(n)).nResult, 0);
    }
    EXPECT_EQ(wallet.nKeysMade, static_cast<int>(MAX_ORDER_KEYS));

    PeerOnSocketPair peerNew(true, AddressNumber(MAX_ORDER_KEYS));
    Handshake(*peerNew);
    Reply reply = CheckOrder(*peerNew, uint256(0x100), false);
    EXPECT_EQ(reply.nResult, 1);
    EXPECT_FALSE(reply.script.has_value());
    EXPECT_EQ(wallet.nKeysMade, static_cast<int>(MAX_ORDER_KEYS));
    EXPECT_EQ(mapReuseKey.size(), MAX_ORDER_KEYS);

    // An address that already holds a key still gets it, and a paid order makes room.
    PeerOnSocketPair peerOld(true, AddressNumber(7));
    Handshake(*peerOld);
    EXPECT_EQ(CheckOrder(*peerOld, uint256(0x101)).script, PayToKeyScript(FakeWallet::KeyNumber(8)));
    ASSERT_TRUE(Deliver(*peerOld, "submitorder", Payload(uint256(0x102), Order(1))));
    EXPECT_EQ(TakeReply(*peerOld).nResult, 0);
    EXPECT_EQ(CheckOrder(*peerNew, uint256(0x103)).nResult, 0);
    EXPECT_EQ(wallet.nKeysMade, static_cast<int>(MAX_ORDER_KEYS) + 1);
}

TEST_F(OrderTest, RepliesReachTheirPendingCallbackOnce) {
    struct Seen {
        int nCalls = 0;
        Bytes vchRest;
    } seen;
    const PeerReplyCallback callback = [](void* pArg, CDataStream& vRecv) {
        Seen* p = static_cast<Seen*>(pArg);
        ++p->nCalls;
        p->vchRest = nettest::Unread(vRecv);
        vRecv.ignore(vRecv.size());
    };
    PeerOnSocketPair peer;
    Handshake(*peer);
    {
        LOCK(peer->csPendingReplies);
        peer->mapPendingReplies[uint256(0x42)] = {callback, &seen};
    }
    EXPECT_TRUE(Deliver(*peer, "reply", Payload(uint256(0x41), int32_t{0})));
    EXPECT_EQ(seen.nCalls, 0);
    EXPECT_TRUE(Deliver(*peer, "reply", Payload(uint256(0x42), int32_t{1}, std::string("x"))));
    EXPECT_EQ(seen.nCalls, 1);
    EXPECT_EQ(seen.vchRest, Payload(int32_t{1}, std::string("x")));
    EXPECT_TRUE(Deliver(*peer, "reply", Payload(uint256(0x42), int32_t{1})));
    EXPECT_EQ(seen.nCalls, 1);
    LOCK(peer->csPendingReplies);
    EXPECT_TRUE(peer->mapPendingReplies.empty());
}

TEST_F(OrderTest, ReviewsAreRelayedWhenAcceptedWithTheirOwnBytes) {
    // A stand-in review: its hash, then a verdict the acceptor judges.
    nethooks::AcceptReview.Install([](CDataStream& vRecv, uint256& hashRet) {
        std::string strVerdict;
        vRecv >> hashRet >> strVerdict;
        return strVerdict == "good";
    });
    struct Case {
        const char* pszName;
        uint256 hash;
        std::string strVerdict;
        bool fRelayed;
    };
    const Case cases[] = {
        {"accepted", uint256(0xA1), "good", true},
        {"refused", uint256(0xA2), "bad", false},
    };
    PeerOnSocketPair peer, peerOther;
    Handshake(*peer);
    ListedPeers listed({peer.get(), peerOther.get()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CInv inv(MSG_REVIEW, c.hash);
        {
            LOCK(csChain);
            peer->ScheduleRequest(inv);
        }
        const Bytes vchReview = Payload(c.hash, c.strVerdict);
        orvtest::LogCapture log;
        ASSERT_TRUE(Deliver(*peer, "review", nettest::Concat({vchReview, Bytes{0, 0}})));
        EXPECT_NE(log.Text().find("ProcessMessage(review) : 2 extra bytes\n"), std::string::npos);
        {
            LOCK(peer->csInv);
            EXPECT_TRUE(peer->setInvSeen.contains(inv));
            EXPECT_TRUE(peer->vInvQueued.empty());
        }
        {
            LOCK(peerOther->csInv);
            EXPECT_EQ(std::find(peerOther->vInvQueued.begin(), peerOther->vInvQueued.end(), inv) !=
                          peerOther->vInvQueued.end(),
                      c.fRelayed);
        }
        {
            LOCK(csChain);
            EXPECT_EQ(mapRequestTimes.count(inv), c.fRelayed ? 0u : 1u);
        }
        LOCK(csRelayCache);
        const auto it = mapRelayCache.find(inv);
        ASSERT_EQ(it != mapRelayCache.end(), c.fRelayed);
        if (c.fRelayed) {
            EXPECT_EQ(nettest::Unread(it->second), vchReview);
        }
    }

    // Without the market nothing is read, marked or relayed.
    nethooks::AcceptReview.Install({});
    Bytes vchLeft;
    ASSERT_TRUE(Deliver(*peer, "review", Payload(uint256(0xA3), std::string("good")), &vchLeft));
    EXPECT_EQ(vchLeft, Payload(uint256(0xA3), std::string("good")));
    LOCK(peer->csInv);
    EXPECT_FALSE(peer->setInvSeen.contains(CInv(MSG_REVIEW, uint256(0xA3))));
}

}  // namespace
