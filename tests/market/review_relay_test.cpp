// "review" messages with the market joined to the peer network (InstallMarketSeams): an accepted review is
// stored and sent on, with its own bytes, to the other peers past "version", never back to its sender;
// a refused one (bad signature, or already stored) goes nowhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "market/review.h"
#include "market_test_util.h"
#include "net/protocol_test_util.h"

namespace {

using namespace nettest;
using markettest::NewKey;
using markettest::SignedReview;

class ReviewRelayTest : public ProtocolTest {
protected:
    ReviewRelayTest() : ProtocolTest(0) {}
    void SetUp() override {
        ProtocolTest::SetUp();
        InstallMarketSeams();
    }

    static std::vector<UserReview> StoredReviews(const uint256& hashUser) {
        CReviewDB db;
        std::vector<UserReview> vReviews;
        EXPECT_TRUE(db.ReadReviews(hashUser, vReviews));
        return vReviews;
    }
    // The "review" payloads the peer was sent; the send stream is emptied.
    static std::vector<Bytes> TakeSentReviews(CPeer& peer) {
        std::vector<Bytes> v;
        for (const SentMessage& msg : SentMessages(peer))
            if (msg.strCommand == "review") v.push_back(msg.vchPayload);
        DrainSend(peer);
        return v;
    }
};

TEST_F(ReviewRelayTest, AnAcceptedReviewIsStoredAndSentToTheOtherPeersOnce) {
    PeerOnSocketPair peerFrom, peerOther, peerNew;
    Handshake(*peerFrom);
    Handshake(*peerOther);
    DrainSend(*peerNew);  // no "version" from it yet
    ListedPeers listed({peerFrom.get(), peerOther.get(), peerNew.get()});

    const uint256 hashUser(0x4242);
    const UserReview review = SignedReview(NewKey(), hashUser, {{"rating", "5"}});
    const Bytes vchReview = Payload(review);
    UserReview forged = SignedReview(NewKey(), hashUser, {{"rating", "1"}});
    forged.mapValues["rating"] = "0";
    const Bytes vchForged = Payload(forged);

    struct Case {
        const char* pszName;
        Bytes vchPayload;
        bool fSentOn;
    };
    const Case cases[] = {
        {"bad signature", vchForged, false},
        {"new review", vchReview, true},
        {"the same review again", vchReview, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(Deliver(*peerFrom, "review", c.vchPayload));
        EXPECT_TRUE(TakeSentReviews(*peerFrom).empty());
        const std::vector<Bytes> vSent = TakeSentReviews(*peerOther);
        EXPECT_EQ(vSent, c.fSentOn ? std::vector<Bytes>{vchReview} : std::vector<Bytes>{});
        EXPECT_TRUE(TakeSentReviews(*peerNew).empty());
    }
    const std::vector<UserReview> vStored = StoredReviews(hashUser);
    ASSERT_EQ(vStored.size(), 1u);
    EXPECT_EQ(vStored[0].GetHash(), review.GetHash());

    // The other peer is not offered the review it was sent; the announcement waits only for the peer
    // that has not said "version" yet.
    const CInv inv(MSG_REVIEW, review.GetHash());
    ASSERT_TRUE(RunSendPass(*peerOther));
    EXPECT_TRUE(SentMessages(*peerOther).empty());
    LOCK(peerNew->csInv);
    EXPECT_EQ(std::count(peerNew->vInvQueued.begin(), peerNew->vInvQueued.end(), inv), 1);
}

TEST_F(ReviewRelayTest, AReviewComingBackFromAnotherPeerIsNotStoredOrSentAgain) {
    PeerOnSocketPair peerA, peerB;
    Handshake(*peerA);
    Handshake(*peerB);
    ListedPeers listed({peerA.get(), peerB.get()});
    const UserReview review = SignedReview(NewKey(), uint256(0x77), {{"rating", "3"}});
    ASSERT_TRUE(Deliver(*peerA, "review", Payload(review)));
    ASSERT_EQ(TakeSentReviews(*peerB).size(), 1u);

    // B sends it back: a second node would, before it learns that A has it.
    ASSERT_TRUE(Deliver(*peerB, "review", Payload(review)));
    EXPECT_TRUE(TakeSentReviews(*peerA).empty());
    EXPECT_TRUE(TakeSentReviews(*peerB).empty());
    EXPECT_EQ(StoredReviews(uint256(0x77)).size(), 1u);
}

}  // namespace
