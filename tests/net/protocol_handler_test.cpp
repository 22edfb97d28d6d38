// Protocol handling on a short development chain: the "version" handshake and what it sets, refusals
// before and after it, the first full node asked for blocks, the descriptor exchange and its rate,
// inventory announcements turned into requests, "getdata" and "getblocks" answers, the send pass
// (keep-alive, announcements, requests), unknown and padded messages, and the framing handing messages
// to the protocol handler.
#include "net/protocol_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/orphans.h"
#include "consensus/block.h"
#include "net/framing.h"
#include "net/net.h"
#include "net/peercache.h"
#include "net_test_util.h"
#include "orv_test_util.h"
#include "protocol_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace nettest;

// Takes the mutex that guards the stream for just this one read, so pass csSend with ssSend and
// csRecv with ssRecv.
int StreamType(CDataStream& ss, CRecursiveMutex& cs) {
    LOCK(cs);
    return ss.GetType();
}
int StreamVersion(CDataStream& ss, CRecursiveMutex& cs) {
    LOCK(cs);
    return ss.GetVersion();
}

// The descriptor the peer cache keeps for an address; empty when it keeps none.
std::string CachedDescriptor(const std::string& strAddress) {
    // Held over the load and the walk through its result, as in the peer cache's own tests.
    LOCK(csPeerCache);
    for (const COrvCacheEntry& e : LoadPeerCache()) {
        if (e.strAddress == strAddress) return e.strDescriptor;
    }
    // An entry cached without a descriptor gives the same empty result, so empty does not prove
    // that the address is absent.
    return "";
}

// Delivers one "version" to a fresh peer per case and checks what it leaves in the peer: the
// stated values as sent, both streams switched to the agreed version, and header-only mode
// wherever the NODE_NETWORK bit is missing.
TEST_F(ProtocolTest, VersionSetsTheHandshakeState) {
    struct Case {
        const char* pszName;
        int32_t nVersion;
        uint64_t nServices;
        int32_t nHeight;  // -1: not sent
        // The lower of the peer's version and the node's own 101: a peer at 200 gets 101, a peer
        // at 90 gets 90.
        int nStreamVersion;
        bool fHeaderOnly;
    };
    // The last case has service bits set (6) but not NODE_NETWORK, so a test for "no services at
    // all" would wrongly take that peer for a full node.
    const Case cases[] = {
        {"newer peer with height", 200, NODE_NETWORK, 7, 101, false},
        {"older peer without height", 90, NODE_NETWORK, -1, 90, false},
        {"same version, header-only", 101, 0, 3, 101, true},
        {"other service bits only", 101, 6, 3, 101, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        PeerOnSocketPair peer;
        // Declared after the peer and so destroyed before it, while the pointer it was given is
        // still valid.
        ListedPeers listed({peer.get()});
        ASSERT_TRUE(Deliver(*peer, "version", VersionPayload(c.nVersion, c.nServices, c.nHeight)));
        EXPECT_EQ(peer->nPeerVersion, c.nVersion);
        EXPECT_EQ(peer->nServiceBits, c.nServices);
        EXPECT_EQ(peer->nPeerHeight, c.nHeight);
        // With a single peer listed the median is that peer's own height, and -1 comes through
        // unchanged when no height was sent.
        EXPECT_EQ(MedianPeerHeight(), c.nHeight);
        EXPECT_EQ(StreamVersion(peer->ssSend, peer->csSend), c.nStreamVersion);
        EXPECT_EQ(StreamVersion(peer->ssRecv, peer->csRecv), c.nStreamVersion);
        const int nExpectedType = c.fHeaderOnly ? STREAM_HEADER_ONLY : 0;
        EXPECT_EQ(StreamType(peer->ssSend, peer->csSend), nExpectedType);
        EXPECT_EQ(StreamType(peer->ssRecv, peer->csRecv), nExpectedType);
        LOCK(csChain);
        EXPECT_EQ(peer->fHeaderOnlyPeer, c.fHeaderOnly);
    }
}

// Uses one peer throughout, so each refused message must leave the state clean enough for the
// later good "version" to be accepted.
TEST_F(ProtocolTest, NothingButOneValidVersionIsTakenBeforeTheHandshake) {
    PeerOnSocketPair peer;
    // Before "version" every command is refused, even "ping" and unknown ones.
    for (const char* pszCommand : {"ping", "inv", "getdata", "getblocks", "tx", "block", "orvpeers", "review",
                                   "checkorder", "submitorder", "reply", "whatever"}) {
        SCOPED_TRACE(pszCommand);
        EXPECT_FALSE(Deliver(*peer, pszCommand, {}));
    }
    // Version 0 is refused; a truncated "version" throws; neither leaves anything behind.
    EXPECT_FALSE(Deliver(*peer, "version", VersionPayload(0, NODE_NETWORK, 5)));
    // No height is sent here, so the missing byte belongs to a field that must be there.
    Bytes vchTruncated = VersionPayload(PROTOCOL_VERSION, NODE_NETWORK);
    vchTruncated.pop_back();
    EXPECT_THROW(Deliver(*peer, "version", vchTruncated), std::exception);
    // The height may be left out as a whole, but one cut short by a byte must throw and not pass
    // for "not sent".
    Bytes vchHeightCut = VersionPayload(PROTOCOL_VERSION, NODE_NETWORK, 5);
    vchHeightCut.pop_back();
    EXPECT_THROW(Deliver(*peer, "version", vchHeightCut), std::exception);
    // 0 still means that no "version" has been taken. Had a failed attempt stored its value early,
    // the good message below would be refused as a second one.
    EXPECT_EQ(peer->nPeerVersion, 0);
    EXPECT_EQ(peer->nPeerHeight, -1);

    // The first good one is taken, a second is refused and changes nothing.
    EXPECT_TRUE(Deliver(*peer, "version", VersionPayload(90, NODE_NETWORK, 5)));
    // Differs from the first in version, services and height, so anything wrongly taken over shows
    // below as 101, as 9 or as a header-only stream.
    EXPECT_FALSE(Deliver(*peer, "version", VersionPayload(101, 0, 9)));
    EXPECT_EQ(peer->nPeerVersion, 90);
    EXPECT_EQ(peer->nPeerHeight, 5);
    EXPECT_EQ(StreamType(peer->ssRecv, peer->csRecv), 0);
    // The same empty "ping" that was refused before the handshake.
    EXPECT_TRUE(Deliver(*peer, "ping", {}));
}

TEST_F(ProtocolTest, OnlyTheFirstFullNodeIsAskedForBlocks) {
    PeerOnSocketPair peerHeaderOnly, peerFirst, peerSecond;
    // Discards what is already queued for the peers, so that SentMessages below shows just the
    // answers to "version".
    for (PeerOnSocketPair* p : {&peerHeaderOnly, &peerFirst, &peerSecond}) nettest::DrainSend(**p);

    // The header-only peer comes first on purpose: it must neither be asked nor use up the single
    // request, which has to go to peerFirst. By the time peerSecond arrives, fAskedForBlocks is
    // set.
    ASSERT_TRUE(Deliver(*peerHeaderOnly, "version", VersionPayload(101, 0, 5)));
    ASSERT_TRUE(Deliver(*peerFirst, "version", VersionPayload(101, NODE_NETWORK, 5)));
    ASSERT_TRUE(Deliver(*peerSecond, "version", VersionPayload(101, NODE_NETWORK, 5)));

    EXPECT_TRUE(SentMessages(*peerHeaderOnly).empty());
    EXPECT_TRUE(SentMessages(*peerSecond).empty());
    const auto vSent = SentMessages(*peerFirst);
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strCommand, "getblocks");
    LOCK(csChain);
    // The locator describes the current best chain, and the zero hash means no stop, so the peer
    // may offer everything up to its tip.
    EXPECT_EQ(vSent[0].vchPayload, Payload(CChainLocator(pindexBest), uint256()));
    EXPECT_TRUE(fAskedForBlocks);
}

TEST_F(ProtocolTest, VersionAnswersWithTheDescriptorListWhenThereIsOne) {
    fAskedForBlocks = true;  // keep "getblocks" out of the picture
    const std::vector<std::string> vList = {"{\"a\":1}", "{\"b\":2}"};
    // The empty case has to run first, because the peers remembered in the second round stay in
    // the cache.
    for (bool fWithList : {false, true}) {
        SCOPED_TRACE(fWithList ? "with a list" : "empty peer cache");
        if (fWithList) {
            // The cache lists the newest first; the node has no meeting node, so no descriptor of its own.
            OrvKey32 encKey;
            encKey.fill(0x42);
            // Remembered in reverse: a.orv goes in last, is therefore the newest, and the list
            // comes out in the order of vList.
            RememberOrvPeer("b.orv", "127.0.0.5:8434", encKey, vList[1]);
            RememberOrvPeer("a.orv", "127.0.0.5:8434", encKey, vList[0]);
        }
        PeerOnSocketPair peer;
        nettest::DrainSend(*peer);
        ASSERT_TRUE(Deliver(*peer, "version", VersionPayload(101, NODE_NETWORK, 5)));
        const auto vSent = SentMessages(*peer);
        if (!fWithList) {
            EXPECT_TRUE(vSent.empty());
            continue;
        }
        ASSERT_EQ(vSent.size(), 1u);
        EXPECT_EQ(vSent[0].strCommand, "orvpeers");
        EXPECT_EQ(vSent[0].vchPayload, Payload(vList));
    }
}

// Follows one peer over two minutes of mock time. A list that comes too soon is ignored without
// being read, but it is no error: Deliver returns true either way.
TEST_F(ProtocolTest, DescriptorListsAreMergedAtMostOncePerMinute) {
    const int64_t nStart = 1950000000;
    SetMockTime(nStart);
    PeerOnSocketPair peer;
    Handshake(*peer);

    struct Step {
        int64_t nAt;
        bool fMerged;
    };
    // The minute runs from the last merged list, not from the last received one. If the ignored
    // list at 59 restarted it, the one at 60 would be refused too; 119 is again 59 seconds after a
    // merge.
    const Step steps[] = {{0, true}, {59, false}, {60, true}, {119, false}, {120, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.nAt);
        SetMockTime(nStart + s.nAt);
        // A list of two texts the peer cache keeps one of: another node's descriptor, and one that is none.
        const orvnettest::TestOrvKeys keys;
        // The keys are new in each step, so a descriptor found under their address can only come
        // from this step's list.
        const std::vector<std::string> vList = {keys.Descriptor("127.0.0.5:8434"), "two"};
        orvtest::LogCapture log;
        Bytes vchLeft;
        EXPECT_TRUE(Deliver(*peer, "orvpeers", Payload(vList), &vchLeft));
        // The handler runs under the chain lock, so it only queues what it keeps: the file, which is
        // synced when written, is written after the message thread's pass.
        EXPECT_EQ(CachedDescriptor(keys.Address()), "");
        // Called in the ignored steps as well, where nothing was queued and the address must stay
        // unknown.
        WriteMergedPeers();
        // Merged: the received list reached the peer cache.
        EXPECT_EQ(CachedDescriptor(keys.Address()), s.fMerged ? vList[0] : "");
        if (s.fMerged) {
            EXPECT_TRUE(vchLeft.empty());
            // "two" is counted as received but is no descriptor, hence 1 of 2.
            EXPECT_NE(log.Text().find("orvpeers: kept 1 of 2 descriptor(s) from 10.1.2.3:4567"),
                      std::string::npos);
        } else {
            EXPECT_EQ(vchLeft, Payload(vList));  // not even read
            EXPECT_NE(log.Text().find("orvpeers: ignoring, 10.1.2.3:4567 is sending them too fast\n"),
                      std::string::npos);
        }
    }
}

// Follows announcements through both stages: "inv" marks the items as seen and schedules the
// wanted ones, sending nothing itself, and the next send pass turns the schedule into one
// "getdata".
TEST_F(ProtocolTest, AnnouncedItemsAreRequestedOnlyWhenTheNodeLacksThem) {
    PeerOnSocketPair peer;
    Handshake(*peer);
    // vBlocks starts at height 1, so this is the first transaction of block 1.
    const uint256 hashHeldTx = vBlocks[0].vtx[0].GetHash();  // in the transaction index
    // One hash serves several types below. Both the transaction and the block with this hash are
    // requested, so items must be told apart by type as well as by hash.
    const uint256 hashNew(0x1234);
    struct Case {
        const char* pszName;
        CInv inv;
        bool fRequested;
    };
    // Lacking an item is not enough: review, table and type 9 carry the same unknown hash as the
    // requested ones and still expect no request.
    const Case cases[] = {
        {"transaction in the index", CInv(MSG_TX, hashHeldTx), false},
        {"unknown transaction", CInv(MSG_TX, hashNew), true},
        {"block in the index", CInv(MSG_BLOCK, HashAt(2)), false},
        {"unknown block", CInv(MSG_BLOCK, hashNew), true},
        {"review", CInv(MSG_REVIEW, hashNew), false},
        {"product", CInv(MSG_PRODUCT, hashNew), true},
        {"table", CInv(MSG_TABLE, hashNew), false},
        {"unknown type", CInv(9, hashNew), false},
    };
    std::vector<CInv> vAll, vWanted;
    for (const Case& c : cases) {
        vAll.push_back(c.inv);
        if (c.fRequested) vWanted.push_back(c.inv);
    }
    ASSERT_TRUE(Deliver(*peer, "inv", Payload(vAll)));
    {
        LOCK(peer->csInv);
        // Items the node does not want are marked too, since the announcement shows that the peer
        // has them.
        for (const CInv& inv : vAll) EXPECT_TRUE(peer->setInvSeen.contains(inv));
    }
    {
        LOCK(csChain);
        // Three of the eight: the unknown transaction, the unknown block and the product.
        EXPECT_EQ(peer->mapRequestSchedule.size(), vWanted.size());
    }
    EXPECT_TRUE(SentMessages(*peer).empty());

    // The requests go out in the next send pass, once, in schedule order.
    ASSERT_TRUE(RunSendPass(*peer));
    const auto vSent = SentMessages(*peer);
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strCommand, "getdata");
    EXPECT_EQ(ReadInvVector(vSent[0].vchPayload), vWanted);
    nettest::DrainSend(*peer);
    // The first pass took the requests off the schedule, so a second pass right after it has
    // nothing to repeat.
    ASSERT_TRUE(RunSendPass(*peer));
    EXPECT_TRUE(SentMessages(*peer).empty());
}

TEST_F(ProtocolTest, AnItemThatArrivedMeanwhileIsNotRequested) {
    PeerOnSocketPair peer;
    Handshake(*peer);
    // Built but not yet submitted, so the "inv" that follows does schedule a request for it.
    const CBlock blockNext = chain->BuildBlock(nullptr, key);
    ASSERT_TRUE(Deliver(*peer, "inv", Payload(std::vector<CInv>{CInv(MSG_BLOCK, blockNext.GetHash())})));
    // The block reaches the node between scheduling and sending. The send pass therefore has to
    // check again whether the item is still missing.
    ASSERT_TRUE(chain->Submit(blockNext));
    ASSERT_TRUE(RunSendPass(*peer));
    EXPECT_TRUE(SentMessages(*peer).empty());
    LOCK(csChain);
    // The entry is dropped, not kept for a later try.
    EXPECT_TRUE(peer->mapRequestSchedule.empty());
}

// Sends a child block before its parent, announces the child again while it is an orphan, then
// delivers the parent and checks that both blocks connect.
TEST_F(ProtocolTest, BlocksFromAPeerAndTheAnnouncementOfAnOrphan) {
    PeerOnSocketPair peer;
    Handshake(*peer);

    // A parent the node has not seen and its child.
    orvtest::UnindexedBlock parent = chain->BuildUnindexedBlock(nullptr, key);
    const CBlock& blockParent = parent.block;
    const uint256& hashParent = parent.hash;
    // Built on the parent's own index entry, because the node has not been given the parent and
    // its chain has no entry for it.
    const CBlock blockChild = chain->BuildBlock(&parent.index, key);
    const CInv invChild(MSG_BLOCK, blockChild.GetHash()), invParent(MSG_BLOCK, hashParent);

    orvtest::LogCapture log;
    ASSERT_TRUE(Deliver(*peer, "block", Payload(blockChild)));
    {
        LOCK(csChain);
        EXPECT_EQ(mapBlockOrphans.count(blockChild.GetHash()), 1u);
    }
    // Clears whatever the orphan's arrival made the node send, so that the next check sees the
    // answer to the "inv" alone.
    nettest::DrainSend(*peer);

    // Announcing the orphan again asks for the blocks between the tip and the orphan chain's root.
    ASSERT_TRUE(Deliver(*peer, "inv", Payload(std::vector<CInv>{invChild})));
    auto vSent = SentMessages(*peer);
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strCommand, "getblocks");
    {
        LOCK(csChain);
        // The stop hash is the root of the orphan chain, which here is the child itself as it is
        // the only orphan. The node already holds the child, so no request for it is scheduled.
        EXPECT_EQ(vSent[0].vchPayload, Payload(CChainLocator(pindexBest), blockChild.GetHash()));
        EXPECT_TRUE(peer->mapRequestSchedule.empty());
    }

    // The parent arrives as requested: both connect and the request time is forgotten.
    {
        LOCK(csChain);
        // Records a request time for the parent; without it the check below that the time is gone
        // would hold trivially.
        peer->ScheduleRequest(invParent);
    }
    ASSERT_TRUE(Deliver(*peer, "block", Payload(blockParent)));
    // The one message carries the parent, but the height rises by two, from 4 to 6, because the
    // waiting child connects right after it.
    EXPECT_EQ(chain->Height(), nBlocks + 2);
    EXPECT_EQ(chain->TipHash(), blockChild.GetHash());
    {
        LOCK(csChain);
        EXPECT_EQ(mapRequestTimes.count(invParent), 0u);
    }
    LOCK(peer->csInv);
    EXPECT_TRUE(peer->setInvSeen.contains(invParent));
    EXPECT_TRUE(peer->setInvSeen.contains(invChild));
    // The log shows the first 14 hex digits of the hash. The capture has run since before the
    // child was delivered.
    EXPECT_NE(log.Text().find("received block:\nCBlock(hash=" + blockChild.GetHash().ToHex().substr(0, 14)),
              std::string::npos);
}

TEST_F(ProtocolTest, GetDataServesIndexedBlocksAndCachedItems) {
    const CDataStream ssTx = [] {
        CDataStream ss(0);
        // These bytes are neither a transaction nor a review. They can stand for both because
        // "getdata" sends a cached item back as stored, without parsing it.
        ss << uint256(0x77) << std::string("stored bytes");
        return ss;
    }();
    const CInv invCached(MSG_TX, uint256(0xCAFE));
    const CInv invReview(MSG_REVIEW, uint256(0xBEEF));
    // Puts the bytes into the store from which "getdata" serves items that are not blocks.
    RelayToPeers(invCached, ssTx);
    RelayToPeers(invReview, ssTx);

    CBlock blockHeader = vBlocks[1];
    // Without transactions the block serializes to the 80-byte header and one byte for the count.
    // A header-only peer gets no count either, so that byte is cut off below.
    blockHeader.vtx.clear();
    const Bytes vchHeaderAndCount = Payload(blockHeader);
    ASSERT_EQ(vchHeaderAndCount.size(), 81u);  // the header and an empty transaction count
    const Bytes vchHeader(vchHeaderAndCount.begin(), vchHeaderAndCount.begin() + 80);
    struct Case {
        const char* pszName;
        uint64_t nServices;
        CInv inv;
        std::string strCommand;  // empty: no answer
        Bytes vchPayload;
    };
    // The product case reuses the hash 0xCAFE, which is cached as a transaction: the lookup goes
    // by type and hash together. Items that cannot be served are passed over in silence, and the
    // message still counts as handled.
    const std::vector<Case> cases = {
        {"block to a full node", NODE_NETWORK, CInv(MSG_BLOCK, HashAt(2)), "block", Payload(vBlocks[1])},
        {"block to a header-only peer", 0, CInv(MSG_BLOCK, HashAt(2)), "block", vchHeader},
        {"cached transaction", NODE_NETWORK, invCached, "tx", nettest::Unread(ssTx)},
        {"cached review", NODE_NETWORK, invReview, "review", nettest::Unread(ssTx)},
        {"unknown block", NODE_NETWORK, CInv(MSG_BLOCK, uint256(5)), "", {}},
        {"transaction not cached", NODE_NETWORK, CInv(MSG_TX, uint256(5)), "", {}},
        {"product not cached", NODE_NETWORK, CInv(MSG_PRODUCT, uint256(0xCAFE)), "", {}},
        {"unknown type", NODE_NETWORK, CInv(9, uint256(0xCAFE)), "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        PeerOnSocketPair peer;
        Handshake(*peer, c.nServices);
        ASSERT_TRUE(Deliver(*peer, "getdata", Payload(std::vector<CInv>{c.inv})));
        const auto vSent = SentMessages(*peer);
        if (c.strCommand.empty()) {
            EXPECT_TRUE(vSent.empty());
            continue;
        }
        ASSERT_EQ(vSent.size(), 1u);
        EXPECT_EQ(vSent[0].strCommand, c.strCommand);
        EXPECT_EQ(vSent[0].vchPayload, c.vchPayload);
    }
}

// Checks the range a locator and a stop hash select, first in the peer's queue and then in the
// "inv" of the next send pass.
TEST_F(ProtocolTest, GetBlocksQueuesTheBestChainAfterTheLocatorUpToTheStop) {
    auto Heights = [&](std::vector<int> v) {
        std::vector<CInv> vInv;
        for (int n : v) vInv.emplace_back(MSG_BLOCK, HashAt(n));
        return vInv;
    };
    struct Case {
        const char* pszName;
        std::vector<uint256> vLocator;
        uint256 hashStop;
        std::vector<CInv> vQueued;
    };
    // The range starts after the first locator hash the node knows and ends before the stop. With
    // {0x99, height 2}, 0x99 is skipped and 3 and 4 follow; from height 1 with stop 3 only 2 is
    // left. If no hash is known, or none is given, it starts at height 1.
    const std::vector<Case> cases = {
        {"unknown locator", {uint256(0x99)}, uint256(), Heights({1, 2, 3, 4})},
        {"unknown, then height 2", {uint256(0x99), HashAt(2)}, uint256(), Heights({3, 4})},
        {"from height 1 up to the stop", {HashAt(1)}, HashAt(3), Heights({2})},
        {"stop is the next block", {HashAt(2)}, HashAt(3), {}},
        {"from the tip", {HashAt(4), HashAt(3)}, uint256(), {}},
        {"empty locator", {}, uint256(), Heights({1, 2, 3, 4})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        PeerOnSocketPair peer;
        Handshake(*peer);
        CChainLocator locator;
        // Filled by hand, so that it can hold hashes that are in no chain.
        locator.vHave = c.vLocator;
        // A block the peer is thought to have is still offered when it asks.
        peer->MarkInventoryKnown(CInv(MSG_BLOCK, HashAt(3)));
        ASSERT_TRUE(Deliver(*peer, "getblocks", Payload(locator, c.hashStop)));
        {
            LOCK(peer->csInv);
            EXPECT_EQ(peer->vInvQueued, c.vQueued);
        }
        EXPECT_TRUE(SentMessages(*peer).empty());

        ASSERT_TRUE(RunSendPass(*peer));
        const auto vSent = SentMessages(*peer);
        if (c.vQueued.empty()) {
            EXPECT_TRUE(vSent.empty());
            continue;
        }
        ASSERT_EQ(vSent.size(), 1u);
        EXPECT_EQ(vSent[0].strCommand, "inv");
        EXPECT_EQ(ReadInvVector(vSent[0].vchPayload), c.vQueued);
        LOCK(peer->csInv);
        EXPECT_TRUE(peer->vInvQueued.empty());
        // The offered set is emptied along with the queue, so no mark outlasts the announcement it
        // belongs to.
        EXPECT_TRUE(peer->setInvOffered.empty());
    }
}

// Gives the send pass a peer with announcements and one request waiting, and varies the handshake,
// the time since the last send and the unsent bytes. The expected order is keep-alive, "inv",
// "getdata".
TEST_F(ProtocolTest, SendPassKeepsAliveAnnouncesAndDoesNothingBeforeVersion) {
    const int64_t nNow = 1950000000;
    SetMockTime(nNow);
    const CInv invA(MSG_TX, uint256(0xA)), invB(MSG_TX, uint256(0xB));
    uint64_t nFreshItem = 0x100;
    struct Case {
        const char* pszName;
        bool fVersion;
        int64_t nLastSendAgo;  // -1: never sent
        bool fUnsentBytes;
        std::vector<std::string> vCommands;
    };
    // The keep-alive needs more than 600 seconds of silence: 600 is not enough, 601 is. It is left
    // out when bytes are still waiting to go, and for a last send time of 0, which means never and
    // not a very long silence.
    const Case cases[] = {
        {"before version", false, 601, false, {}},
        {"never sent anything", true, -1, false, {"inv"}},
        {"sent 600 s ago", true, 600, false, {"inv"}},
        {"sent 601 s ago", true, 601, false, {"ping", "inv"}},
        {"601 s ago, bytes still unsent", true, 601, true, {"unsent", "inv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        PeerOnSocketPair peer;
        if (c.fVersion) Handshake(*peer);
        nettest::DrainSend(*peer);
        // Has to come after the drain, which would otherwise remove it, and before the send time
        // is set, so that the time under test is the one that stays.
        if (c.fUnsentBytes) peer->SendPeerMessage("unsent");
        peer->nLastSendTime = c.nLastSendAgo < 0 ? 0 : nNow - c.nLastSendAgo;
        peer->QueueInventory(invA);
        peer->QueueInventory(invB);
        peer->QueueInventory(invA);  // queued twice, announced once
        {
            LOCK(csChain);
            // A fresh item for each case: one item is requested at most once per two minutes.
            peer->ScheduleRequest(CInv(MSG_TX, uint256(++nFreshItem)));
        }
        ASSERT_TRUE(RunSendPass(*peer));
        if (c.fVersion) {
            std::vector<std::string> vExpected = c.vCommands;
            vExpected.push_back("getdata");
            EXPECT_EQ(SentCommands(*peer), vExpected);
            const auto vSent = SentMessages(*peer);
            // "getdata" is last, so the "inv" is the message before it. It lists invA once, in the
            // place where it was first queued.
            EXPECT_EQ(ReadInvVector(vSent[vSent.size() - 2].vchPayload), (std::vector<CInv>{invA, invB}));
        } else {
            EXPECT_TRUE(SentMessages(*peer).empty());
            LOCK(peer->csInv);
            // All three entries are still there: the duplicate is removed when announcing, not
            // when queueing, and before "version" the pass leaves the queue alone.
            EXPECT_EQ(peer->vInvQueued.size(), 3u);
        }
    }
}

TEST_F(ProtocolTest, LongAnnouncementsAreSplitBelowTheMessageLimit) {
    PeerOnSocketPair peer;
    Handshake(*peer);
    // With a bound of 50000 this makes 50003 items, which go out as one full message and one of 3.
    const size_t nItems = MAX_INV_PER_MESSAGE + 3;
    for (size_t i = 0; i < nItems; ++i) peer->QueueInventory(CInv(MSG_BLOCK, uint256(i + 1)));
    ASSERT_TRUE(RunSendPass(*peer));
    const auto vSent = SentMessages(*peer);
    ASSERT_EQ(vSent.size(), 2u);
    const auto vFirst = ReadInvVector(vSent[0].vchPayload);
    const auto vSecond = ReadInvVector(vSent[1].vchPayload);
    ASSERT_EQ(vFirst.size(), MAX_INV_PER_MESSAGE);
    ASSERT_EQ(vSecond.size(), 3u);
    // The hashes count up from 1, so the first and the last one show that the order is kept across
    // the split.
    EXPECT_EQ(vFirst.front().hash, uint256(1));
    EXPECT_EQ(vSecond.back().hash, uint256(nItems));
}

// Surplus bytes and unknown commands are logged but are no errors: Deliver returns true and the
// peer gets no answer.
TEST_F(ProtocolTest, PingUnknownAndPaddedMessages) {
    PeerOnSocketPair peer;
    Handshake(*peer);
    struct Case {
        const char* pszName;
        std::string strCommand;
        Bytes vchPayload;
        std::string strLogged;  // empty: no line beyond the received-message dump
    };
    // The padded "getblocks" has an empty locator, which starts at height 1, and stops at that
    // same block, so it queues nothing.
    const Case cases[] = {
        {"ping", "ping", {}, ""},
        {"padded ping", "ping", {1, 2, 3}, "ProcessMessage(ping) : 3 extra bytes\n"},
        {"unknown", "alert", {9, 9}, "ProcessMessage(alert) : Ignored unknown message\n"},
        {"padded getblocks", "getblocks",
         nettest::Concat({Payload(CChainLocator(), HashAt(1)), Bytes{0xEE, 0xEE}}),
         "ProcessMessage(getblocks) : 2 extra bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        orvtest::LogCapture log;
        EXPECT_TRUE(Deliver(*peer, c.strCommand, c.vchPayload));
        // The command is padded to 12 characters and the payload follows in hex, so the padded
        // ping's dump ends in "(3 bytes)  01 02 03 ".
        std::string strExpected = StrFormat("received: %-12s (%d bytes)  ", c.strCommand.c_str(),
                                            static_cast<int>(c.vchPayload.size()));
        // The dump shows at most 25 bytes. The "getblocks" payload is longer, as its stop hash
        // alone takes 32, so its dump is cut.
        for (size_t i = 0; i < c.vchPayload.size() && i < 25; ++i)
            strExpected += StrFormat("%02x ", c.vchPayload[i]);
        strExpected += "\n";
        EXPECT_EQ(log.Text().substr(0, strExpected.size()), strExpected);
        if (c.strLogged.empty()) {
            // Equality, not a search: a plain ping must log nothing beyond the dump.
            EXPECT_EQ(log.Text(), strExpected);
        } else {
            EXPECT_NE(log.Text().find(c.strLogged), std::string::npos);
        }
        EXPECT_TRUE(SentMessages(*peer).empty());
    }
}

TEST_F(ProtocolTest, TheFramingHandsMessagesFromTheReceiveStreamToTheProtocolHandler) {
    PeerOnSocketPair peer;
    nettest::DrainSend(*peer);
    {
        LOCK(peer->csRecv);
        // Both messages are in the buffer before the pass starts, so one call must finish
        // "version" and switch the stream before it reads "getblocks". Services 0 make the peer
        // header-only.
        const Bytes vch = nettest::Concat({nettest::Frame("version", VersionPayload(90, 0, 12)),
                                           nettest::Frame("getblocks", Payload(CChainLocator(), HashAt(2)))});
        peer->ssRecv.write(vch);
        // The caller holds csRecv during the pass. The block ends right after it, so the lock is
        // free again before the checks below.
        ProcessMessages(peer.get());
    }
    EXPECT_EQ(peer->nPeerVersion, 90);
    EXPECT_EQ(peer->nPeerHeight, 12);
    // The message after "version" was already read with the agreed version and the header-only flag.
    EXPECT_EQ(StreamType(peer->ssRecv, peer->csRecv), STREAM_HEADER_ONLY);
    // The expected hash is read from the chain first: the chain lock is never taken inside a peer's csInv.
    const std::vector<CInv> vExpected{CInv(MSG_BLOCK, HashAt(1))};
    LOCK(peer->csInv);
    // The empty locator starts at height 1 and the stop at height 2 is left out, so block 1 alone
    // is queued. This also shows that the handshake was complete by then, since "getblocks" is
    // refused before it.
    EXPECT_EQ(peer->vInvQueued, vExpected);
}

}  // namespace
