// The discovery cycle's rules: relay and peer backoff, the dial budget, the freshness of discovered
// peers, the order in which candidates are chosen, and the hold a dialled link keeps.
#include "net/nostrseed.h"

#include <gtest/gtest.h>

#include "net/churn.h"
#include "net/net.h"
#include "net/orvconnect.h"
#include "net/peer.h"
#include "net_test_util.h"
#include "support/log_capture.h"

namespace {

// Checks the rules that decide which relays and peers a discovery cycle contacts. The tests seed
// or read the tables directly, pass times counted from kNow, and follow an address from
// ChooseDiscoveredPeers through RecordResolutions to RecordDialOutcome. The discovered peers sit
// under csDiscoveredPeers, the dial history under csDialState and the relay history under
// csRelayBackoff. These tables outlive a test, so the fixture empties them on both sides of each
// one.
constexpr int64_t kNow = 1'800'000'000;

class NostrSeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure count or seen peer left by an earlier test would change the backoff steps and
        // the candidates expected here.
        ResetDiscoveryDialState();
        ResetDiscoveryTables();
    }
    void TearDown() override {
        ResetDiscoveryDialState();
        ResetDiscoveryTables();
    }

    static void Discovered(const std::string& strAddress, int64_t nSeen) {
        LOCK(csDiscoveredPeers);
        mapDiscoveredPeers[strAddress] = nSeen;
    }
    // Gives -1 when the address has no retry time, which no time used here can equal.
    static int64_t RetryAt(const std::string& strAddress) {
        LOCK(csDialState);
        auto it = mapDialRetryAt.find(strAddress);
        return it == mapDialRetryAt.end() ? -1 : it->second;
    }
    // Gives 0 when there is no entry, so a cleared address reads the same as one that never
    // failed.
    static int Failures(const std::string& strAddress) {
        LOCK(csDialState);
        auto it = mapDialFailures.find(strAddress);
        return it == mapDialFailures.end() ? 0 : it->second;
    }
    // One failed resolution of the address at nNow.
    static void FailResolution(const std::string& strAddress, int64_t nNow) {
        // With an empty result map the address counts as unresolved: nothing comes back to dial,
        // and one more failure is recorded.
        EXPECT_TRUE(RecordResolutions({strAddress}, {}, nNow).empty());
    }
};

TEST(NostrSeedRules, BackoffDoublesFromThirtySecondsUpToItsCap) {
    // The wait is 30 s doubled once per earlier failure. For relays the sixth step, 960, is cut to
    // 900; for peers the tenth is 30 * 512 = 15360 and the eleventh, 30720, is cut to 21600. The
    // huge counts make sure the doubling stays at the cap instead of overflowing.
    const struct {
        int nFailures;
        int64_t nRelay;
        int64_t nPeer;
    } cases[] = {
        {1, 30, 30},      {2, 60, 60},        {3, 120, 120},           {4, 240, 240},    {5, 480, 480},
        {6, 900, 960},    {7, 900, 1920},     {10, 900, 15360},        {11, 900, 21600}, {12, 900, 21600},
        {64, 900, 21600}, {1000, 900, 21600}, {INT32_MAX, 900, 21600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RelayBackoffSeconds(c.nFailures), c.nRelay) << c.nFailures;
        EXPECT_EQ(PeerBackoffSeconds(c.nFailures), c.nPeer) << c.nFailures;
    }
}

TEST(NostrSeedRules, DialBudgetFollowsTheFreeSlots) {
    // The total is 24 minus the peers, held between 0 and 12: 10 peers leave 14 free but give 12,
    // and 30 peers give 0 rather than -6. Preferred and random add up to the total, and with 23
    // peers the single slot goes to the random draw.
    const struct {
        int nPeers;
        int nTotal;
        int nPreferred;
        int nRandom;
    } cases[] = {
        {0, 12, 9, 3}, {10, 12, 9, 3}, {12, 12, 9, 3}, {13, 11, 8, 3}, {17, 7, 5, 2},
        {18, 6, 5, 1}, {20, 4, 3, 1},  {23, 1, 0, 1},  {24, 0, 0, 0},  {30, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const CDialBudget budget = DiscoveryDialBudget(c.nPeers);
        EXPECT_EQ(budget.nTotal, c.nTotal) << c.nPeers;
        EXPECT_EQ(budget.nPreferred, c.nPreferred) << c.nPeers;
        EXPECT_EQ(budget.nRandom, c.nRandom) << c.nPeers;
    }
}

TEST_F(NostrSeedTest, AFailingRelayIsSkippedForItsBackoffAndForgivenWhenItAnswers) {
    nettest::ScopedNetTestClock clock(kNow);
    const std::string strUrl = "ws://127.0.0.1:1/";
    orvtest::LogCapture log;
    int64_t nNow = kNow;
    // Each round starts in the very second the previous wait ends, so the first check proves that
    // second is already free and the later one that the second before it is not. The rounds leave
    // nNow at kNow + 210.
    for (int64_t nExpected : {30, 60, 120}) {
        EXPECT_FALSE(RelayInBackoff(strUrl, nNow));
        RecordRelayPass(strUrl, false, nNow);
        EXPECT_TRUE(RelayInBackoff(strUrl, nNow + nExpected - 1)) << nExpected;
        nNow += nExpected;
    }
    for (int i = 0; i < 3; i++) RecordRelayPass(strUrl, false, nNow);  // six in a row
    {
        LOCK(csRelayBackoff);
        // Failures recorded during a running wait still count, and the wait is measured from the
        // last of them.
        EXPECT_EQ(mapRelayBackoff[strUrl].nFailures, 6);
        EXPECT_EQ(mapRelayBackoff[strUrl].nRetryAt, nNow + 900);
    }
    RecordRelayPass(strUrl, true, nNow + 900);
    EXPECT_FALSE(RelayInBackoff(strUrl, nNow + 900));
    {
        LOCK(csRelayBackoff);
        // The wait has run out by now anyway, so only the missing entry proves that the answer
        // wiped the history.
        EXPECT_EQ(mapRelayBackoff.count(strUrl), 0u);
    }
    const std::string& strLog = log.Text();
    EXPECT_NE(strLog.find("Nostr: ws://127.0.0.1:1/ unreachable (1 in a row), not retrying for 30s"),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("Nostr: ws://127.0.0.1:1/ answering again after 6 failure(s)"), std::string::npos)
        << strLog;
}

TEST_F(NostrSeedTest, PeersOlderThanThreeHoursArePrunedAndNeverChosen) {
    // Exactly 10800 s old still counts as fresh; one second more does not.
    Discovered("edge.orv", kNow - 10800);
    Discovered("stale.orv", kNow - 10801);
    // With no peers the budget is 12, so age alone can keep an address out. The same call also
    // prunes the table.
    const std::vector<std::string> vChosen = ChooseDiscoveredPeers(0, kNow);
    EXPECT_EQ(vChosen, std::vector<std::string>{"edge.orv"});
    LOCK(csDiscoveredPeers);
    EXPECT_EQ(mapDiscoveredPeers.count("edge.orv"), 1u);
    EXPECT_EQ(mapDiscoveredPeers.count("stale.orv"), 0u);
}

TEST_F(NostrSeedTest, PreferredPeersComeReachedFirstThenUntriedThenFewestFailuresAndOneIsDrawnAtRandom) {
    Discovered("failing-twice.orv", kNow - 10);
    Discovered("reached.orv", kNow - 50);
    Discovered("untried.orv", kNow - 20);
    Discovered("failing-once.orv", kNow - 30);
    Discovered("waiting.orv", kNow - 1);
    {
        LOCK(csDialState);
        // The reached peer was seen longest ago and the waiting one most recently, so ordering by
        // freshness alone would give a different list.
        setDialedOk.insert("reached.orv");
        mapDialFailures["failing-twice.orv"] = 2;
        mapDialRetryAt["failing-twice.orv"] = kNow;  // its time has come
        mapDialFailures["failing-once.orv"] = 1;
        mapDialRetryAt["failing-once.orv"] = kNow - 5;
        mapDialFailures["waiting.orv"] = 1;
        mapDialRetryAt["waiting.orv"] = kNow + 1;
    }
    // 20 peers: 4 slots, 3 preferred and 1 random. The one left whose time has come is failing-twice.
    const std::vector<std::string> vChosen = ChooseDiscoveredPeers(20, kNow);
    // The random slot has one eligible candidate left, which makes the whole result predictable.
    EXPECT_EQ(vChosen, (std::vector<std::string>{"reached.orv", "untried.orv", "failing-once.orv",
                                                 "failing-twice.orv"}));
}

TEST_F(NostrSeedTest, TheBudgetBoundsWhatOneCycleChooses) {
    for (int i = 0; i < 30; i++) Discovered("peer" + std::to_string(i) + ".orv", kNow - i);
    const struct {
        int nPeers;
        size_t nChosen;
    } cases[] = {{0, 12}, {10, 12}, {20, 4}, {23, 1}, {24, 0}, {40, 0}};
    for (const auto& c : cases) {
        // The cases choose 29 addresses and the call below 12 more, 41 from a table of 30, so
        // choosing must neither use up nor block a candidate.
        const std::vector<std::string> vChosen = ChooseDiscoveredPeers(c.nPeers, kNow);
        EXPECT_EQ(vChosen.size(), c.nChosen) << c.nPeers;
        // The random draw must not repeat an address the preferred pass already took.
        std::set<std::string> setDistinct(vChosen.begin(), vChosen.end());
        EXPECT_EQ(setDistinct.size(), vChosen.size()) << c.nPeers;
    }
    // With no history the preferred pass takes the newest first.
    const std::vector<std::string> vChosen = ChooseDiscoveredPeers(10, kNow);
    // Places 9 to 11 come from the random draw, so their order is left unchecked.
    for (int i = 0; i < 9; i++) EXPECT_EQ(vChosen[i], "peer" + std::to_string(i) + ".orv");
}

TEST_F(NostrSeedTest, AnUnresolvablePeerBacksOffAndASuccessfulDialClearsItsFailures) {
    const std::string strAddress = "gone.orv";
    int64_t nNow = kNow;
    // Each failure falls exactly when the previous wait ends: 30 + 60 + 120 + 240 + 480 puts nNow
    // at kNow + 930.
    for (int i = 0; i < 5; i++) {
        FailResolution(strAddress, nNow);
        nNow = RetryAt(strAddress);
    }
    EXPECT_EQ(Failures(strAddress), 5);
    // Five failures: the sixth attempt waits 480 s; after it fails, 960 s.
    Discovered(strAddress, nNow);
    EXPECT_TRUE(ChooseDiscoveredPeers(0, nNow - 1).empty());
    EXPECT_EQ(ChooseDiscoveredPeers(0, nNow), std::vector<std::string>{strAddress});
    const int64_t nSixth = nNow;
    FailResolution(strAddress, nSixth);
    EXPECT_EQ(RetryAt(strAddress), nSixth + 960);

    nettest::PeerOnSocketPair peer(false);
    peer->AddHold();  // the connection's own hold
    peer->AddHold();  // the dial's hold, given back as the link is kept
    RecordDialOutcome(strAddress, peer.get(), nSixth + 960);
    EXPECT_TRUE(peer->fKeptLink);
    EXPECT_EQ(peer->nHolds.load(), 1);
    EXPECT_EQ(Failures(strAddress), 0);
    EXPECT_EQ(RetryAt(strAddress), -1);
    // A null peer is a failed dial. The earlier success restarted the count, so the wait is 30 s
    // again and not 1920 s.
    RecordDialOutcome(strAddress, nullptr, nSixth + 1000);
    EXPECT_EQ(RetryAt(strAddress), nSixth + 1030);
    {
        LOCK(csDialState);
        // A later failure does not take away the mark of having been reached once.
        EXPECT_EQ(setDialedOk.count(strAddress), 1u);
    }
    peer->ReleaseHold();
}

TEST_F(NostrSeedTest, ResolutionsAreCountedAndOnlyResolvedPeersAreDialled) {
    // The counters run for the whole process, so only differences between two readings mean
    // something.
    const COrvChurnStats before = GetOrvChurnStats();
    std::map<std::string, OrvResolution> mapResolved;
    // Being in this map is what makes an address resolved; a.orv and c.orv are absent and count as
    // having no descriptor.
    mapResolved["b.orv"].strMeetingNode = "127.0.0.1:8434";
    const auto vDial = RecordResolutions({"a.orv", "b.orv", "c.orv"}, mapResolved, kNow);
    ASSERT_EQ(vDial.size(), 1u);
    EXPECT_EQ(vDial[0].first, "b.orv");
    EXPECT_EQ(vDial[0].second.strMeetingNode, "127.0.0.1:8434");
    const COrvChurnStats after = GetOrvChurnStats();
    EXPECT_EQ(after.nResolved - before.nResolved, 1);
    EXPECT_EQ(after.nNoDescriptor - before.nNoDescriptor, 2);
    EXPECT_EQ(RetryAt("a.orv"), kNow + 30);
    // A resolved peer gets no retry time yet, as its dial has still to decide the outcome.
    EXPECT_EQ(RetryAt("b.orv"), -1);
}

// A kept link holds nothing beyond its connection's own hold, which the socket thread releases when it
// removes the peer: the hold of every dial goes back, whether the dial made the link or found it.
TEST(KeepDialledLink, EveryDialsHoldGoesBack) {
    nettest::PeerOnSocketPair peer(false);
    peer->AddHold();  // the connection's own hold
    peer->AddHold();  // the first dial's hold
    KeepDialledLink(peer.get());
    EXPECT_TRUE(peer->fKeptLink);
    EXPECT_EQ(peer->nHolds.load(), 1);
    // The found link may already be kept or not. A hold returned in just one of the two cases
    // would leave nHolds at 2 in the other.
    for (const bool fKept : {true, false}) {
        peer->fKeptLink = fKept;
        peer->AddHold();  // a later dial found it connected
        KeepDialledLink(peer.get());
        EXPECT_TRUE(peer->fKeptLink);
        EXPECT_EQ(peer->nHolds.load(), 1);
    }
    peer->ReleaseHold();
}

}  // namespace
