// The inventory relay: the relay cache and its 900-second expiry, announcements to the listed peers,
// the peer lookups (by address and whole identity, median announced height) and the chain's announcement
// seam.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "chain/chainhooks.h"
#include "chain/chainstate.h"
#include "consensus/chainparams.h"
#include "net/net.h"
#include "net_test_util.h"
#include "support/seam_util.h"
#include "wallet/wallet.h"

namespace {

using nettest::Bytes;
using nettest::ListedPeers;
using nettest::PeerOnSocketPair;

// Exercises the relay cache, the peers' inventory queues, peer lookup and the node's own address,
// all of which live in process-wide state. The fixture empties the chain state and the relay cache
// before a test, and clears the cache and the mock time after it, so that one test's leftovers
// cannot alter the next. A typical test sets the clock, relays an item, then reads the cache and
// the peers' queues back through small helpers that take the matching lock. Peers sit on socket
// pairs and count as connected only while a ListedPeers object holds them in vPeers.
class InvRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        SelectParams(false);
        {
            LOCK(csChain);
            ResetChainState();
        }
        ClearRelayCache();
    }
    void TearDown() override {
        ClearRelayCache();
        SetMockTime(0);
    }
    // The map and its expiry queue are emptied under one lock, so no other thread finds an expiry
    // without its entry or the reverse.
    static void ClearRelayCache() {
        LOCK(csRelayCache);
        mapRelayCache.clear();
        vRelayExpiration.clear();
    }
    // The same byte twice, so a test can tell which relay stored a payload: Payload(9) reads back
    // as {9, 9}.
    static CDataStream Payload(unsigned char c) {
        CDataStream ss(0);
        ss << c << c;
        return ss;
    }
    // Copies the payload out while the lock is held; on a miss pvch is left untouched.
    static bool Cached(const CInv& inv, Bytes* pvch = nullptr) {
        LOCK(csRelayCache);
        const auto it = mapRelayCache.find(inv);
        if (it == mapRelayCache.end()) return false;
        if (pvch != nullptr) *pvch = nettest::Unread(it->second);
        return true;
    }
    // Returns a copy, so callers compare it after csInv is released.
    static std::vector<CInv> Queued(CPeer& peer) {
        LOCK(peer.csInv);
        return peer.vInvQueued;
    }

    const CInv invA{MSG_TX, uint256(0xA)}, invB{MSG_TX, uint256(0xB)}, invC{MSG_REVIEW, uint256(0xC)},
        invD{MSG_TX, uint256(0xD)};
};

TEST_F(InvRelayTest, CachedPayloadsExpireAfter900Seconds) {
    const int64_t nStart = 1950000000;
    SetMockTime(nStart);
    RelayToPeers(invA, Payload(1));
    Bytes vch;
    ASSERT_TRUE(Cached(invA, &vch));
    EXPECT_EQ(vch, (Bytes{1, 1}));

    // Expiry happens on the next relay; an entry expiring this very second still stays.
    SetMockTime(nStart + 900);
    RelayToPeers(invB, Payload(2));
    EXPECT_TRUE(Cached(invA));

    // invA was due at nStart + 900, now a second past. invB, relayed at nStart + 900, is due only
    // at nStart + 1800.
    SetMockTime(nStart + 901);
    RelayToPeers(invC, Payload(3));
    EXPECT_FALSE(Cached(invA));
    EXPECT_TRUE(Cached(invB));
    EXPECT_TRUE(Cached(invC));
    LOCK(csRelayCache);
    // Fatal on mismatch, because front() and back() below are undefined on an empty queue.
    ASSERT_EQ(vRelayExpiration.size(), 2u);
    EXPECT_EQ(vRelayExpiration.front(), std::make_pair(nStart + 1800, invB));
    EXPECT_EQ(vRelayExpiration.back(), std::make_pair(nStart + 1801, invC));
}

TEST_F(InvRelayTest, AnItemRelayedAgainLivesFromItsLatestRelay) {
    const int64_t nStart = 1950010000;
    SetMockTime(nStart);
    RelayToPeers(invA, Payload(1));
    SetMockTime(nStart + 800);
    RelayToPeers(invA, Payload(9));  // the newer payload replaces the older one

    // The first relay's expiry, nStart + 900, has passed, but the second moved the deadline to
    // nStart + 1700. The old expiry must not take the renewed entry with it.
    SetMockTime(nStart + 901);
    RelayToPeers(invB, Payload(2));
    Bytes vch;
    ASSERT_TRUE(Cached(invA, &vch));
    EXPECT_EQ(vch, (Bytes{9, 9}));

    // One second past 1700, so invA goes; invB, relayed at 901, lasts until 1801.
    SetMockTime(nStart + 1701);
    RelayToPeers(invC, Payload(3));
    EXPECT_FALSE(Cached(invA));
    EXPECT_TRUE(Cached(invB));
}

TEST_F(InvRelayTest, RelayAnnouncesToPeersThatLackTheItem) {
    // Declared before the listing, so the peers are destroyed only after they have left vPeers.
    PeerOnSocketPair peerKnows, peerLacks;
    ListedPeers listed({peerKnows.get(), peerLacks.get()});
    peerKnows->MarkInventoryKnown(invA);

    RelayToPeers(invA, Payload(1));
    EXPECT_TRUE(Queued(*peerKnows).empty());
    EXPECT_EQ(Queued(*peerLacks), std::vector<CInv>{invA});

    // A record is serialized into a fresh peer stream first.
    RelayToPeers(invD, uint32_t{0x01020304});
    Bytes vch;
    ASSERT_TRUE(Cached(invD, &vch));
    // The integer is written lowest byte first.
    EXPECT_EQ(vch, (Bytes{4, 3, 2, 1}));
    // Knowledge is held per item: knowing invA does not keep invD from this peer.
    EXPECT_EQ(Queued(*peerKnows), std::vector<CInv>{invD});

    AnnounceInventory(invB);
    EXPECT_EQ(Queued(*peerLacks), (std::vector<CInv>{invA, invD, invB}));
    EXPECT_FALSE(Cached(invB));  // announcing alone caches nothing
}

TEST_F(InvRelayTest, MedianPeerHeight) {
    struct Case {
        const char* pszName;
        std::vector<int> vHeights;
        int nMedian;
    };
    // -1 stands for an unknown height and is dropped before the median is taken, whereas 0 is a
    // real height. For {-1, 8, 2, 6} the known heights sort to 2, 6, 8, giving 6; an even count
    // takes the upper middle, so {9, 3} gives 9.
    const Case cases[] = {
        {"no peers", {}, -1},
        {"no heights known", {-1, -1}, -1},
        {"one", {5}, 5},
        {"two take the upper", {9, 3}, 9},
        {"three", {1, 7, 4}, 4},
        {"unknown heights left out", {-1, 8, 2, 6}, 6},
        {"zero counts", {0, 0, -1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Held by pointer because PeerOnSocketPair can be neither copied nor moved.
        std::vector<std::unique_ptr<PeerOnSocketPair>> vOwned;
        std::vector<CPeer*> vList;
        for (int nHeight : c.vHeights) {
            vOwned.push_back(std::make_unique<PeerOnSocketPair>());
            (*vOwned.back())->nPeerHeight = nHeight;
            vList.push_back(vOwned.back()->get());
        }
        ListedPeers listed(vList);
        EXPECT_EQ(MedianPeerHeight(), c.nMedian);
    }
}

// Two overlay keys that share their first five bytes share a synthetic address; only the whole key tells
// their links apart. A peer without an identity (a dialler that reached us) matches nothing.
TEST_F(InvRelayTest, FindPeerByIPComparesWholeIdentities) {
    std::array<unsigned char, 32> keyA{}, keyB{};
    keyA.fill(0x42);
    keyB.fill(0x42);
    keyB[31] = 0x43;
    // Without a shared address the lookups below would not show that the identity decides.
    ASSERT_EQ(OverlayPeerAddress(keyA), OverlayPeerAddress(keyB));
    const uint32_t nShared = OverlayPeerAddress(keyA).nIPv4;
    PeerOnSocketPair peerAnonymous(true, OverlayPeerAddress(keyA));
    PeerOnSocketPair peerB(false, OverlayPeerAddress(keyB));
    PeerOnSocketPair peerA(false, OverlayPeerAddress(keyA));
    PeerOnSocketPair peerA2(false, OverlayPeerAddress(keyA));
    PeerOnSocketPair peerPlain(true, CPeerAddress::FromBytes(10, 0, 0, 2, 1000));
    peerB->strPeerIdentity = OverlayPeerIdentity(keyB);
    peerA->strPeerIdentity = OverlayPeerIdentity(keyA);
    peerA2->strPeerIdentity = OverlayPeerIdentity(keyA);
    peerPlain->strPeerIdentity = PlainPeerIdentity(peerPlain->addrPeer);
    // The order matters: the peer without an identity comes first, so a match on address alone
    // would return it, and peerA precedes its twin peerA2.
    ListedPeers listed({peerAnonymous.get(), peerB.get(), peerA.get(), peerA2.get(), peerPlain.get()});
    LOCK(csPeers);
    EXPECT_EQ(FindPeerByIP(nShared, OverlayPeerIdentity(keyA)), peerA.get());  // the first listed
    EXPECT_EQ(FindPeerByIP(nShared, OverlayPeerIdentity(keyB)), peerB.get());
    EXPECT_EQ(FindPeerByIP(nShared, ""), nullptr);
    EXPECT_EQ(FindPeerByIP(peerPlain->addrPeer.nIPv4, "ip:10.0.0.2"), peerPlain.get());
    // Address and identity must both match: here only the address does, in the next check only the
    // identity.
    EXPECT_EQ(FindPeerByIP(peerPlain->addrPeer.nIPv4, "ip:10.0.0.3"), nullptr);
    EXPECT_EQ(FindPeerByIP(CPeerAddress::FromBytes(10, 0, 0, 3, 1000).nIPv4, "ip:10.0.0.2"), nullptr);
}

// The external-address probe replaces the node's address while the message thread logs it and the
// socket thread compares against it: every read sees one whole address, never parts of two. The two
// addresses differ in every field, from the services at the front to the time at the back.
TEST_F(InvRelayTest, LocalHostAddressIsReadWholeWhileItChanges) {
    const CPeerAddress addrBefore = LocalHostAddress();
    CPeerAddress addrA = CPeerAddress::FromBytes(198, 51, 100, 1, 1111, 0x1111111111111111ull);
    CPeerAddress addrB = CPeerAddress::FromBytes(203, 0, 113, 2, 2222, 0x2222222222222222ull);
    addrA.nTime = 0x11111111;
    addrB.nTime = 0x22222222;
    // Services and time are compared explicitly besides operator==, so a mix at either end of the
    // address is noticed.
    const auto IsOneOf = [&](const CPeerAddress& addr) {
        for (const CPeerAddress& whole : {addrA, addrB}) {
            if (addr == whole && addr.nServiceBits == whole.nServiceBits && addr.nTime == whole.nTime)
                return true;
        }
        return false;
    };
    // Set before the reading starts, or an early read could return addrBefore and be counted as
    // torn.
    SetLocalHostAddress(addrA);
    std::atomic<bool> fDone{false};
    std::thread writer([&] {
        // The flag is checked only between pairs of writes, so the writer ends with addrA in
        // place; the port and time checks after the join rely on that.
        while (!fDone) {
            SetLocalHostAddress(addrB);
            SetLocalHostAddress(addrA);
        }
    });
    int nTorn = 0;
    for (int i = 0; i < 500000; ++i) {
        // Counted rather than asserted here: a fatal assertion would return with the writer still
        // joinable, which ends the process.
        if (!IsOneOf(LocalHostAddress())) ++nTorn;
    }
    fDone = true;
    writer.join();
    EXPECT_EQ(nTorn, 0);
    // Replaces the IPv4 part alone: the result pairs addrB's IP with addrA's port, 1111.
    const CPeerAddress addrC = SetLocalHostIPv4(addrB.nIPv4);
    EXPECT_EQ(addrC.nIPv4, addrB.nIPv4);
    EXPECT_EQ(addrC.nPort, addrA.nPort);
    EXPECT_EQ(LocalHostAddress().nTime, addrA.nTime);
    SetLocalHostAddress(addrBefore);
}

TEST_F(InvRelayTest, ChainAnnouncementsReachThePeersWhileTheNetworkIsJoinedToTheChain) {
    PeerOnSocketPair peer;
    ListedPeers listed({peer.get()});
    const uint256 hash(0x1234);

    {
        // Puts the seams back when this block closes, which cuts the chain off from the network
        // again.
        orvtest::SeamsRestorer restore(chainhooks::AnnounceInventory, chainhooks::RequestBlocksFrom,
                                       wallethooks::RelayTransaction);
        InstallNetSeams();
        InstallNetSeams();  // twice is once
        chainhooks::AnnounceInventory(INV_KIND_BLOCK, hash);
        EXPECT_EQ(Queued(*peer), std::vector<CInv>{CInv(MSG_BLOCK, hash)});
    }
    // A new hash, so the count staying at 1 cannot be put down to the item being queued already.
    chainhooks::AnnounceInventory(INV_KIND_BLOCK, uint256(0x5678));
    EXPECT_EQ(Queued(*peer).size(), 1u);
}

}  // namespace
