// What one peer's requests can cost the node, on a short development chain: "getdata" items served once
// each and only while the peer takes what it is sent (its further messages wait meanwhile), "inv" and
// "getdata" lists longer than the node ever sends refused, an item listed many times requested once
// and delaying no other peer, and error lines a peer causes at will written once per window.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "net/framing.h"
#include "net/protocol_handler.h"
#include "net_test_util.h"
#include "protocol_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace nettest;

size_t UnsentBytes(CPeer& peer) {
    LOCK(peer.csSend);
    return peer.ssSend.size();
}

size_t UnreadBytes(CPeer& peer) {
    LOCK(peer.csRecv);
    return peer.ssRecv.size();
}

// Bytes queued for the peer that it has not taken: n zero bytes after whatever is there.
void QueueUnread(CPeer& peer, size_t n) {
    LOCK(peer.csSend);
    peer.ssSend.write(Bytes(n, 0));
}

void Receive(CPeer& peer, const Bytes& vch) {
    LOCK(peer.csRecv);
    peer.ssRecv.write(vch);
}

void RunMessagePass(CPeer& peer) {
    LOCK(peer.csRecv);
    ProcessMessages(&peer);
}

// The hashes of the blocks among the messages sent, in order.
std::vector<uint256> SentBlocks(CPeer& peer) {
    std::vector<uint256> v;
    for (const SentMessage& msg : SentMessages(peer)) {
        if (msg.strCommand != "block") continue;
        CDataStream ss(msg.vchPayload, 0);
        CBlock block;
        ss >> block;
        v.push_back(block.GetHash());
    }
    return v;
}

class ProtocolBoundsTest : public ProtocolTest {
protected:
    std::vector<CInv> Blocks(std::initializer_list<int> vHeights) {
        std::vector<CInv> v;
        for (int nHeight : vHeights) v.emplace_back(MSG_BLOCK, HashAt(nHeight));
        return v;
    }
};

TEST_F(ProtocolBoundsTest, GetDataServesEachListedItemOnce) {
    PeerOnSocketPair peer;
    Handshake(*peer);
    ASSERT_TRUE(Deliver(*peer, "getdata", Payload(Blocks({1, 1, 2, 1, 2, 1}))));
    EXPECT_EQ(SentBlocks(*peer), (std::vector<uint256>{HashAt(1), HashAt(2)}));
}

TEST_F(ProtocolBoundsTest, APeerThatDoesNotTakeWhatItWasSentWaitsWithItsRequests) {
    PeerOnSocketPair peer;
    Handshake(*peer);
    QueueUnread(*peer, MAX_PEER_SEND_BACKLOG + 1);
    const size_t nBacklog = UnsentBytes(*peer);

    // Its "getdata" items wait, in order.
    ASSERT_TRUE(Deliver(*peer, "getdata", Payload(Blocks({3, 1, 4, 2}))));
    EXPECT_EQ(UnsentBytes(*peer), nBacklog);
    {
        LOCK(csChain);
        EXPECT_EQ(std::vector<CInv>(peer->vGetDataPending.begin(), peer->vGetDataPending.end()),
                  Blocks({3, 1, 4, 2}));
        EXPECT_TRUE(IsSendBacklogged(peer.get()));
    }

    // So do its further messages, unread in its receive buffer.
    const Bytes vchPing = Frame("ping");
    Receive(*peer, vchPing);
    RunMessagePass(*peer);
    EXPECT_EQ(UnreadBytes(*peer), vchPing.size());
    EXPECT_TRUE(peer->fRequestsPaused);

    // Once it has taken what it was sent, the next send pass serves the waiting items and its messages
    // are read again.
    DrainSend(*peer);
    ASSERT_TRUE(RunSendPass(*peer));
    EXPECT_EQ(SentBlocks(*peer), (std::vector<uint256>{HashAt(3), HashAt(1), HashAt(4), HashAt(2)}));
    {
        LOCK(csChain);
        EXPECT_TRUE(peer->vGetDataPending.empty());
    }
    DrainSend(*peer);
    RunMessagePass(*peer);
    EXPECT_EQ(UnreadBytes(*peer), 0u);
    EXPECT_FALSE(peer->fRequestsPaused);
}

TEST_F(ProtocolBoundsTest, ASlowReaderCannotMakeTheNodeQueueCopiesWithoutEnd) {
    PeerOnSocketPair peer;
    Handshake(*peer);
    // Just below the bound: the first item goes out, and then the peer is behind.
    QueueUnread(*peer, MAX_PEER_SEND_BACKLOG - 10);
    const Bytes vchGetData = Frame("getdata", Payload(Blocks({1, 2, 3, 4})));
    Bytes vchMany;
    for (int i = 0; i < 50; ++i) vchMany = Concat({vchMany, vchGetData});
    Receive(*peer, vchMany);
    RunMessagePass(*peer);

    size_t nLargestBlock = 0;
    for (int nHeight = 1; nHeight <= 4; ++nHeight)
        nLargestBlock = std::max(nLargestBlock, SerializedLength(vBlocks[nHeight - 1], STREAM_NET));
    EXPECT_LE(UnsentBytes(*peer), MAX_PEER_SEND_BACKLOG + MESSAGE_HEADER_SIZE + nLargestBlock);
    EXPECT_EQ(UnreadBytes(*peer), 49 * vchGetData.size());
    EXPECT_TRUE(peer->fRequestsPaused);
    LOCK(csChain);
    EXPECT_EQ(peer->vGetDataPending.size(), 3u);
}

TEST_F(ProtocolBoundsTest, AnItemListedManyTimesIsRequestedOnceAndDelaysNoOtherPeer) {
    SetMockTime(1950000000);
    PeerOnSocketPair peerA, peerB;
    Handshake(*peerA);
    Handshake(*peerB);
    const CInv inv(MSG_TX, uint256(0x77));
    ASSERT_TRUE(Deliver(*peerA, "inv", Payload(std::vector<CInv>(1000, inv))));
    ASSERT_TRUE(Deliver(*peerA, "inv", Payload(std::vector<CInv>{inv, inv})));  // and again later
    int64_t nKeyA = 0;
    {
        LOCK(csChain);
        ASSERT_EQ(peerA->mapRequestSchedule.size(), 1u);
        nKeyA = peerA->mapRequestSchedule.begin()->first;
        EXPECT_EQ(mapRequestTimes.at(inv), nKeyA);
    }
    ASSERT_TRUE(Deliver(*peerB, "inv", Payload(std::vector<CInv>{inv})));
    LOCK(csChain);
    ASSERT_EQ(peerB->mapRequestSchedule.size(), 1u);
    EXPECT_EQ(peerB->mapRequestSchedule.begin()->first, nKeyA + REQUEST_RETRY_MICROS);
}

TEST_F(ProtocolBoundsTest, ListsLongerThanTheNodeEverSendsAreRefusedUnread) {
    std::vector<CInv> vLong;
    for (uint64_t n = 0; n <= MAX_INV_PER_MESSAGE; ++n) vLong.emplace_back(MSG_TX, uint256(n + 1));
    int64_t nTime = 1950000000;
    for (const char* pszCommand : {"inv", "getdata"}) {
        SCOPED_TRACE(pszCommand);
        SetMockTime(nTime += 100);  // the second refusal's line is not swallowed by the first's window
        PeerOnSocketPair peer;
        Handshake(*peer);
        orvtest::LogCapture log;
        Bytes vchLeft;
        EXPECT_FALSE(Deliver(*peer, pszCommand, Payload(vLong), &vchLeft));
        EXPECT_EQ(vchLeft.size(), vLong.size() * 36);  // nothing read past the count
        EXPECT_NE(log.Text().find(std::string(pszCommand) + " from " + peer->addrPeer.ToString() +
                                  " refused: 50001 items, more than 50000\n"),
                  std::string::npos)
            << log.Text();
        LOCK(csChain);
        EXPECT_TRUE(peer->mapRequestSchedule.empty());
        EXPECT_TRUE(peer->vGetDataPending.empty());
    }
    // A list of exactly the bound is taken.
    PeerOnSocketPair peer;
    Handshake(*peer);
    vLong.pop_back();
    EXPECT_TRUE(Deliver(*peer, "inv", Payload(vLong)));
    LOCK(csChain);
    EXPECT_EQ(peer->mapRequestSchedule.size(), MAX_INV_PER_MESSAGE);
}

TEST_F(ProtocolBoundsTest, ErrorLinesAPeerCausesAtWillAreWrittenOncePerWindow) {
    CWalletTransaction order;
    order.vin.emplace_back(COutPoint(uint256(0x51), 0));
    order.vout.emplace_back(1, CScript() << OP_TRUE);
    struct Case {
        const char* pszCommand;
        Bytes vchPayload;
        const char* pszLine;
    };
    const Case cases[] = {
        {"block", Payload(vBlocks[1]), "ERROR: ProcessBlock() : already have block 2 "},
        {"submitorder", Payload(uint256(0x15), order),
         "ERROR: submitorder AcceptWalletTransaction() failed, returning error 1\n"},
        {"tx", Payload(vBlocks[0].vtx[0]), "ERROR: AcceptTransaction() : coinbase as individual tx\n"},
    };
    int64_t nTime = 1950000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszCommand);
        SetMockTime(nTime += 100);
        PeerOnSocketPair peer;
        Handshake(*peer);
        orvtest::LogCapture log;
        for (int i = 0; i < 10; ++i) Deliver(*peer, c.pszCommand, c.vchPayload);
        EXPECT_EQ(CountOf(log.Text(), c.pszLine), 1u) << log.Text();
    }
}

}  // namespace
