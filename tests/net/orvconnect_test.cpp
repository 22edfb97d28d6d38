// Overlay connections of the peer network: the connect operations (already-connected peers, the node's
// own address, invalid addresses, unresolvable ones, malformed meeting nodes) and, against a real
// orvalith-rvrelay on 127.0.0.1, the accept thread turning a dial into an inbound peer, a dial turning
// into an outbound peer with bytes flowing both ways, the start-up reconnect of cached peers and seeds,
// and the /connectorv thread's kept link.
#include "net/orvconnect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "consensus/chainparams.h"
#include "net/churn.h"
#include "net/discoveryhooks.h"
#include "net/net.h"
#include "net/net_test_util.h"
#include "net/netthreads.h"
#include "net/orv_test_util.h"
#include "net/orvaccept.h"
#include "net/orvroute.h"
#include "net/peer.h"
#include "net/peercache.h"
#include "overlay/meetingnode.h"
#include "support/log_capture.h"
#include "support/socket_test_util.h"

namespace {

using namespace orvnettest;

// Runs the overlay connect calls and their threads, first against peers listed by hand and then
// through a relay process on loopback. Hooks replace resolving and the relay list, and results are
// read from the peer list, the log and the churn counters, which are compared before and after
// because they are process-wide. Members are built in order: the mock time advances, the node gets
// a fresh identity, then the peer list is recorded. They are destroyed in reverse, so collected
// peers are deleted while the node's state is still in place.
class OrvConnectTest : public ::testing::Test {
protected:
    ~OrvConnectTest() override { SetMockTime(0); }
    const int64_t nNow = AdvanceMockTime();  // rate-limited lines of earlier tests cannot swallow ours
    ScopedOrvNode node;
    // Whatever is listed after this point counts as new, including peers a test lists by hand.
    CollectNewPeers newPeers;

    // Resolving answers with this meeting node and key, and counts the calls.
    void ResolveTo(const std::string& strMeetingNode, const OrvKey32& encKey) {
        // The meeting node and key are copied into the hook, which outlives this call. It also
        // holds this for the counter; the node member's reset uninstalls it when the fixture ends.
        nethooks::OrvResolve.Install(
            [this, strMeetingNode, encKey](const std::string&, std::string& strMeetingRet, OrvKey32& keyRet) {
                ++nResolveCalls;
                strMeetingRet = strMeetingNode;
                keyRet = encKey;
                return true;
            });
    }
    void UseRelays(std::vector<std::string> vRelays) {
        nethooks::ListRendezvousRelays.Install([vRelays] { return vRelays; });
    }
    // Atomic because the hook also runs on the thread under test while the test polls the count.
    std::atomic<int> nResolveCalls{0};
};

// A peer the test lists as if it were connected to keys' address, with its connection's own hold.
struct ConnectedOverlayPeer {
    // Declared before listed, which is built from its pointer and so has to be destroyed first.
    nettest::PeerOnSocketPair peer;
    nettest::ListedPeers listed;
    explicit ConnectedOverlayPeer(const TestOrvKeys& keys)
        : peer(false, OverlayPeerAddress(keys.pubkey)), listed({peer.get()}) {
        // The same identity an outbound dial to this key would give its peer.
        peer->strPeerIdentity = OverlayPeerIdentity(keys.pubkey);
        peer->AddHold();
    }
};

TEST_F(OrvConnectTest, AnAlreadyConnectedAddressGivesTheExistingPeerWithOneMoreHoldAndDialsNothing) {
    TestOrvKeys keys;
    ConnectedOverlayPeer existing(keys);
    ResolveTo("127.0.0.1:1", keys.encPubkey);
    const COrvChurnStats before = GetOrvChurnStats();

    // The hold added here belongs to the caller and nothing in this test gives it back, so the
    // count climbs from 1 to 2 and then 3.
    EXPECT_EQ(ConnectNodeOrv(keys.Address()), existing.peer.get());
    EXPECT_EQ(existing.peer->nHolds, 2);
    EXPECT_EQ(ConnectNodeOrvVia(keys.Address(), "127.0.0.1:1", keys.encPubkey), existing.peer.get());
    EXPECT_EQ(existing.peer->nHolds, 3);

    const COrvChurnStats after = GetOrvChurnStats();
    EXPECT_EQ(after.nDialAttempts, before.nDialAttempts);
    // ConnectNodeOrv resolves even though the peer turns out to be connected; ConnectNodeOrvVia is
    // handed the meeting node and key and resolves nothing, hence one and not two.
    EXPECT_EQ(after.nResolveAttempts, before.nResolveAttempts + 1);
    EXPECT_EQ(after.nResolved, before.nResolved + 1);
    // The existing peer was listed after the fixture took its snapshot, so it shows up as the one
    // new entry.
    EXPECT_EQ(newPeers.New(), std::vector<CPeer*>{existing.peer.get()});  // no other peer was made
    EXPECT_FALSE(PathExists(PeerCachePath()));  // nothing was reached, so nothing remembered
}

TEST_F(OrvConnectTest, TheNodesOwnAddressGivesNoneWithoutALogLine) {
    ResolveTo("127.0.0.1:1", ScopedOrvNode::EncPublicKey());
    const std::string strOwn = OwnOrvAddress();
    ASSERT_FALSE(strOwn.empty());
    std::string strUpper = strOwn;
    // The cast matters because toupper is undefined for a negative char.
    for (char& c : strUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const COrvChurnStats before = GetOrvChurnStats();
    {
        orvtest::LogCapture log;
        // Upper case and surrounding white space must be normalised before the comparison, or the
        // node would try to dial itself under another spelling.
        for (const std::string& strAddress : {strOwn, strUpper, " " + strOwn + "\n"}) {
            EXPECT_EQ(ConnectNodeOrv(strAddress), nullptr);
            EXPECT_EQ(ConnectNodeOrvVia(strAddress, "127.0.0.1:1", ScopedOrvNode::EncPublicKey()), nullptr);
        }
        // The entire captured text is compared, so a single line from any of the six calls fails
        // the test.
        EXPECT_EQ(log.Text(), "");
    }
    EXPECT_EQ(nResolveCalls, 0);
    const COrvChurnStats after = GetOrvChurnStats();
    EXPECT_EQ(after.nResolveAttempts, before.nResolveAttempts);
    EXPECT_EQ(after.nDialAttempts, before.nDialAttempts);
}

TEST_F(OrvConnectTest, InvalidAndUnresolvableAddressesGiveNoneWithTheirLines) {
    TestOrvKeys keys;
    std::string strBadChecksum = keys.Address();
    // Picks a letter that differs from the present one whatever it is, so the address is certain
    // to change while keeping its length.
    strBadChecksum[0] = strBadChecksum[0] == 'a' ? 'b' : 'a';
    const COrvChurnStats before = GetOrvChurnStats();
    orvtest::LogCapture log;
    EXPECT_EQ(ConnectNodeOrv(strBadChecksum), nullptr);
    EXPECT_EQ(ConnectNodeOrv(keys.Address()), nullptr);  // no Nostr relay to ask, so nothing resolves
    const std::string strLog = log.Text();
    EXPECT_NE(strLog.find("ConnectNodeOrv: invalid address " + strBadChecksum), std::string::npos);
    EXPECT_NE(strLog.find("trying " + keys.Address()), std::string::npos);
    EXPECT_NE(strLog.find("ConnectNodeOrv: could not resolve a descriptor for " + keys.Address()),
              std::string::npos);
    const COrvChurnStats after = GetOrvChurnStats();
    // Two calls but one attempt: the invalid address is turned away before resolving is counted.
    EXPECT_EQ(after.nResolveAttempts, before.nResolveAttempts + 1);
    EXPECT_EQ(after.nNoDescriptor, before.nNoDescriptor + 1);
    EXPECT_EQ(after.nDialAttempts, before.nDialAttempts);
}

TEST_F(OrvConnectTest, AMeetingNodeWithoutAUsablePortFailsOneDial) {
    TestOrvKeys keys;
    // Zero, a missing or empty port, one above 65535, a sign and a trailing letter must all be
    // rejected, and so must an empty host in front of a good port.
    for (const std::string strMeeting : {"127.0.0.1:0", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:", ":8434",
                                         "127.0.0.1:+80", "127.0.0.1:8x"}) {
        SCOPED_TRACE(strMeeting);
        const COrvChurnStats before = GetOrvChurnStats();
        EXPECT_EQ(ConnectNodeOrvVia(keys.Address(), strMeeting, keys.encPubkey), nullptr);
        const COrvChurnStats after = GetOrvChurnStats();
        // The attempt is counted although no connection can be made, so attempts stay equal to
        // successes plus failures.
        EXPECT_EQ(after.nDialAttempts, before.nDialAttempts + 1);
        EXPECT_EQ(after.nDialsFailed, before.nDialsFailed + 1);
        EXPECT_EQ(after.nDialsOk, before.nDialsOk);
        // The failure text repeats the meeting node exactly as given, which keeps a malformed one
        // recognisable.
        EXPECT_EQ(after.strLastDialFailure, keys.Address() + " via " + strMeeting);
    }
    EXPECT_TRUE(newPeers.New().empty());
}

TEST_F(OrvConnectTest, AcceptThreadTurnsADialIntoOneInboundPeerAndRegistersAgain) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    UseRelays({relay.Endpoint()});
    const COrvChurnStats before = GetOrvChurnStats();
    // Declared after the relay, so if an assertion returns early the thread is stopped before the
    // relay process is.
    ThreadUnderTest accept(ThreadOrvAccept);
    ASSERT_TRUE(WaitUntil([&] { return GetRegisteredMeetingNode() == relay.Endpoint(); }));

    // The relay may not have filed the registration yet when the first dial arrives; dial until paired.
    CSocketHandle hDial;
    ASSERT_TRUE(WaitUntil([&] {
        // Reset closes the handle of the failed try before taking the new one, so repeated dials
        // do not pile up sockets.
        hDial.Reset(OrvServiceDial("127.0.0.1", relay.Port(), ScopedOrvNode::PublicKey(),
                                   ScopedOrvNode::EncPublicKey()));
        return hDial.IsValid();
    }));
    // A peer dialler opens with the network's message start, which routes the connection to the peers.
    const std::string strStart(Params().pchMessageStart.begin(), Params().pchMessageStart.end());
    ASSERT_TRUE(SendAll(hDial.Get(), strStart));
    ASSERT_TRUE(WaitUntil([&] { return newPeers.New().size() == 1; }));
    CPeer* pPeer = newPeers.New()[0];
    // Routing has to look at the opening bytes without taking them off the socket, since the
    // peer's own reader expects the message start first.
    EXPECT_EQ(RecvExactly(pPeer->hSock, 4), strStart) << "routing consumed nothing";
    EXPECT_TRUE(pPeer->fInboundLink);
    // An inbound link does not reveal the dialler's overlay address, so a fixed word stands in its
    // place.
    EXPECT_EQ(pPeer->strOverlayAddress, "inbound");
    EXPECT_EQ(pPeer->strMeetingNode, relay.Endpoint());
    EXPECT_EQ(pPeer->nHolds, 1);
    EXPECT_EQ(pPeer->addrPeer.IPv4Bytes()[0], 10);

    // Bytes cross the encrypted tunnel both ways.
    ASSERT_TRUE(SendAll(hDial.Get(), "from the dialler"));
    // RecvExactly gives up after kWait with whatever came, so lost bytes show as a mismatch and
    // not as a hang.
    EXPECT_EQ(RecvExactly(pPeer->hSock, 16), "from the dialler");
    ASSERT_TRUE(SendAll(pPeer->hSock, "from the node"));
    EXPECT_EQ(RecvExactly(hDial.Get(), 13), "from the node");

    // Registered again right after the pairing.
    EXPECT_TRUE(WaitUntil([&] { return GetOrvChurnStats().nRegisterOk >= before.nRegisterOk + 2; }));
    EXPECT_GE(GetOrvChurnStats().nPairOk, before.nPairOk + 1);
    // Stopping first means no further peer can be listed between this point and the final count.
    accept.Stop();
    EXPECT_EQ(newPeers.New().size(), 1u);
}

TEST_F(OrvConnectTest, AcceptThreadHandsAStratumDiallerToThePoolAndListsNoPeer) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    UseRelays({relay.Endpoint()});
    // -1 marks that nothing has been handed over yet, as a descriptor is never negative.
    std::atomic<int> nHanded{-1};
    nethooks::AcceptPoolConnection.Install([&](int hSocket, const std::string&) {
        nHanded = hSocket;
        // Returning true accepts the socket, which makes this test responsible for closing it.
        return true;
    });
    ThreadUnderTest accept(ThreadOrvAccept);
    ASSERT_TRUE(WaitUntil([&] { return GetRegisteredMeetingNode() == relay.Endpoint(); }));
    CSocketHandle hDial;
    ASSERT_TRUE(WaitUntil([&] {
        hDial.Reset(OrvServiceDial("127.0.0.1", relay.Port(), ScopedOrvNode::PublicKey(),
                                   ScopedOrvNode::EncPublicKey()));
        return hDial.IsValid();
    }));
    // The line opens with a brace instead of the network's message start, which is what sends it
    // to the pool.
    const std::string strLine = "{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[]}\n";
    ASSERT_TRUE(SendAll(hDial.Get(), strLine));
    ASSERT_TRUE(WaitUntil([&] { return nHanded.load() >= 0; }));
    // The whole line must still be readable, so deciding the route may not consume any of it.
    EXPECT_EQ(RecvExactly(nHanded.load(), strLine.size()), strLine);
    accept.Stop();
    // The hook refers to a local variable, so it is removed after the thread has stopped and
    // before that variable goes away.
    nethooks::AcceptPoolConnection.Install(nullptr);
    CloseSocket(nHanded.load());
    EXPECT_TRUE(newPeers.New().empty());
}

TEST_F(OrvConnectTest, AcceptThreadRefusesADialPastTheInboundLimitOrBeyondSelect) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    UseRelays({relay.Endpoint()});
    ThreadUnderTest accept(ThreadOrvAccept);
    ASSERT_TRUE(WaitUntil([&] { return GetRegisteredMeetingNode() == relay.Endpoint(); }));

    // A peer dial that pairs and opens with the message start, so it is routed to the peers; once the
    // node has closed it, the log must show strRefusal, the line of its refusal.
    const std::string strStart(Params().pchMessageStart.begin(), Params().pchMessageStart.end());
    auto DialUntilRefused = [&](const std::string& strRefusal) {
        // Capturing starts before the dial so that the refusal cannot be logged unseen.
        orvtest::LogCapture log;
        CSocketHandle hDial;
        EXPECT_TRUE(WaitUntil([&] {
            hDial.Reset(OrvServiceDial("127.0.0.1", relay.Port(), ScopedOrvNode::PublicKey(),
                                       ScopedOrvNode::EncPublicKey()));
            return hDial.IsValid();
        }));
        EXPECT_TRUE(SendAll(hDial.Get(), strStart));
        orvtest::Bytes vchIn;
        // End of stream means the node closed the link. The log is read straight afterwards, so
        // the refusal has to be written before the socket is closed.
        EXPECT_EQ(orvtest::ReadSome(hDial.Get(), orvtest::Clock::now() + orvtest::kTestWait, vchIn, 1),
                  orvtest::ReadEnd::EndOfStream);
        EXPECT_NE(log.Text().find(strRefusal), std::string::npos) << log.Text();
    };
    const std::string strWho = "refusing connection from .orv peer via rendezvous " + relay.Endpoint();

    {
        // Already as many peers listed as the limit on inbound connections allows, plain or not.
        std::vector<std::unique_ptr<nettest::PeerOnSocketPair>> vOthers;
        std::vector<CPeer*> vListed;
        // The bound is included, so one peer more than MAX_INBOUND_ACCEPT_PEERS is listed.
        for (size_t i = 0; i <= MAX_INBOUND_ACCEPT_PEERS; ++i) {
            vOthers.push_back(std::make_unique<nettest::PeerOnSocketPair>());
            vListed.push_back(vOthers.back()->get());
        }
        // Lives only in this block: the next case needs an unfilled peer list, or the limit would
        // refuse its dial before the descriptor check could.
        nettest::ListedPeers listed(vListed);
        DialUntilRefused(strWho + ", already at 125\n");
        // The list must hold the same peers in the same order, with nothing added for the refused
        // dial.
        EXPECT_EQ(newPeers.New(), vListed);
    }

    {
        // The refused dial's sockets close on the channel's threads a moment later; a descriptor freed
        // after the low ones are taken would let the next connection in, so they are taken once the
        // process's count of open descriptors holds still.
        auto OpenDescriptors = [] {
            // The directory scan itself opens a descriptor, but it does so on each count, so
            // comparisons between counts are unaffected.
            return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                 std::filesystem::directory_iterator());
        };
        auto nOpen = OpenDescriptors();
        EXPECT_TRUE(WaitUntil([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto nNow = OpenDescriptors();
            // Stores the new count and compares it with the previous one. For counts of 40, 38 and
            // 38 the first poll fails and the second, 300 ms later, ends the wait.
            return std::exchange(nOpen, nNow) == nNow;
        }));
        // While this object lives the low descriptor numbers are occupied, so the next connection
        // gets one at or above FD_SETSIZE, which select cannot watch.
        const orvtest::LowDescriptorsTaken taken;
        if (!taken.Usable()) GTEST_SKIP() << "the descriptor limit leaves no room above FD_SETSIZE";
        AdvanceMockTime();  // past the rate limit of the line above's site
        // The text stops before the number, which depends on what the process has open.
        DialUntilRefused(strWho + ": descriptor ");
        EXPECT_TRUE(newPeers.New().empty());
    }
    accept.Stop();
}

TEST_F(OrvConnectTest, AcceptThreadRenewsARegistrationNobodyDialled) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    UseRelays({relay.Endpoint()});
    // Set before the thread starts, so that its first wait for a dial is already the short one.
    nOrvPairWaitSeconds = 1;
    const COrvChurnStats before = GetOrvChurnStats();
    orvtest::LogCapture log;
    {
        ThreadUnderTest accept(ThreadOrvAccept);
        // A non-fatal check on purpose: an assertion would return here and leave the one-second
        // wait in place for later tests.
        EXPECT_TRUE(WaitUntil([&] { return GetOrvChurnStats().nRegisterOk >= before.nRegisterOk + 2; }));
    }
    // The block above has joined the thread, so nothing reads the value while it is being
    // restored.
    nOrvPairWaitSeconds = ORV_PAIR_WAIT_SECONDS;
    const COrvChurnStats after = GetOrvChurnStats();
    // A wait that runs out counts as a dropped pairing, not as a failed registration or a
    // completed pair.
    EXPECT_GE(after.nPairDropped, before.nPairDropped + 1);
    EXPECT_EQ(after.nPairOk, before.nPairOk);
    EXPECT_EQ(after.nRegisterFailed, before.nRegisterFailed);
    EXPECT_NE(log.Text().find("rendezvous: no dial at " + relay.Endpoint() +
                              " within 1s (or it dropped us), re-registering"),
              std::string::npos);
    EXPECT_TRUE(newPeers.New().empty());
}

TEST_F(OrvConnectTest, AcceptThreadMovesPastRefusingAndMalformedRelaysToAWorkingOne) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    const orvtest::RefusingLoopbackPort refusing;
    ASSERT_GT(refusing.Port(), 0);
    const std::string strRefusing = "127.0.0.1:" + std::to_string(refusing.Port());

    // Wherever the thread starts in the list, it ends up registered at the working relay and stays.
    UseRelays({strRefusing, "127.0.0.1", relay.Endpoint()});
    const COrvChurnStats before = GetOrvChurnStats();
    ThreadUnderTest accept(ThreadOrvAccept);
    ASSERT_TRUE(WaitUntil([&] { return GetRegisteredMeetingNode() == relay.Endpoint(); }));
    accept.Stop();
    const COrvChurnStats after = GetOrvChurnStats();
    // Starting at the refusing relay leads past both bad entries, yet at most one failure is
    // allowed, so the malformed entry is passed over without being counted.
    EXPECT_LE(after.nRegisterFailed, before.nRegisterFailed + 1);
    // Exactly one success shows that the thread stays with the working relay instead of moving on
    // around the list.
    EXPECT_EQ(after.nRegisterOk, before.nRegisterOk + 1);
}

// A relay that takes each registration and closes it at once: the accept thread pauses before it
// registers there again instead of reconnecting as fast as the relay can close.
TEST_F(OrvConnectTest, AcceptThreadPausesAfterARelayDropsItsRegistrationAtOnce) {
    const int hListen = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(hListen, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(sin);
    // The zeroed port lets the kernel choose a free one; getsockname then writes it back into sin
    // for the relay list.
    ASSERT_EQ(::bind(hListen, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(::listen(hListen, 64), 0);
    ASSERT_EQ(::getsockname(hListen, reinterpret_cast<sockaddr*>(&sin), &nLen), 0);
    std::atomic<int> nRegistrations{0};
    std::atomic<bool> fDone{false};
    std::thread dropper([&] {
        while (!fDone) {
            // The short poll lets the loop notice fDone within about 50 ms, so the join cannot
            // block in accept.
            pollfd pfd{hListen, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const int h = ::accept(hListen, nullptr, nullptr);
            if (h < 0) continue;
            std::string strRequest = RecvExactly(h, 33);
            // A complete request is 33 bytes beginning with S. Connections that end earlier are
            // closed without being counted.
            if (strRequest.size() == 33 && strRequest[0] == 'S') ++nRegistrations;
            ::close(h);
        }
    });
    UseRelays({"127.0.0.1:" + std::to_string(ntohs(sin.sin_port))});
    orvtest::LogCapture log;
    {
        // This object ends with the block, so the accept thread has finished before the listener
        // it talks to is shut down.
        ThreadUnderTest accept(ThreadOrvAccept);
        ASSERT_TRUE(WaitUntil([&] { return nRegistrations >= 1; }));
        // Well inside the pause: one more registration at most, where none would mean hundreds.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    fDone = true;
    dropper.join();
    ::close(hListen);
    // The first registration plus at most one after the pause.
    EXPECT_LE(nRegistrations.load(), 2);
    EXPECT_NE(log.Text().find("(or it dropped us), re-registering"), std::string::npos);
}

TEST(OrvChurnTest, GraceDropsAreCountedByWhatTheyCarriedAndDialFailuresNamed) {
    struct Case {
        bool fReceived, fSent;
        // A pointer to member lets each row name the counter it expects to move.
        int64_t COrvChurnStats::*pCounter;
        const char* pszText;
    };
    const Case vCases[] = {
        {false, false, &COrvChurnStats::nGraceSilent, "a.orv via h:1 recv=0 send=0"},
        {false, true, &COrvChurnStats::nGraceNoRecv, "a.orv via h:1 recv=0 send=1"},
        {true, false, &COrvChurnStats::nGraceNoSend, "a.orv via h:1 recv=1 send=0"},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszText);
        const COrvChurnStats before = GetOrvChurnStats();
        ChurnHandshakeGrace("a.orv", "h:1", c.fReceived, c.fSent);
        const COrvChurnStats after = GetOrvChurnStats();
        EXPECT_EQ(after.*c.pCounter, before.*c.pCounter + 1);
        EXPECT_EQ(after.strLastHandshake, c.pszText);
        // The three counters together grow by one, so a drop is filed under one kind and not under
        // several.
        EXPECT_EQ(after.nGraceSilent + after.nGraceNoRecv + after.nGraceNoSend,
                  before.nGraceSilent + before.nGraceNoRecv + before.nGraceNoSend + 1);
    }
    // Empty names are written as unknown, so the line keeps its form.
    ChurnHandshakeGrace("", "", false, false);
    EXPECT_EQ(GetOrvChurnStats().strLastHandshake, "unknown via unknown recv=0 send=0");

    ChurnDialResult("b.orv", "h:2", false);
    ChurnDialResult("c.orv", "h:3", true);  // a success leaves the last failure alone
    EXPECT_EQ(GetOrvChurnStats().strLastDialFailure, "b.orv via h:2");
}

TEST_F(OrvConnectTest, DialThroughARelayGivesAnOutboundPeerThatIsRememberedAndCarriesBytes) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    TestOrvKeys keys;
    RegisteredListener listener(keys, relay.Port());
    ASSERT_TRUE(listener.Registered());

    CPeer* pPeer = nullptr;
    // A dial can arrive before the relay has filed the listener's registration. It then gives
    // null, and the next try starts afresh.
    ASSERT_TRUE(WaitUntil([&] {
        pPeer = ConnectNodeOrvVia(keys.Address(), relay.Endpoint(), keys.encPubkey);
        return pPeer != nullptr;
    }));
    EXPECT_FALSE(pPeer->fInboundLink);
    EXPECT_EQ(pPeer->strOverlayAddress, keys.Address());
    EXPECT_EQ(pPeer->strMeetingNode, relay.Endpoint());
    // Address and identity are both derived from the public key, so the same node gets the same
    // values on each connection.
    EXPECT_EQ(pPeer->addrPeer, OverlayPeerAddress(keys.pubkey));
    EXPECT_EQ(pPeer->strPeerIdentity, OverlayPeerIdentity(keys.pubkey));
    EXPECT_EQ(pPeer->nHolds, 2);  // the connection's own and the caller's
    EXPECT_EQ(newPeers.New(), std::vector<CPeer*>{pPeer});
    {
        // Held while the cache file is loaded and checked, since csPeerCache guards it.
        LOCK(csPeerCache);
        const std::vector<COrvCacheEntry> vCache = LoadPeerCache();
        // One entry however many tries were needed, because only a dial that succeeds is
        // remembered.
        ASSERT_EQ(vCache.size(), 1u);
        EXPECT_EQ(vCache[0].strAddress, keys.Address());
        EXPECT_EQ(vCache[0].strMeetingNode, relay.Endpoint());
        EXPECT_EQ(vCache[0].strEncKey, keys.EncHex());
    }

    // Blocks until the listener's side of the handshake is complete, which gives the plaintext end
    // used below.
    const int hListener = listener.App();
    ASSERT_GE(hListener, 0);
    ASSERT_TRUE(SendAll(pPeer->hSock, "hello listener"));
    EXPECT_EQ(RecvExactly(hListener, 14), "hello listener");
    ASSERT_TRUE(SendAll(hListener, "hello node"));
    EXPECT_EQ(RecvExactly(pPeer->hSock, 10), "hello node");

    // Dialling it again finds it connected.
    const int64_t nDialsBefore = GetOrvChurnStats().nDialAttempts;
    EXPECT_EQ(ConnectNodeOrvVia(keys.Address(), relay.Endpoint(), keys.encPubkey), pPeer);
    EXPECT_EQ(pPeer->nHolds, 3);
    EXPECT_EQ(GetOrvChurnStats().nDialAttempts, nDialsBefore);
}

TEST_F(OrvConnectTest, FirstStartWithNoSeedAnsweringLogsSoAndEnds) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    UseRelays({relay.Endpoint(), "127.0.0.1:0"});
    TestOrvKeys absent;
    // The built-in seed comes in addition to these two, which makes the three in the log. The
    // malformed key is discovered only when its turn comes, so it is counted there but never
    // dialled.
    vExtraSeeds = {{"bad.orv", "not-hex"}, {absent.Address(), absent.EncHex()}};
    const COrvChurnStats before = GetOrvChurnStats();
    orvtest::LogCapture log;
    ThreadUnderTest reconnect(ThreadReconnectCachedOrvPeers);
    // This thread has to finish by itself; no stop is requested before the wait.
    ASSERT_TRUE(reconnect.WaitForEnd());
    const std::string strLog = log.Text();
    EXPECT_NE(strLog.find("orvpeers: no cache yet, falling back to seeds"), std::string::npos);
    EXPECT_NE(strLog.find("orvseed: trying 3 seed(s) across 2 relay(s)"), std::string::npos);
    EXPECT_NE(strLog.find("orvseed: bad.orv has a malformed encryption key, skipped"), std::string::npos);
    EXPECT_NE(strLog.find("orvseed: 0 seed(s) answered"), std::string::npos);
    EXPECT_NE(strLog.find("orvpeers: no seed answered, waiting on relay discovery"), std::string::npos);
    // Two well-formed seeds, each tried at both relays.
    EXPECT_EQ(GetOrvChurnStats().nDialAttempts, before.nDialAttempts + 4);
    EXPECT_TRUE(newPeers.New().empty());
}

TEST_F(OrvConnectTest, FirstStartReachesASeedThroughTheRelays) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    TestOrvKeys seed;
    RegisteredListener listener(seed, relay.Port());
    ASSERT_TRUE(listener.Registered());
    // The same relay several times over: a dial that outruns the relay's filing of the registration
    // gets another chance.
    UseRelays(std::vector<std::string>(5, relay.Endpoint()));
    vExtraSeeds = {{seed.Address(), seed.EncHex()}};
    orvtest::LogCapture log;
    ThreadUnderTest reconnect(ThreadReconnectCachedOrvPeers);
    ASSERT_TRUE(reconnect.WaitForEnd());
    const std::string strLog = log.Text();
    EXPECT_NE(strLog.find("orvseed: reached " + seed.Address() + " via " + relay.Endpoint()),
              std::string::npos);
    EXPECT_NE(strLog.find("orvseed: 1 seed(s) answered"), std::string::npos);
    EXPECT_EQ(strLog.find("no seed answered"), std::string::npos);
    ASSERT_EQ(newPeers.New().size(), 1u);
    EXPECT_EQ(newPeers.New()[0]->strOverlayAddress, seed.Address());
    // ConnectNodeOrvVia leaves its caller a second hold; the reconnect thread has to give that one
    // back, or the peer could never be released.
    EXPECT_EQ(newPeers.New()[0]->nHolds, 1);  // the connection's own hold
    EXPECT_GE(listener.App(), 0);
}

TEST_F(OrvConnectTest, RememberedPeersAreRedialledAndTheSeedsLeftAlone) {
    RelayProcess relay;
    ASSERT_GT(relay.Port(), 0);
    // Nobody registers under the first key, so its remembered entry leads to the relay but to no
    // answer.
    TestOrvKeys gone, live;
    RegisteredListener listener(live, relay.Port());
    ASSERT_TRUE(listener.Registered());
    RememberOrvPeer(gone.Address(), relay.Endpoint(), gone.encPubkey, "");
    RememberOrvPeer(live.Address(), relay.Endpoint(), live.encPubkey, "");
    {
        // A third entry whose key is not 64 hex digits is passed over.
        const std::string strText = orvtest::ReadFile(PeerCachePath());
        // The new entry supplies the opening bracket and a comma, and substr(1) drops the bracket
        // of the saved text, so the result is one list of three. Its seen time is the current mock
        // time, so age is no reason to skip it.
        ASSERT_TRUE(orvtest::WriteFile(PeerCachePath(),
                                       "[{\"orv\":\"x.orv\",\"meeting\":\"h:1\",\"enc\":\"zz\",\"seen\":" +
                                           std::to_string(nNow) + "}," + strText.substr(1)));
    }
    // Any seed dial would fail with an unreachable meeting node and be counted; none must happen.
    UseRelays({"127.0.0.1:0"});
    orvtest::LogCapture log;
    ThreadUnderTest reconnect(ThreadReconnectCachedOrvPeers);
    ASSERT_TRUE(reconnect.WaitForEnd());
    const std::string strLog = log.Text();
    EXPECT_NE(strLog.find("orvpeers: trying 3 remembered peer(s) before discovery"), std::string::npos);
    // The unreadable entry is part of the total: one is skipped, one does not answer and one does.
    EXPECT_NE(strLog.find("orvpeers: 1 of 3 remembered peer(s) answered"), std::string::npos);
    // One answering peer is enough to leave the seeds untouched, so not even their opening line
    // may appear.
    EXPECT_EQ(strLog.find("orvseed"), std::string::npos);
    ASSERT_EQ(newPeers.New().size(), 1u);
    EXPECT_EQ(newPeers.New()[0]->strOverlayAddress, live.Address());
}

TEST_F(OrvConnectTest, ConnectThreadMakesTheConnectionAKeptLinkAndGivesBackItsHold) {
    for (const bool fAlreadyKept : {false, true}) {
        SCOPED_TRACE(fAlreadyKept ? "already kept" : "not yet kept");
        TestOrvKeys keys;
        ConnectedOverlayPeer existing(keys);
        existing.peer->fKeptLink = fAlreadyKept;
        // Both rounds share the fixture, and a count left from the first would end the wait below
        // before the thread had resolved anything.
        nResolveCalls = 0;
        ResolveTo("127.0.0.1:1", keys.encPubkey);
        {
            ThreadUnderTest connect([&] { ThreadOrvConnect(keys.Address()); });
            ASSERT_TRUE(WaitUntil([&] { return nResolveCalls >= 1; }));
            // The thread then waits 30 s; stopping it waits for the pass to finish.
        }
        // The stop request cuts the 30 s wait short, so a second pass never begins.
        EXPECT_EQ(nResolveCalls, 1);
        EXPECT_TRUE(existing.peer->fKeptLink);
        // The dial raises the count from 1 to 2 and the thread takes it back to 1. Without that,
        // each pass would add a hold for good.
        EXPECT_EQ(existing.peer->nHolds, 1);  // the connection's own, whether it was kept before or not
    }
}

TEST_F(OrvConnectTest, ConnectThreadSurvivesAnExceptionFromResolving) {
    TestOrvKeys keys;
    // The return type is spelled out because a body that only throws would be deduced as void and
    // not fit the hook.
    nethooks::OrvResolve.Install([this](const std::string&, std::string&, OrvKey32&) -> bool {
        ++nResolveCalls;
        throw std::runtime_error("resolver fell over");
    });
    orvtest::LogCapture log;
    {
        ThreadUnderTest connect([&] { ThreadOrvConnect(keys.Address()); });
        // Leaving the block stops the thread and collects its result. An exception that had
        // escaped the body would be rethrown there, inside a destructor, and end the process.
        ASSERT_TRUE(WaitUntil([&] { return nResolveCalls >= 1; }));
    }
    const std::string strLog = log.Text();
    EXPECT_NE(strLog.find("ThreadOrvConnect started"), std::string::npos);
    EXPECT_NE(strLog.find("resolver fell over"), std::string::npos);
    EXPECT_TRUE(newPeers.New().empty());
}

TEST(OrvSeedTest, BuiltInSeedIsAWellFormedAddressAndKeyFollowedByTheExtraSeeds) {
    OrvKey32 pubkey, encKey;
    EXPECT_TRUE(ParseOrvAddress(ORV_BUILTIN_SEED_ADDRESS, pubkey));
    // Turning the key back into text must reproduce the constant, which shows it is written in its
    // canonical form.
    EXPECT_EQ(OrvAddressFromKey(pubkey), ORV_BUILTIN_SEED_ADDRESS);
    EXPECT_TRUE(ParseHexExact(ORV_BUILTIN_SEED_ENC_KEY, encKey));
    // This test has no fixture to restore the list, so it does that itself, before the assertion
    // that could return early.
    const auto vSaved = vExtraSeeds;
    vExtraSeeds = {{"a.orv", "aa"}, {"b.orv", "bb"}};
    const auto vSeeds = OrvSeedList();
    vExtraSeeds = vSaved;
    ASSERT_EQ(vSeeds.size(), 3u);
    EXPECT_EQ(vSeeds[0].first, ORV_BUILTIN_SEED_ADDRESS);
    EXPECT_EQ(vSeeds[1].first, "a.orv");
    EXPECT_EQ(vSeeds[2].second, "bb");
}

}  // namespace
