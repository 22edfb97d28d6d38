// The diagnostics report: its exact text for a busy and an idle node, each summary line over its cases
// (uptime, height against the peers, peers held and watched, blocks, proof of work), the socket census (only
// sites that opened a socket, the totals, close failures by code, reused handles), the peer table; and
// the report as the socket thread builds it from the live node: peers on socket pairs, a send stream
// busy on another thread, a failed close, the block counters, the miner count and the churn statistics.
#include "net/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "chain/chainstate.h"
#include "consensus/chainparams.h"
#include "consensus/randomx_pow.h"
#include "net/churn.h"
#include "net/net.h"
#include "net/netthreads.h"
#include "net/peer.h"
#include "net_test_util.h"
#include "runtime/sockets.h"
#include "runtime/sync.h"
#include "runtime/util.h"
#include "support/seam_util.h"
#include "support/wait.h"

namespace {

using nettest::PeerOnSocketPair;

// Checks a text report in two steps. The first group fills a CDiagnosticsSnapshot by hand, passes
// it to FormatDiagnosticsReport and compares the text, so no live state is involved. The fixture
// group sets process globals, hooks, peers and sockets, lets BuildDiagnosticsReport gather them,
// and looks for the resulting lines. Ages are measured from the fixed clock T0, which keeps the
// expected strings constant. Globals changed by the fixture tests are shared by the whole process,
// so SetUp and TearDown must stay paired.
constexpr int64_t T0 = 1900000000;

// A number the kernel never hands out, so closing it fails with EBADF (9) and hits no one's socket.
constexpr int kNeverOpenFd = 0x7ffffff0;

// A node that has just started: nothing connected, received, opened or counted.
CDiagnosticsSnapshot IdleSnapshot() {
    // Fields not set here keep their defaults, which the idle report shows as height -1 and zero
    // counts. Start time and current time are equal, so uptime prints as 0s and a test has to move
    // only the start back.
    CDiagnosticsSnapshot s;
    s.nNow = T0;
    s.nNetworkStartTime = T0;
    return s;
}

// Splits text into lines that keep their "\n", so a comparison also proves where a line ends.
// "a\nb" gives {"a\n", "b"}, "a\n" gives one element, and an empty string gives none.
std::vector<std::string> Lines(const std::string& str) {
    std::vector<std::string> v;
    size_t nStart = 0;
    while (nStart < str.size()) {
        const size_t nEnd = str.find('\n', nStart);
        // Text after the last newline still becomes an element, without a "\n", so an unterminated
        // last line fails a comparison instead of vanishing.
        if (nEnd == std::string::npos) {
            v.push_back(str.substr(nStart));
            break;
        }
        v.push_back(str.substr(nStart, nEnd + 1 - nStart));
        nStart = nEnd + 1;
    }
    return v;
}

// The report's line that begins with strPrefix, whole with its "\n"; "" when there is none.
std::string LineStartingWith(const std::string& strReport, const std::string& strPrefix) {
    // The first match wins, so a prefix has to be long enough to tell its line apart: "  peers
    // held" and "  peers watched" differ only after "peers ".
    for (const std::string& strLine : Lines(strReport))
        if (strLine.starts_with(strPrefix)) return strLine;
    return "";
}

// Matches a whole line, not a substring: strLine has to include the leading spaces and the closing
// "\n", or it can never be found.
bool HasLine(const std::string& strReport, const std::string& strLine) {
    const std::vector<std::string> v = Lines(strReport);
    return std::find(v.begin(), v.end(), strLine) != v.end();
}

// Times are absolute seconds, not ages; the report subtracts them from nNow. A time of 0 is
// printed as "never", and an empty strMeetingNode leaves the last column blank.
CPeerDiagnostics PeerRow(const std::string& strAddress, bool fInbound, int nHeight, int64_t nLastRecv,
                         int64_t nLastSend, uint64_t nUnsent, const std::string& strMeetingNode) {
    CPeerDiagnostics p;
    p.strAddress = strAddress;
    p.fInbound = fInbound;
    p.nHeight = nHeight;
    p.nLastRecvTime = nLastRecv;
    p.nLastSendTime = nLastSend;
    p.nUnsent = nUnsent;
    p.strMeetingNode = strMeetingNode;
    return p;
}

// ---- The text of a snapshot ----

TEST(DiagnosticsFormatTest, WholeReportOfABusyNode) {
    CDiagnosticsSnapshot s = IdleSnapshot();
    // 3725 s is 1 h, 2 min and 5 s; once hours are shown the seconds are dropped, giving "1h02m".
    s.nNetworkStartTime = T0 - 3725;
    s.nBestHeight = 100;
    s.nMedianPeerHeight = 103;
    s.nPeersWatched = 2;
    s.nBlocksReceived = 4;
    // The parentless blocks are part of the received ones, not added to them: 1 of 4 gives 25.0%.
    s.nOrphanBlocksReceived = 1;
    auto& vSites = s.sockets.vSites;
    vSites[static_cast<int>(SocketSite::ListenSocket)].nOpened = 1;
    // Sockets without a peer are kept beside the site counters, under the same index, and fill
    // only the last column. The live column is opened minus closed, here 1 - 0 = 1.
    s.vLiveUnconnected[static_cast<int>(SocketSite::ListenSocket)] = 1;
    vSites[static_cast<int>(SocketSite::InboundAccept)].nOpened = 5;
    vSites[static_cast<int>(SocketSite::InboundAccept)].nClosed = 4;
    vSites[static_cast<int>(SocketSite::InboundAccept)].nReused = 1;
    SocketSiteCounters& dial = vSites[static_cast<int>(SocketSite::RendezvousDial)];
    dial.nOpened = 3;
    dial.nClosed = 3;
    // A failed close is also counted as closed: 3 opened and 3 closed leave 0 live, while the
    // failure shows in its own column and again by code below the table.
    dial.nCloseFailed = 1;
    dial.mapCloseErrno[9] = 1;
    // These closes belong to no site and stay out of the totals: TOTAL closed is 0 + 4 + 3 = 7,
    // not 9.
    s.sockets.nClosedNeverTagged = 2;
    s.churn.nResolveAttempts = 5;
    s.churn.nResolved = 4;
    s.churn.nNoDescriptor = 1;
    s.churn.nDialAttempts = 4;
    s.churn.nDialsOk = 3;
    s.churn.nDialsFailed = 1;
    s.churn.nRegisterOk = 2;
    s.churn.nRegisterFailed = 1;
    s.churn.nPairOk = 1;
    s.churn.nPairDropped = 1;
    s.churn.nGraceSilent = 1;
    s.churn.nGraceNoSend = 2;
    // Only the dial text is set, so the churn section ends with that line and has no "last
    // handshake" line.
    s.churn.strLastDialFailure = "abc.orv via relay.example:1";
    // The rows cover both directions and the age formats: 5 s is "5s", 65 s is "1m05s", 3600 s is
    // "1h00m" and 0 is "never". The long relay name is cut to 28 characters, which drops
    // ".example.org:8434".
    s.vPeers = {
        PeerRow("127.0.0.1:50000", true, 103, T0 - 5, T0 - 65, 0, ""),
        PeerRow("10.17.34.51:1234", false, 103, 0, T0 - 3600, 1234,
                "a-very-long-rendezvous-relay.example.org:8434"),
    };

    EXPECT_EQ(FormatDiagnosticsReport(s),
              "Orvalith node diagnostics\n"
              "  uptime            1h02m\n"
              "  height            100  (peers report 103, behind by 3)\n"
              "  peers held        2  (1 inbound, 1 outbound)\n"
              "  peers watched     2 of 1023 that select() can hold\n"
              "  blocks received   4  (1 arrived without a parent, 25.0%)\n"
              "  proof of work     light (256 MB cache) mode, not mining\n"
              "\n"
              "  sockets by where they were created\n"
              "  site                       opened   closed     live  close failed  live unconn\n"
              "  listen socket                   1        0        1             0            1\n"
              "  inbound accept                  5        4        1             0            0\n"
              "  rendezvous dial                 3        3        0             1            0\n"
              "  closed but never tagged         -        2        -             -            -\n"
              "  TOTAL                           9        7        2             1            1\n"
              "  close failures by code\n"
              "  rendezvous dial          9 x1\n"
              "  handle reused while inbound accept still claimed it: 1\n"
              "\n"
              "  .orv churn\n"
              "  resolves          5 attempts, 4 ok, 1 no descriptor\n"
              "  outbound dials    4 attempts, 3 ok, 1 failed\n"
              "  rendezvous local  register ok/fail 2/1, pair ok/drop 1/1\n"
              "  handshake grace   silent 1, no recv 0, no send 2\n"
              "  last dial failure abc.orv via relay.example:1\n"
              "\n"
              "  peer                          dir  height   last recv   last send   unsent  via\n"
              "  127.0.0.1:50000              in      103          5s       1m05s        0  \n"
              "  10.17.34.51:1234             out     103       never       1h00m     1234  "
              "a-very-long-rendezvous-relay\n");
}

// Pins what disappears when there is nothing to tell: site rows, the close failure list, the
// parentless share (which would divide by zero blocks) and the last failure texts. The headings,
// the untagged row, TOTAL and the empty peer table remain.
TEST(DiagnosticsFormatTest, WholeReportOfANodeWithNothingYet) {
    EXPECT_EQ(FormatDiagnosticsReport(IdleSnapshot()),
              "Orvalith node diagnostics\n"
              "  uptime            0s\n"
              "  height            -1  (no peer has said where it is)\n"
              "  peers held        0  (0 inbound, 0 outbound)\n"
              "  peers watched     0 of 1023 that select() can hold\n"
              "  blocks received   0\n"
              "  proof of work     light (256 MB cache) mode, not mining\n"
              "\n"
              "  sockets by where they were created\n"
              "  site                       opened   closed     live  close failed  live unconn\n"
              "  closed but never tagged         -        0        -             -            -\n"
              "  TOTAL                           0        0        0             0            0\n"
              "\n"
              "  .orv churn\n"
              "  resolves          0 attempts, 0 ok, 0 no descriptor\n"
              "  outbound dials    0 attempts, 0 ok, 0 failed\n"
              "  rendezvous local  register ok/fail 0/0, pair ok/drop 0/0\n"
              "  handshake grace   silent 0, no recv 0, no send 0\n"
              "\n"
              "  peer                          dir  height   last recv   last send   unsent  via\n");
}

// The summary inputs of a snapshot; the defaults are those of a node with nothing yet.
struct SummaryInputs {
    // A start of 0 means the network never started, which prints "never" instead of the time
    // elapsed since 0.
    int64_t nStart = T0;
    // For the median, -1 means that no peer has given a height, whereas 0 is a real height. An own
    // height of -1 is an empty chain, so against a median of 0 the node is 1 behind.
    int nHeight = -1, nMedian = -1;
    int nHeld = 0, nInbound = 0, nWatched = 0;
    uint64_t nBlocks = 0, nOrphans = 0;
    bool fFast = false;
    int nThreads = 0;
};

// Turns the few inputs of a case into a full snapshot, so that a case names only the fields its
// line depends on and the rest stay idle.
CDiagnosticsSnapshot SnapshotOf(const SummaryInputs& in) {
    CDiagnosticsSnapshot s = IdleSnapshot();
    s.nNetworkStartTime = in.nStart;
    s.nBestHeight = in.nHeight;
    s.nMedianPeerHeight = in.nMedian;
    // The first nInbound rows are inbound and the others outbound: nHeld 3 with nInbound 1 gives
    // "1 inbound, 2 outbound". The row height of 1 has no effect on the height line, which reads
    // the median set above.
    for (int i = 0; i < in.nHeld; ++i)
        s.vPeers.push_back(PeerRow("10.0.0.1:1", i < in.nInbound, 1, 0, 0, 0, ""));
    // Set apart from nHeld so that a case can watch fewer peers than it holds; 2 watched of 3 held
    // brings out the warning at the end of the line.
    s.nPeersWatched = in.nWatched;
    s.nBlocksReceived = in.nBlocks;
    s.nOrphanBlocksReceived = in.nOrphans;
    s.fRandomXFast = in.fFast;
    s.nMinerThreads = in.nThreads;
    return s;
}

// Each summary line over its cases: the line of the report that begins with pszStart.
TEST(DiagnosticsFormatTest, EachSummaryLineOverItsCases) {
    // The less obvious figures: 90061 s is 25 h, 1 min and 1 s, and hours are not turned into
    // days. A start 30 s ahead of the clock gives 0s, not a negative age. Mining memory is a base
    // plus 2 MB for each thread: 256 + 3 * 2 = 262 in light mode, 2080 + 4 * 2 = 2088 in fast
    // mode.
    struct Case {
        const char* pszName;
        SummaryInputs in;
        const char* pszStart;
        const char* pszLine;
    } cases[] = {
        {"never started", {.nStart = 0}, "  uptime", "  uptime            never\n"},
        {"59 s", {.nStart = T0 - 59}, "  uptime", "  uptime            59s\n"},
        {"60 s", {.nStart = T0 - 60}, "  uptime", "  uptime            1m00s\n"},
        {"an hour", {.nStart = T0 - 3600}, "  uptime", "  uptime            1h00m\n"},
        {"a day and more", {.nStart = T0 - 90061}, "  uptime", "  uptime            25h01m\n"},
        {"clock set back since the start", {.nStart = T0 + 30}, "  uptime", "  uptime            0s\n"},
        {"no peer height",
         {.nHeight = 100},
         "  height",
         "  height            100  (no peer has said where it is)\n"},
        {"3 behind",
         {.nHeight = 100, .nMedian = 103},
         "  height",
         "  height            100  (peers report 103, behind by 3)\n"},
        {"1 behind",
         {.nHeight = 102, .nMedian = 103},
         "  height",
         "  height            102  (peers report 103, behind by 1)\n"},
        {"level",
         {.nHeight = 103, .nMedian = 103},
         "  height",
         "  height            103  (peers report 103, level or ahead)\n"},
        {"ahead",
         {.nHeight = 104, .nMedian = 103},
         "  height",
         "  height            104  (peers report 103, level or ahead)\n"},
        {"empty chain",
         {.nHeight = -1, .nMedian = 0},
         "  height",
         "  height            -1  (peers report 0, behind by 1)\n"},
        {"held",
         {.nHeld = 3, .nInbound = 1, .nWatched = 3},
         "  peers held",
         "  peers held        3  (1 inbound, 2 outbound)\n"},
        {"all watched",
         {.nHeld = 3, .nInbound = 1, .nWatched = 3},
         "  peers watched",
         "  peers watched     3 of 1023 that select() can hold\n"},
        {"one not watched",
         {.nHeld = 3, .nInbound = 3, .nWatched = 2},
         "  peers watched",
         "  peers watched     2 of 1023 that select() can hold   <-- NOT ALL PEERS ARE BEING READ\n"},
        {"no blocks", {}, "  blocks", "  blocks received   0\n"},
        {"a quarter parentless",
         {.nBlocks = 4, .nOrphans = 1},
         "  blocks",
         "  blocks received   4  (1 arrived without a parent, 25.0%)\n"},
        {"two thirds parentless",
         {.nBlocks = 3, .nOrphans = 2},
         "  blocks",
         "  blocks received   3  (2 arrived without a parent, 66.7%)\n"},
        {"none parentless",
         {.nBlocks = 7},
         "  blocks",
         "  blocks received   7  (0 arrived without a parent, 0.0%)\n"},
        {"light, idle", {}, "  proof", "  proof of work     light (256 MB cache) mode, not mining\n"},
        {"fast, idle",
         {.fFast = true},
         "  proof",
         "  proof of work     fast (2 GB dataset) mode, not mining\n"},
        {"light, 3 miners",
         {.nThreads = 3},
         "  proof",
         "  proof of work     light (256 MB cache) mode, mining on 3 thread(s), about 262 MB\n"},
        {"fast, 1 miner",
         {.fFast = true, .nThreads = 1},
         "  proof",
         "  proof of work     fast (2 GB dataset) mode, mining on 1 thread(s), about 2082 MB\n"},
        {"fast, 4 miners",
         {.fFast = true, .nThreads = 4},
         "  proof",
         "  proof of work     fast (2 GB dataset) mode, mining on 4 thread(s), about 2088 MB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // A line missing from the report comes back as "" and fails against pszLine, so absence
        // needs no check of its own.
        EXPECT_EQ(LineStartingWith(FormatDiagnosticsReport(SnapshotOf(c.in)), c.pszStart), c.pszLine);
    }
}

// Sites that never opened a socket have no line, yet the totals cover all ten; close failures list
// each failing site's codes in ascending order; reused handles are reported with or without failures.
TEST(DiagnosticsFormatTest, SocketCensusListsOpenedSitesAndTotalsEverySite) {
    CDiagnosticsSnapshot s = IdleSnapshot();
    auto& vSites = s.sockets.vSites;
    // relay, app and dial are references into s, so later changes through them show up the next
    // time s is formatted. The relay is filled before the app end but expected after it: row order
    // does not depend on the order of filling.
    SocketSiteCounters& relay = vSites[static_cast<int>(SocketSite::NostrRelay)];
    relay.nOpened = 12;
    relay.nClosed = 10;
    s.vLiveUnconnected[static_cast<int>(SocketSite::NostrRelay)] = 1;
    SocketSiteCounters& app = vSites[static_cast<int>(SocketSite::LoopbackPairAppEnd)];
    app.nOpened = 1000;
    app.nClosed = 998;
    app.nReused = 2;
    s.sockets.nClosedNeverTagged = 7;
    std::string strReport = FormatDiagnosticsReport(s);
    // The expected text is one unbroken block from the column heading to the blank line, so an
    // extra row for an unopened site would break the match. TOTAL opened is 1000 + 12 = 1012 and
    // live is 2 + 2 = 4.
    const std::string strCensus =
        "  site                       opened   closed     live  close failed  live unconn\n"
        "  loopback pair app end        1000      998        2             0            0\n"
        "  nostr relay                    12       10        2             0            1\n"
        "  closed but never tagged         -        7        -             -            -\n"
        "  TOTAL                        1012     1008        4             0            1\n"
        "  handle reused while loopback pair app end still claimed it: 2\n"
        "\n";
    EXPECT_NE(strReport.find(strCensus), std::string::npos) << strReport;
    EXPECT_FALSE(HasLine(strReport, "  close failures by code\n"));

    // The second round adds to the same snapshot: opened grows to 1012 + 5 = 1017 and closed to
    // 1008 + 5 = 1013, live stays at 4, and the failed closes are 3 + 1 = 4.
    SocketSiteCounters& dial = vSites[static_cast<int>(SocketSite::RendezvousDial)];
    dial.nOpened = 5;
    dial.nClosed = 5;
    dial.nCloseFailed = 3;
    // The codes are given with 9 before 4 but expected as "4 x2, 9 x1". Their counts add up to
    // nCloseFailed, 1 + 2 = 3.
    dial.mapCloseErrno = {{9, 1}, {4, 2}};
    relay.nCloseFailed = 1;
    relay.mapCloseErrno = {{104, 1}};
    strReport = FormatDiagnosticsReport(s);
    EXPECT_NE(
        strReport.find("  TOTAL                        1017     1013        4             4            1\n"
                       "  close failures by code\n"
                       "  rendezvous dial          4 x2, 9 x1\n"
                       "  nostr relay              104 x1\n"
                       "  handle reused while loopback pair app end still claimed it: 2\n"),
        std::string::npos)
        << strReport;
}

TEST(DiagnosticsFormatTest, PeerTableShowsEachPeersRelayOrNothing) {
    CDiagnosticsSnapshot s = IdleSnapshot();
    // The rows take the columns to their extremes: a 21-character address, a height of -1, a
    // height of six digits, and an unsent count above 2147483647.
    s.vPeers = {
        PeerRow("192.168.100.200:65535", true, -1, 0, 0, 0, ""),
        PeerRow("10.1.2.3:4567", false, 250000, T0 - 600, T0 + 5, 3000000000ULL, "relay.example:8434"),
        PeerRow("10.9.9.9:9", false, 7, T0, T0, 12, "evil\nrelay"),
    };
    const std::vector<std::string> vLines = Lines(FormatDiagnosticsReport(s));
    // Has to be an ASSERT: on a shorter report, end() - 4 would point before the start of the
    // vector.
    ASSERT_GE(vLines.size(), 4u);
    // The heading and three rows are the last four lines. If the newline in "evil\nrelay" were
    // printed as it is, that row would become two lines, the heading would fall out of this window
    // and the comparison would fail.
    const std::vector<std::string> vTable(vLines.end() - 4, vLines.end());
    const std::vector<std::string> vExpected = {
        "  peer                          dir  height   last recv   last send   unsent  via\n",
        "  192.168.100.200:65535        in       -1       never       never        0  \n",
        // A send time ahead of the clock is "0s" ago; an unsent count beyond the column's int is capped.
        "  10.1.2.3:4567                out  250000      10m00s          0s  2147483647  "
        "relay.example:8434\n",
        // A control character from a relay's text cannot start a log line of its own.
        "  10.9.9.9:9                   out       7          0s          0s       12  evil?relay\n",
    };
    EXPECT_EQ(vTable, vExpected);
}

// ---- The report of the running node ----

class DiagnosticsReportTest : public ::testing::Test {
protected:
    // Puts chain, clock and socket census in a known state, so that a test can expect exact totals
    // whatever ran before it. The start time lies 61 s before the mock clock, which gives an
    // uptime of "1m01s".
    void SetUp() override {
        SelectParams(false);
        ResetChainState();
        SetMockTime(T0);
        ResetSocketAccounting();
        nOldStartTime = nNetworkStartTime;
        nNetworkStartTime = T0 - 61;
        // Only remembered here; a test that holds peers sets its own value, and TearDown puts this
        // one back.
        nOldWatched = nPeersWatched;
    }
    void TearDown() override {
        ResetChainState();
        SetMockTime(0);
        nNetworkStartTime = nOldStartTime;
        nPeersWatched = nOldWatched;
    }

    // A peer on a socket pair with exactly nUnsent bytes waiting to be sent.
    static void SetUnsent(CPeer& peer, size_t nUnsent) {
        // Bytes already queued are emptied first, since the write below adds to the stream;
        // otherwise the unsent column would show more than nUnsent. With nUnsent 0 the stream
        // simply stays empty.
        nettest::DrainSend(peer);
        LOCK(peer.csSend);
        peer.ssSend.write(nettest::Bytes(nUnsent, 0x42));
    }

    static void SetBestHeight(int nHeight) {
        // The lock ends with this function, so the test does not hold csChain while a report is
        // being built on another thread.
        LOCK(csChain);
        nBestChainHeight = nHeight;
    }

    // The report built on another thread, so that a report that waits for a lock fails the test instead
    // of hanging it.
    static std::string ReportWithin30Seconds() {
        // std::launch::async forces a thread of its own; a deferred task would run only inside
        // get(), and the timed wait below could never see it become ready.
        auto report = std::async(std::launch::async, [] { return BuildDiagnosticsReport(); });
        // The limit is orvtest::kTestWait. On a timeout the test cannot just return: the future of
        // such a task blocks in its destructor until the task ends, which would be the very hang
        // this helper is there to prevent.
        if (report.wait_for(orvtest::kTestWait) != std::future_status::ready) {
            ADD_FAILURE() << "the report waited for a lock";
            std::abort();  // the report thread would outlive the peers it reads
        }
        return report.get();
    }

    int64_t nOldStartTime = 0;
    int nOldWatched = 0;
    // A member, so it is constructed before SetUp or a test body can install anything into these
    // two hooks.
    orvtest::SeamsRestorer restoreSeams{nethooks::MinerThreadCount, nethooks::BuildDiagnosticsReport};
};

TEST_F(DiagnosticsReportTest, ANodeWithoutPeersHasNoHeightToCompareAndAnEmptyPeerTable) {
    SetBestHeight(100);
    // Nothing but the best height is set, so the median stays unknown and the height line has no
    // comparison. The closing check ends right after the table heading, which proves that no row
    // follows it.
    const std::string strReport = nethooks::BuildDiagnosticsReport();  // the seam's default is the report
    EXPECT_TRUE(
        strReport.starts_with("Orvalith node diagnostics\n"
                              "  uptime            1m01s\n"
                              "  height            100  (no peer has said where it is)\n"
                              "  peers held        0  (0 inbound, 0 outbound)\n"))
        << strReport;
    EXPECT_TRUE(strReport.ends_with(
        "\n  peer                          dir  height   last recv   last send   unsent  via\n"))
        << strReport;
}

TEST_F(DiagnosticsReportTest, PeersAreCountedAndListedWithTheirHeightsTimesAndRelays) {
    PeerOnSocketPair inbound(true, CPeerAddress::FromBytes(127, 0, 0, 1, 50000));
    PeerOnSocketPair overlay(false, CPeerAddress::FromBytes(10, 17, 34, 51, 1234));
    overlay->strOverlayAddress = "peer.orv";
    overlay->strMeetingNode = "relay.example:8434";
    // Both peers report the same height, so the median is 103 whichever way two values are
    // combined.
    for (CPeer* p : {inbound.get(), overlay.get()}) p->nPeerHeight = 103;
    inbound->nLastRecvTime = T0 - 5;
    inbound->nLastSendTime = T0 - 65;
    overlay->nLastRecvTime = 0;
    overlay->nLastSendTime = T0 - 3600;
    SetUnsent(*inbound, 0);
    SetUnsent(*overlay, 1234);
    // Declared after the peers, so it is destroyed before them and the list never holds a peer
    // that is already gone.
    nettest::ListedPeers listed({inbound.get(), overlay.get()});
    // Set by hand to the number of peers held; a smaller value would add the warning to the "peers
    // watched" line expected below.
    nPeersWatched = 2;

    struct Case {
        int nHeight;
        const char* pszLine;
    } cases[] = {
        {100, "  height            100  (peers report 103, behind by 3)\n"},
        {103, "  height            103  (peers report 103, level or ahead)\n"},
        {110, "  height            110  (peers report 103, level or ahead)\n"},
    };
    // Only the own height changes between rounds. Checking the counts and the table each time
    // shows that building a report leaves the peers as they were: 1234 bytes are still unsent in
    // the last round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nHeight);
        SetBestHeight(c.nHeight);
        const std::string strReport = ReportWithin30Seconds();
        EXPECT_EQ(LineStartingWith(strReport, "  height"), c.pszLine);
        EXPECT_TRUE(HasLine(strReport, "  peers held        2  (1 inbound, 1 outbound)\n")) << strReport;
        EXPECT_TRUE(HasLine(strReport, "  peers watched     2 of 1023 that select() can hold\n"))
            << strReport;
        EXPECT_TRUE(strReport.ends_with(
            "  peer                          dir  height   last recv   last send   unsent  via\n"
            "  127.0.0.1:50000              in      103          5s       1m05s        0  \n"
            "  10.17.34.51:1234             out     103       never       1h00m     1234  "
            "relay.example:8434\n"))
            << strReport;
    }
}

// The report must try the send lock rather than wait for it. A peer whose lock is taken shows 0
// unsent, and the next peer is still read normally, here with 77.
TEST_F(DiagnosticsReportTest, APeerWhoseSendStreamIsBusyShowsNothingUnsentAndDoesNotHoldTheReportUp) {
    PeerOnSocketPair busy(false, CPeerAddress::FromBytes(10, 0, 0, 1, 1001));
    PeerOnSocketPair idle(false, CPeerAddress::FromBytes(10, 0, 0, 2, 1002));
    SetUnsent(*busy, 500);
    SetUnsent(*idle, 77);
    nettest::ListedPeers listed({busy.get(), idle.get()});

    // Two signals fix the order: "locked" tells the test that the holder has the lock, and
    // "release" tells the holder that it may let go.
    std::promise<void> locked, release;
    std::thread holder([&] {
        LOCK(busy->csSend);
        locked.set_value();
        release.get_future().wait();
    });
    // Without this wait the report could run before the holder takes the lock, and would then show
    // 500 instead of 0.
    locked.get_future().wait();
    const std::string strReport = ReportWithin30Seconds();
    release.set_value();
    // After the join the lock is surely free, so the second report below has to show the 500
    // bytes; they were skipped in the first one, not lost.
    holder.join();

    EXPECT_TRUE(
        HasLine(strReport, "  10.0.0.1:1001                out      -1       never       never        0  \n"))
        << strReport;
    EXPECT_TRUE(
        HasLine(strReport, "  10.0.0.2:1002                out      -1       never       never       77  \n"))
        << strReport;
    // Once free, the busy stream's bytes are counted again.
    EXPECT_TRUE(HasLine(ReportWithin30Seconds(),
                        "  10.0.0.1:1001                out      -1       never       never      500  \n"));
}

TEST_F(DiagnosticsReportTest, AFailedCloseIsListedByItsCodeUnderItsSite) {
    // Registering counts the number as opened without needing a real socket behind it, and hands
    // the same number back.
    ASSERT_EQ(RegisterSocket(kNeverOpenFd, SocketSite::RendezvousDial), kNeverOpenFd);
    CloseSocket(kNeverOpenFd);
    const std::string strReport = BuildDiagnosticsReport();
    // The block runs from the heading to the blank line, so it also proves that no other site has
    // a row and no reused handle is reported. The failed close leaves 1 opened, 1 closed and 0
    // live.
    EXPECT_NE(
        strReport.find("  site                       opened   closed     live  close failed  live unconn\n"
                       "  rendezvous dial                 1        1        0             1            0\n"
                       "  closed but never tagged         -        0        -             -            -\n"
                       "  TOTAL                           1        1        0             1            0\n"
                       "  close failures by code\n"
                       "  rendezvous dial          9 x1\n"
                       "\n"),
        std::string::npos)
        << strReport;
}

TEST_F(DiagnosticsReportTest, LiveSocketsWithoutAPeerAreCountedUnderTheirSite) {
    PeerOnSocketPair peer;  // its socket pair is not registered: nothing of it in the census
    // A real socket this time, tied to no peer, so it counts both as live and in the "live unconn"
    // column.
    const int hUnconnected = RegisterSocket(::socket(AF_INET, SOCK_STREAM, 0), SocketSite::RendezvousListen);
    ASSERT_GE(hUnconnected, 0);
    const std::string strReport = BuildDiagnosticsReport();
    // The socket has to stay open until the report is built, or it would count as closed. Closing
    // it before the checks keeps a failing check from affecting the cleanup.
    CloseSocket(hUnconnected);
    EXPECT_TRUE(HasLine(strReport,
                        "  rendezvous listen               1        0        1             0            1\n"))
        << strReport;
    EXPECT_TRUE(HasLine(strReport,
                        "  TOTAL                           1        0        1             0            1\n"))
        << strReport;
}

TEST_F(DiagnosticsReportTest, BlocksAndMinersComeFromTheChainAndTheMiningThreads) {
    nBlocksReceived = 4;
    nOrphanBlocksReceived = 1;
    // Stands in for running miners: 3 threads at 2 MB each on top of the 256 MB cache give the 262
    // MB expected below.
    nethooks::MinerThreadCount.Install([] { return 3; });
    const std::string strReport = BuildDiagnosticsReport();
    EXPECT_TRUE(HasLine(strReport, "  blocks received   4  (1 arrived without a parent, 25.0%)\n"))
        << strReport;
    // This process never builds the 2 GB dataset.
    ASSERT_FALSE(IsRandomXFastMode());
    EXPECT_TRUE(HasLine(
        strReport, "  proof of work     light (256 MB cache) mode, mining on 3 thread(s), about 262 MB\n"))
        << strReport;

    nethooks::MinerThreadCount.Install({});  // the default: no mining library, no miners
    EXPECT_TRUE(
        HasLine(BuildDiagnosticsReport(), "  proof of work     light (256 MB cache) mode, not mining\n"));
}

TEST_F(DiagnosticsReportTest, ChurnCountersAndTextsAreReported) {
    // The statistics live as long as the process, so the expectations start from what they hold now.
    const COrvChurnStats before = GetOrvChurnStats();
    ChurnResolveAttempt();
    ChurnResolveResult(true);
    ChurnResolveAttempt();
    ChurnResolveResult(false);
    // A failed dial adds to the attempts and to the failures, and its address and relay become the
    // "last dial failure" text. That text holds only the latest failure, so it needs no earlier
    // value.
    ChurnDialAttempt("dial.orv", "no-port-here");
    ChurnDialResult("dial.orv", "no-port-here", false);
    ChurnRegister("relay.example:8434", true);
    ChurnPair("relay.example:8434", false);
    // The two flags are printed as recv=1 and send=0: something was received but nothing sent, so
    // only "no send" grows, not "silent" or "no recv". The empty address is printed as "unknown".
    ChurnHandshakeGrace("", "relay.example:8434", true, false);
    const std::string strReport = BuildDiagnosticsReport();

    // The cast matches the %lld in the formats; int64_t is plain long on some platforms, and an
    // argument of the wrong type in a printf-style call is undefined.
    const auto n = [](int64_t nBefore, int64_t nAdded) { return static_cast<long long>(nBefore + nAdded); };
    // The text runs from the churn heading to the start of the peer table, so it also fixes the
    // order of the lines and shows that nothing stands between them.
    const std::string strExpected =
        "\n  .orv churn\n" +
        StrFormat("  resolves          %lld attempts, %lld ok, %lld no descriptor\n",
                  n(before.nResolveAttempts, 2), n(before.nResolved, 1), n(before.nNoDescriptor, 1)) +
        StrFormat("  outbound dials    %lld attempts, %lld ok, %lld failed\n", n(before.nDialAttempts, 1),
                  n(before.nDialsOk, 0), n(before.nDialsFailed, 1)) +
        StrFormat("  rendezvous local  register ok/fail %lld/%lld, pair ok/drop %lld/%lld\n",
                  n(before.nRegisterOk, 1), n(before.nRegisterFailed, 0), n(before.nPairOk, 0),
                  n(before.nPairDropped, 1)) +
        StrFormat("  handshake grace   silent %lld, no recv %lld, no send %lld\n", n(before.nGraceSilent, 0),
                  n(before.nGraceNoRecv, 0), n(before.nGraceNoSend, 1)) +
        "  last dial failure dial.orv via no-port-here\n"
        "  last handshake    unknown via relay.example:8434 recv=1 send=0\n"
        "\n  peer ";
    EXPECT_NE(strReport.find(strExpected), std::string::npos) << strReport;
}

}  // namespace
