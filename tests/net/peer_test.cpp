// A peer's record: the "version" it queues on creation, message composition (size patched in, abort
// without trace, serialization failures, the send lock held only while a message is open), hold counts,
// inventory bookkeeping, the request schedule, synthetic overlay addresses and the socket it owns.
#include "net/peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "consensus/chainparams.h"
#include "net/net.h"
#include "net_test_util.h"
#include "support/log_capture.h"

namespace {

using nettest::Bytes;
using nettest::PeerOnSocketPair;
using nettest::SentMessages;

// Whether another thread can take the mutex right now (a recursive mutex always admits its owner).
bool FreeForOtherThreads(CRecursiveMutex& cs) {
    return std::async(std::launch::async, [&cs] { return CTryLockGuard(cs).owns_lock(); }).get();
}

// A value whose serialization fails midway, after writing some bytes.
struct FailingValue {
    template <typename Stream>
    void Serialize(Stream& s) const {
        ::Serialize(s, uint32_t{0xDEADBEEF});
        throw stream_failure("FailingValue : cannot serialize");
    }
};

Bytes LittleEndian(uint64_t n, size_t nBytes) {
    Bytes v;
    for (size_t i = 0; i < nBytes; ++i) v.push_back(static_cast<unsigned char>(n >> (8 * i)));
    return v;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SelectParams(false);
        LOCK(csChain);
        ResetChainState();  // best height -1: no chain loaded
    }
    void TearDown() override {
        SetMockTime(0);
        nTimeOffset = 0;
    }
};

TEST_F(PeerTest, VersionIsQueuedWithTheExactPayload) {
    const int64_t nNow = 1800000000;
    SetMockTime(nNow);
    nTimeOffset = 7;  // inbound peers are told the adjusted time, dialled ones the system time
    const CPeerAddress addr = CPeerAddress::FromBytes(10, 171, 205, 239, 0x1234, 1);
    for (const bool fInbound : {false, true}) {
        SCOPED_TRACE(fInbound ? "inbound" : "outbound");
        PeerOnSocketPair peer(fInbound, addr);
        const auto vSent = SentMessages(*peer);
        ASSERT_EQ(vSent.size(), 1u);
        EXPECT_EQ(vSent[0].strCommand, "version");

        const Bytes vchExpected = nettest::Concat({
            {0x65, 0, 0, 0},     // protocol version 101
            LittleEndian(1, 8),  // services: serves blocks
            LittleEndian(static_cast<uint64_t>(fInbound ? nNow + 7 : nNow), 8),
            LittleEndian(1, 8),                          // the peer's address: services
            {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF},  // IPv4-mapped prefix
            {10, 171, 205, 239},                         // address bytes as stored
            {0x12, 0x34},                                // port in network order
            {0xFF, 0xFF, 0xFF, 0xFF},                    // best height -1: no chain
        });
        EXPECT_EQ(vSent[0].vchPayload, vchExpected);
        EXPECT_EQ(peer->fInboundLink, fInbound);
        EXPECT_EQ(peer->nPeerHeight, -1);
        EXPECT_EQ(peer->nConnectedAt, nNow);
        EXPECT_EQ(peer->nSendDrainedAt, nNow);
        EXPECT_EQ(peer->nOpenMessageStart, CPeer::NO_OPEN_MESSAGE);
        EXPECT_TRUE(FreeForOtherThreads(peer->csSend));
    }
}

TEST_F(PeerTest, CompositionPatchesTheSizeAndReleasesTheSendLock) {
    PeerOnSocketPair peer;
    nettest::DrainSend(*peer);

    peer->BeginPeerMessage("inv");
    EXPECT_FALSE(FreeForOtherThreads(peer->csSend));
    EXPECT_EQ(peer->nOpenMessageStart, 0u);
    peer->ssSend << std::vector<CInv>{CInv(MSG_TX, uint256(1)), CInv(MSG_BLOCK, uint256(2))};
    EXPECT_TRUE(peer->EndPeerMessage());
    EXPECT_TRUE(FreeForOtherThreads(peer->csSend));
    EXPECT_EQ(peer->nOpenMessageStart, CPeer::NO_OPEN_MESSAGE);

    // A message without values is a bare header; values follow in order.
    EXPECT_TRUE(peer->SendPeerMessage("ping"));
    EXPECT_TRUE(peer->SendPeerMessage("pair", int32_t{-2}, std::string("ab")));

    const auto vSent = SentMessages(*peer);
    ASSERT_EQ(vSent.size(), 3u);
    EXPECT_EQ(vSent[0].strCommand, "inv");
    EXPECT_EQ(vSent[0].vchPayload.size(), 1u + 2 * 36);
    EXPECT_EQ(vSent[1].strCommand, "ping");
    EXPECT_TRUE(vSent[1].vchPayload.empty());
    EXPECT_EQ(vSent[2].strCommand, "pair");
    EXPECT_EQ(vSent[2].vchPayload, (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 2, 'a', 'b'}));
}

TEST_F(PeerTest, OffsetsCountFromTheReadPositionOfThePartlySentStream) {
    PeerOnSocketPair peer;
    nettest::DrainSend(*peer);
    peer->SendPeerMessage("first", uint64_t{1});
    {
        LOCK(peer->csSend);
        peer->ssSend.ignore(10);  // as if ten bytes went out on the socket
    }
    peer->SendPeerMessage("second", uint32_t{0xAABBCCDD});
    LOCK(peer->csSend);
    const Bytes vch = nettest::Unread(peer->ssSend);
    const Bytes vchSecond = nettest::Frame("second", {0xDD, 0xCC, 0xBB, 0xAA});
    ASSERT_EQ(vch.size(), 28u - 10u + vchSecond.size());
    EXPECT_EQ(Bytes(vch.end() - static_cast<std::ptrdiff_t>(vchSecond.size()), vch.end()), vchSecond);
}

TEST_F(PeerTest, AbortedMessageLeavesNoTrace) {
    PeerOnSocketPair peer;
    const Bytes vchBefore = [&] {
        LOCK(peer->csSend);
        return nettest::Unread(peer->ssSend);
    }();

    peer->BeginPeerMessage("tx");
    peer->ssSend << uint64_t{42} << std::string("partial");
    peer->AbortPeerMessage();
    EXPECT_TRUE(FreeForOtherThreads(peer->csSend));
    EXPECT_EQ(peer->nOpenMessageStart, CPeer::NO_OPEN_MESSAGE);

    // Abort and End with nothing open change nothing.
    peer->AbortPeerMessage();
    EXPECT_FALSE(peer->EndPeerMessage());

    LOCK(peer->csSend);
    EXPECT_EQ(nettest::Unread(peer->ssSend), vchBefore);
}

TEST_F(PeerTest, SerializationFailureAbortsAndRethrows) {
    PeerOnSocketPair peer;
    nettest::DrainSend(*peer);
    peer->SendPeerMessage("ping");
    EXPECT_THROW(peer->SendPeerMessage("tx", uint64_t{5}, FailingValue{}), stream_failure);
    EXPECT_TRUE(FreeForOtherThreads(peer->csSend));
    const auto vSent = SentMessages(*peer);
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strCommand, "ping");
}

TEST_F(PeerTest, BeginWhileOpenAbortsTheEarlierMessage) {
    PeerOnSocketPair peer;
    nettest::DrainSend(*peer);
    peer->BeginPeerMessage("lost");
    peer->ssSend << uint32_t{1};
    peer->BeginPeerMessage("kept");
    peer->ssSend << uint16_t{2};
    EXPECT_TRUE(peer->EndPeerMessage());
    // Both Begin calls together leave no level of the lock behind.
    EXPECT_TRUE(FreeForOtherThreads(peer->csSend));
    const auto vSent = SentMessages(*peer);
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strCommand, "kept");
    EXPECT_EQ(vSent[0].vchPayload, (Bytes{2, 0}));
}

TEST_F(PeerTest, ComposingWhileTheSendLockIsHeldKeepsItHeld) {
    PeerOnSocketPair peer;
    LOCK(peer->csSend);  // as the message thread holds it around the send pass
    peer->SendPeerMessage("ping");
    EXPECT_FALSE(FreeForOtherThreads(peer->csSend));
}

TEST_F(PeerTest, PayloadAboveTheLimitIsNotSent) {
    nettest::ScopedNetTestClock clock(1800000100);
    PeerOnSocketPair peer;
    nettest::DrainSend(*peer);
    orvtest::LogCapture log;
    // Count prefix and 32 MiB of bytes: five bytes over the limit.
    EXPECT_FALSE(peer->SendPeerMessage("big", std::vector<unsigned char>(MAX_MESSAGE_SIZE)));
    EXPECT_TRUE(peer->SendPeerMessage("fits", std::vector<unsigned char>(MAX_MESSAGE_SIZE - 5)));
    EXPECT_NE(log.Text().find("ERROR: EndPeerMessage() : payload of 33554437 bytes is above the message size "
                              "limit\n"),
              std::string::npos);
    const auto vSent = SentMessages(*peer);
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strCommand, "fits");
    EXPECT_EQ(vSent[0].vchPayload.size(), MAX_MESSAGE_SIZE);
}

TEST_F(PeerTest, CompositionLogLines) {
    nettest::ScopedNetTestClock clock(1800000200);
    PeerOnSocketPair peer;
    orvtest::LogCapture log;
    peer->SendPeerMessage("getdata", uint8_t{0});
    peer->BeginPeerMessage("tx");
    peer->AbortPeerMessage();
    EXPECT_NE(log.Text().find("sending: getdata      (1 bytes)  \n"), std::string::npos);
    EXPECT_NE(log.Text().find("sending: tx           (aborted)\n"), std::string::npos);
}

TEST_F(PeerTest, HoldCounts) {
    SetMockTime(1800000300);
    PeerOnSocketPair peer;
    struct Case {
        const char* pszName;
        int nHolds;
        int64_t nHoldUntil;
        bool fCloseRequested;
        int nEffective;
        bool fReady;
    };
    const Case cases[] = {
        {"fresh peer", 0, 0, false, 0, true},
        {"one hold", 1, 0, false, 1, false},
        {"negative count counts as none", -3, 0, false, 0, true},
        {"held until later", 0, 1800000301, false, 1, false},
        {"held until now has ended", 0, 1800000300, false, 0, true},
        {"hold and time", 2, 1800000400, false, 3, false},
        {"close requested", 2, 0, true, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        peer->nHolds = c.nHolds;
        peer->nHoldUntil = c.nHoldUntil;
        peer->fCloseRequested = c.fCloseRequested;
        EXPECT_EQ(peer->EffectiveHolds(), c.nEffective);
        EXPECT_EQ(peer->IsReadyToClose(), c.fReady);
    }
    peer->nHolds = 0;
    peer->nHoldUntil = 0;
    peer->AddHold();
    peer->AddHold();
    peer->ReleaseHold();
    EXPECT_EQ(peer->nHolds, 1);
}

TEST_F(PeerTest, InventoryKnownToThePeerIsNotQueued) {
    PeerOnSocketPair peer;
    const CInv invKnown(MSG_TX, uint256(1)), invNew(MSG_BLOCK, uint256(2));
    peer->MarkInventoryKnown(invKnown);
    peer->QueueInventory(invKnown);
    peer->QueueInventory(invNew);
    peer->QueueInventory(invNew);  // the queue itself does not deduplicate; the announcement pass does
    LOCK(peer->csInv);
    EXPECT_EQ(peer->vInvQueued, (std::vector<CInv>{invNew, invNew}));
    EXPECT_EQ(peer->setInvSeen, (std::set<CInv>{invKnown}));
}

TEST_F(PeerTest, TheInventoryAPeerIsKnownToHaveIsBounded) {
    PeerOnSocketPair peer;
    auto Item = [](uint64_t n) { return CInv(MSG_TX, uint256(n + 1)); };
    EXPECT_TRUE(peer->MarkInventoryKnown(Item(0)));
    EXPECT_FALSE(peer->MarkInventoryKnown(Item(0)));
    for (uint64_t n = 1; n < MAX_PEER_INV_SEEN + 10; ++n) EXPECT_TRUE(peer->MarkInventoryKnown(Item(n)));
    LOCK(peer->csInv);
    EXPECT_EQ(peer->setInvSeen.size(), MAX_PEER_INV_SEEN);
    EXPECT_TRUE(peer->setInvSeen.contains(Item(MAX_PEER_INV_SEEN + 9)));  // the newest is always kept
}

TEST_F(PeerTest, TheOpenMessageOffsetIsAsWideAsTheSendStream) {
    // A narrower offset would wrap once that many bytes were queued, and EndPeerMessage would patch a
    // size into the middle of another message.
    static_assert(std::numeric_limits<decltype(CPeer::nOpenMessageStart)>::max() >=
                  std::numeric_limits<CDataStream::size_type>::max());
    PeerOnSocketPair peer;
    const size_t nQueued = SentMessages(*peer).size() == 1 ? peer->ssSend.size() : 0;
    ASSERT_GT(nQueued, 0u);
    peer->BeginPeerMessage("ping");
    EXPECT_EQ(peer->nOpenMessageStart, nQueued);
    EXPECT_TRUE(peer->EndPeerMessage());
    EXPECT_EQ(peer->nOpenMessageStart, CPeer::NO_OPEN_MESSAGE);
}

TEST_F(PeerTest, ARequestScheduleTakesEachItemOnceAndAtMostItsBound) {
    SetMockTime(1800000500);
    PeerOnSocketPair peer;
    LOCK(csChain);
    mapRequestTimes.clear();
    nLastRequestTime = 0;
    for (uint64_t n = 0; n < MAX_PEER_REQUESTS + 10; ++n) peer->ScheduleRequest(CInv(MSG_TX, uint256(n + 1)));
    for (uint64_t n = 0; n < 10; ++n) peer->ScheduleRequest(CInv(MSG_TX, uint256(n + 1)));
    EXPECT_EQ(peer->mapRequestSchedule.size(), MAX_PEER_REQUESTS);
    EXPECT_EQ(peer->setRequestScheduled.size(), MAX_PEER_REQUESTS);
    // Nothing beyond the bound was even given a request time.
    EXPECT_EQ(mapRequestTimes.size(), MAX_PEER_REQUESTS);
    EXPECT_EQ(mapRequestTimes.count(CInv(MSG_TX, uint256(MAX_PEER_REQUESTS + 1))), 0u);
    mapRequestTimes.clear();
}

TEST_F(PeerTest, RequestTimesDropWhatNoLongerDelaysAnythingThenTheOldest) {
    const int64_t nNow = 1800000500;
    SetMockTime(nNow);
    const int64_t nNowMicros = (nNow - 1) * 1000000;
    PeerOnSocketPair peer;
    LOCK(csChain);
    nLastRequestTime = 0;
    auto Item = [](uint64_t n) { return CInv(MSG_BLOCK, uint256(n + 1)); };
    struct Case {
        const char* pszName;
        size_t nExpired;  // entries whose 120 s have passed; the rest are recent, the newest last
        size_t nLeft;     // entries after one more item is scheduled
    };
    const Case cases[] = {
        {"half expired: only those go", MAX_REQUEST_TIMES / 2, MAX_REQUEST_TIMES / 2 + 1},
        {"none expired: the oldest go down to three quarters", 0, MAX_REQUEST_TIMES / 4 * 3 + 1},
        {"room left: nothing goes", 0, MAX_REQUEST_TIMES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        mapRequestTimes.clear();
        const size_t nFill = c.nLeft == MAX_REQUEST_TIMES ? MAX_REQUEST_TIMES - 1 : MAX_REQUEST_TIMES;
        for (uint64_t n = 0; n < nFill; ++n) {
            const int64_t nAge =
                n < c.nExpired ? REQUEST_RETRY_MICROS + 1000 : static_cast<int64_t>(nFill - n);
            mapRequestTimes[Item(n)] = nNowMicros - nAge;
        }
        const CInv invNew(MSG_TX, uint256(0xABC));
        peer->mapRequestSchedule.clear();
        peer->setRequestScheduled.clear();
        peer->ScheduleRequest(invNew);
        EXPECT_EQ(mapRequestTimes.size(), c.nLeft);
        EXPECT_EQ(mapRequestTimes.count(invNew), 1u);
        EXPECT_EQ(mapRequestTimes.count(Item(nFill - 1)), 1u);  // the newest old entry stays
        EXPECT_EQ(mapRequestTimes.count(Item(0)), c.nLeft == MAX_REQUEST_TIMES ? 1u : 0u);
    }
    mapRequestTimes.clear();
}

TEST_F(PeerTest, ScheduleKeysIncreaseAndOneItemWaitsTwoMinutes) {
    const int64_t nNow = 1800000500;
    SetMockTime(nNow);
    PeerOnSocketPair peerA, peerB, peerC;
    const CInv invX(MSG_TX, uint256(0x51)), invY(MSG_TX, uint256(0x52));
    LOCK(csChain);
    mapRequestTimes.clear();
    nLastRequestTime = 0;

    peerA->ScheduleRequest(invX);
    peerA->ScheduleRequest(invY);
    peerB->ScheduleRequest(invX);  // another peer, same second: due two minutes after the first ask
    peerC->ScheduleRequest(invX);  // and a third peer two minutes after that
    peerA->ScheduleRequest(invX);  // already in A's schedule: neither a second entry nor a later time

    ASSERT_EQ(peerA->mapRequestSchedule.size(), 2u);
    ASSERT_EQ(peerB->mapRequestSchedule.size(), 1u);
    ASSERT_EQ(peerC->mapRequestSchedule.size(), 1u);
    EXPECT_EQ(peerA->setRequestScheduled, (std::set<CInv>{invX, invY}));
    auto it = peerA->mapRequestSchedule.begin();
    const auto [nKeyX, invFirst] = *it++;
    const auto [nKeyY, invSecond] = *it;
    EXPECT_EQ(invFirst, invX);
    EXPECT_EQ(invSecond, invY);
    // Due a second ago; the next key of the same second is one microsecond later.
    EXPECT_EQ(nKeyX, (nNow - 1) * 1000000);
    EXPECT_EQ(nKeyY, nKeyX + 1);
    const int64_t nKeyXb = peerB->mapRequestSchedule.begin()->first;
    EXPECT_EQ(nKeyXb, nKeyX + 120000000);
    const int64_t nKeyX3 = peerC->mapRequestSchedule.begin()->first;
    EXPECT_EQ(nKeyX3, nKeyX + 240000000);
    EXPECT_EQ(mapRequestTimes.at(invX), nKeyX3);
    EXPECT_EQ(mapRequestTimes.at(invY), nKeyY);

    // A later second with the item's entry erased (it arrived) asks at once again.
    mapRequestTimes.erase(invY);
    SetMockTime(nNow + 1);
    peerB->ScheduleRequest(invY);
    EXPECT_EQ(mapRequestTimes.at(invY), nNow * 1000000);
    mapRequestTimes.clear();
}

TEST(OverlayPeerAddress, FirstFiveKeyBytesAfterTen) {
    std::vector<unsigned char> vchKey(32, 0xEE);
    const unsigned char abStart[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy(std::begin(abStart), std::end(abStart), vchKey.begin());
    const CPeerAddress addr = OverlayPeerAddress(vchKey);
    EXPECT_EQ(addr.ToString(), "10.17.34.51:17493");  // port bytes 0x44 0x55 in network order
    EXPECT_EQ(addr.nServiceBits, nLocalServiceBits);
    EXPECT_EQ(addr.nFailedAt, 0u);
    EXPECT_EQ(addr.reserved, CPeerAddress::IPV4_PREFIX);

    EXPECT_THROW(OverlayPeerAddress(std::vector<unsigned char>(4, 1)), std::invalid_argument);
}

TEST(OverlayPeerAddress, InboundPeersGetRandomAddressesInTheSameRange) {
    std::set<std::string> setSeen;
    for (int i = 0; i < 8; ++i) {
        const CPeerAddress addr = RandomOverlayPeerAddress();
        EXPECT_EQ(addr.IPv4Bytes()[0], 10);
        EXPECT_EQ(addr.nServiceBits, nLocalServiceBits);
        setSeen.insert(addr.ToString());
    }
    EXPECT_GT(setSeen.size(), 1u);
}

TEST_F(PeerTest, DestroyingThePeerClosesItsSocket) {
    PeerOnSocketPair peer;
    peer.pPeer.reset();
    char c = 0;
    // The other end sees an orderly close, not a time-out.
    EXPECT_EQ(::recv(peer.hOtherEnd, &c, 1, 0), 0);
}

}  // namespace
