// The peer cache: the exact file format, the 50-entry bound and move-to-front rule, ageing out after
// seven days, unreadable and malformed files, a failed write leaving the old cache whole, the list sent
// to peers and what is kept from a received one.
#include "net/peercache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/discoveryhooks.h"
#include "net/orv_test_util.h"
#include "overlay/descriptor.h"
#include "overlay/meetingnode.h"
#include "runtime/util.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace {

using json = nlohmann::json;
using orvnettest::ScopedOrvNode;
using orvnettest::TestOrvKeys;

OrvKey32 KeyOf(unsigned char b) {
    OrvKey32 k;
    k.fill(b);
    return k;
}

std::vector<std::string> CachedAddresses() {
    std::vector<std::string> v;
    LOCK(csPeerCache);
    for (const COrvCacheEntry& e : LoadPeerCache()) v.push_back(e.strAddress);
    return v;
}

class PeerCacheTest : public ::testing::Test {
protected:
    ~PeerCacheTest() override { SetMockTime(0); }
    // Each test runs at its own mock time, later than any before, so rate-limited lines are not
    // swallowed for an earlier test's sake.
    const int64_t kNow = orvnettest::AdvanceMockTime();
    ScopedOrvNode node;
};

TEST_F(PeerCacheTest, FileIsAnIndentedArrayWithKeysInOrderAndNoDescriptorKeyWhenEmpty) {
    RememberOrvPeer("a.orv", "127.0.0.1:8434", KeyOf(0xAB), "");
    SetMockTime(kNow + 5);
    RememberOrvPeer("b.orv", "127.0.0.2:8434", KeyOf(0x01), "{\"x\":1}");
    std::string strEncAB;
    for (int i = 0; i < 32; ++i) strEncAB += "ab";
    const std::string strExpected =
        "[\n"
        "  {\n"
        "    \"desc\": \"{\\\"x\\\":1}\",\n"
        "    \"enc\": \"" +
        HexStr(KeyOf(0x01)) +
        "\",\n"
        "    \"meeting\": \"127.0.0.2:8434\",\n"
        "    \"orv\": \"b.orv\",\n"
        "    \"seen\": " +
        std::to_string(kNow + 5) +
        "\n"
        "  },\n"
        "  {\n"
        "    \"enc\": \"" +
        strEncAB +
        "\",\n"
        "    \"meeting\": \"127.0.0.1:8434\",\n"
        "    \"orv\": \"a.orv\",\n"
        "    \"seen\": " +
        std::to_string(kNow) +
        "\n"
        "  }\n"
        "]";
    EXPECT_EQ(orvtest::ReadFile(PeerCachePath()), strExpected);
    EXPECT_EQ(PeerCachePath(), node.dir().file("orvpeers.json"));
    EXPECT_FALSE(PathExists(PeerCachePath() + ".new"));  // no temporary file left behind
}

TEST_F(PeerCacheTest, FiftyFirstPeerDropsTheOldestAndAKnownPeerMovesToTheFrontKeepingItsDescriptor) {
    for (int i = 0; i <= 50; ++i)
        RememberOrvPeer("peer" + std::to_string(i) + ".orv", "127.0.0.1:8434",
                        KeyOf(static_cast<unsigned char>(i)), i == 10 ? "desc-of-10" : "");
    std::vector<std::string> v = CachedAddresses();
    ASSERT_EQ(v.size(), 50u);
    EXPECT_EQ(v.front(), "peer50.orv");
    EXPECT_EQ(v.back(), "peer1.orv");  // peer0, the oldest, is gone

    RememberOrvPeer("peer10.orv", "127.0.0.9:1", KeyOf(0xEE), "");
    LOCK(csPeerCache);
    const std::vector<COrvCacheEntry> vEntries = LoadPeerCache();
    ASSERT_EQ(vEntries.size(), 50u);
    EXPECT_EQ(vEntries[0].strAddress, "peer10.orv");
    EXPECT_EQ(vEntries[0].strDescriptor, "desc-of-10");
    EXPECT_EQ(vEntries[0].strMeetingNode, "127.0.0.9:1");
    EXPECT_EQ(vEntries[0].strEncKey, HexStr(KeyOf(0xEE)));
    EXPECT_EQ(vEntries[1].strAddress, "peer50.orv");
    for (size_t i = 1; i < vEntries.size(); ++i) EXPECT_NE(vEntries[i].strAddress, "peer10.orv");

    // A new descriptor replaces the old one.
    RememberOrvPeer("peer10.orv", "127.0.0.9:1", KeyOf(0xEE), "newer");
    EXPECT_EQ(LoadPeerCache()[0].strDescriptor, "newer");
}

TEST_F(PeerCacheTest, EntriesOlderThanSevenDaysAreDroppedOnLoad) {
    json j = json::array();
    j.push_back({{"orv", "old.orv"}, {"meeting", "h:1"}, {"enc", "e"}, {"seen", kNow - 604801}});
    j.push_back({{"orv", "edge.orv"}, {"meeting", "h:1"}, {"enc", "e"}, {"seen", kNow - 604800}});
    j.push_back({{"orv", "future.orv"}, {"meeting", "h:1"}, {"enc", "e"}, {"seen", kNow + 100}});
    j.push_back({{"orv", "unseen.orv"}, {"meeting", "h:1"}, {"enc", "e"}});  // "seen" 0
    j.push_back({{"orv", "lowest.orv"}, {"meeting", "h:1"}, {"enc", "e"}, {"seen", INT64_MIN}});
    ASSERT_TRUE(orvtest::WriteFile(PeerCachePath(), j.dump(2)));
    EXPECT_EQ(CachedAddresses(), (std::vector<std::string>{"edge.orv", "future.orv"}));
}

TEST_F(PeerCacheTest, MalformedFilesReadAsEmpty) {
    struct Case {
        const char* name;
        std::string text;
        bool fUnreadableLine;
    };
    const std::vector<Case> vCases = {
        {"object instead of array", R"({"orv":"a.orv","meeting":"h:1","enc":"e","seen":1800000000})", false},
        {"seen as a string", R"([{"orv":"a.orv","meeting":"h:1","enc":"e","seen":"1800000000"}])", true},
        {"seen as a string after a good entry",
         R"([{"orv":"a.orv","meeting":"h:1","enc":"e","seen":1800000000},{"orv":"b.orv","meeting":"h:1","enc":"e","seen":"x"}])",
         true},
        {"not JSON", "[{\"orv\":", true},
        {"empty file", "", true},
    };
    for (size_t i = 0; i < vCases.size(); ++i) {
        const Case& c = vCases[i];
        SCOPED_TRACE(c.name);
        SetMockTime(kNow + 10 * static_cast<int64_t>(i + 1));  // past the rate limit of the last case
        ASSERT_TRUE(orvtest::WriteFile(PeerCachePath(), c.text));
        orvtest::LogCapture log;
        EXPECT_TRUE(CachedAddresses().empty());
        const bool fLine = log.Text().find("orvpeers: cache unreadable, starting empty") != std::string::npos;
        EXPECT_EQ(fLine, c.fUnreadableLine);
    }
    // The next remembered peer rewrites the file as a sound cache.
    RememberOrvPeer("c.orv", "h:1", KeyOf(1), "");
    EXPECT_EQ(CachedAddresses(), std::vector<std::string>{"c.orv"});
}

TEST_F(PeerCacheTest, ElementsWithoutTheirTextMembersAreSkippedOthersKept) {
    const std::string strText = R"([
        {"orv":"good.orv","meeting":"h:1","enc":"e","seen":1800000000,"desc":7},
        {"orv":"nomeeting.orv","enc":"e","seen":1800000000},
        {"orv":5,"meeting":"h:1","enc":"e","seen":1800000000},
        {"orv":"noenc.orv","meeting":"h:1","seen":1800000000},
        "just a string",
        {"orv":"float.orv","meeting":"h:1","enc":"e","seen":1800000000.5,"desc":"d"}])";
    ASSERT_TRUE(orvtest::WriteFile(PeerCachePath(), strText));
    LOCK(csPeerCache);
    const std::vector<COrvCacheEntry> v = LoadPeerCache();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].strAddress, "good.orv");
    EXPECT_EQ(v[0].strDescriptor, "");  // a "desc" that is not a string counts as none
    EXPECT_EQ(v[1].strAddress, "float.orv");
    EXPECT_EQ(v[1].nSeen, 1800000000);
    EXPECT_EQ(v[1].strDescriptor, "d");
}

TEST_F(PeerCacheTest, FloatingPointSeenTimesSaturateToTheirRange) {
    struct Case {
        const char* pszName;
        const char* pszSeen;
        bool fKept;
        int64_t nSeen;
    };
    // Numbers no int64_t holds must neither wrap nor be converted undefined: far future stays (it is not
    // old), far past is dropped.
    const Case cases[] = {
        {"fraction", "1800000000.75", true, 1800000000},
        {"far future", "1e300", true, INT64_MAX},
        {"just past the largest", "9223372036854775808.0", true, INT64_MAX},
        {"far past", "-1e300", false, 0},
        {"just below the smallest", "-9223372036854777856.0", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string strText =
            std::string(R"([{"orv":"f.orv","meeting":"h:1","enc":"e","seen":)") + c.pszSeen + "}]";
        ASSERT_TRUE(orvtest::WriteFile(PeerCachePath(), strText));
        LOCK(csPeerCache);
        const std::vector<COrvCacheEntry> v = LoadPeerCache();
        ASSERT_EQ(v.size(), c.fKept ? 1u : 0u);
        if (c.fKept) {
            EXPECT_EQ(v[0].nSeen, c.nSeen);
        }
    }
}

TEST_F(PeerCacheTest, AFailedWriteLeavesTheOldCacheWhole) {
    RememberOrvPeer("kept.orv", "h:1", KeyOf(1), "");
    const std::string strBefore = orvtest::ReadFile(PeerCachePath());
    // Something in the temporary file's place: the new cache cannot be written.
    ASSERT_EQ(::mkdir((PeerCachePath() + ".new").c_str(), 0700), 0);
    RememberOrvPeer("lost.orv", "h:1", KeyOf(2), "");
    EXPECT_EQ(orvtest::ReadFile(PeerCachePath()), strBefore);
    EXPECT_EQ(CachedAddresses(), std::vector<std::string>{"kept.orv"});
    ::rmdir((PeerCachePath() + ".new").c_str());
}

TEST_F(PeerCacheTest, ConcurrentUpdatesAreAllKept) {
    std::vector<std::thread> vThreads;
    for (int t = 0; t < 4; ++t)
        vThreads.emplace_back([t] {
            for (int i = 0; i < 10; ++i)
                RememberOrvPeer("t" + std::to_string(t) + "-" + std::to_string(i) + ".orv", "h:1",
                                KeyOf(static_cast<unsigned char>(t)), "d");
        });
    for (std::thread& th : vThreads) th.join();
    EXPECT_EQ(CachedAddresses().size(), 40u);
}

TEST_F(PeerCacheTest, AWriterKilledMidUpdateNeverLeavesATornCache) {
    const std::string strLongDescriptor(1000, 'd');
    for (int nRound = 0; nRound < 20; ++nRound) {
        SCOPED_TRACE(nRound);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child rewrites a 50-entry cache of about 55 KB for ever, until it is killed.
            for (unsigned i = 0;; ++i)
                RememberOrvPeer("w" + std::to_string(i % 60) + ".orv", "h:1", KeyOf(1), strLongDescriptor);
        }
        // Let it get through a few rewrites, and kill it wherever it is.
        orvtest::WaitUntil([] { return PathExists(PeerCachePath()); }, std::chrono::seconds(30),
                           std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (nRound % 7)));
        ::kill(pid, SIGKILL);
        int nStatus = 0;
        ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);

        SetMockTime(kNow + 10 * (nRound + 1));  // so that an "unreadable" line could not be swallowed
        orvtest::LogCapture log;
        EXPECT_FALSE(CachedAddresses().empty());
        EXPECT_EQ(log.Text().find("cache unreadable"), std::string::npos);
    }
}

TEST_F(PeerCacheTest, ListSentToPeersHoldsTheOwnDescriptorAndTheNineteenNewestCached) {
    for (int i = 0; i < 25; ++i)
        RememberOrvPeer("p" + std::to_string(i) + ".orv", "h:1", KeyOf(static_cast<unsigned char>(i)),
                        "desc" + std::to_string(i));
    RememberOrvPeer("long.orv", "h:1", KeyOf(0x77), std::string(1025, 'x'));  // newest, but too long
    RememberOrvPeer("none.orv", "h:1", KeyOf(0x78), "");

    // Without a registered meeting node there is no own descriptor: 20 cached texts.
    std::vector<std::string> v = BuildPeerList();
    ASSERT_EQ(v.size(), 20u);
    EXPECT_EQ(v.front(), "desc24");
    EXPECT_EQ(v.back(), "desc5");

    SetRegisteredMeetingNode("127.0.0.1:8434");
    v = BuildPeerList();
    ASSERT_EQ(v.size(), 20u);
    OrvDescriptor desc;
    const CSecpContext ctx = MakeOrvSigningContext();
    ASSERT_TRUE(VerifyOrvDescriptor(ctx.get(), v[0], ScopedOrvNode::PublicKey(), desc));
    EXPECT_EQ(desc.strMeetingNode, "127.0.0.1:8434");
    EXPECT_EQ(v[1], "desc24");
    EXPECT_EQ(v[19], "desc6");
}

TEST_F(PeerCacheTest, ReceivedListKeepsAtMostTwentyVerifiedForeignDescriptors) {
    std::vector<TestOrvKeys> vKeys(30);
    std::vector<std::string> vTexts;
    for (const TestOrvKeys& k : vKeys) vTexts.push_back(k.Descriptor("127.0.0.5:8434"));
    EXPECT_EQ(MergePeerList(vTexts), 20);
    EXPECT_TRUE(CachedAddresses().empty()) << "only queued until the message thread writes them";
    WriteMergedPeers();
    std::vector<std::string> vCached = CachedAddresses();
    ASSERT_EQ(vCached.size(), 20u);
    EXPECT_EQ(vCached.front(), vKeys[19].Address());  // merged in order, so the 20th is newest
    EXPECT_EQ(vCached.back(), vKeys[0].Address());

    LOCK(csPeerCache);
    const COrvCacheEntry e = LoadPeerCache().front();
    EXPECT_EQ(e.strMeetingNode, "127.0.0.5:8434");
    EXPECT_EQ(e.strEncKey, vKeys[19].EncHex());
    EXPECT_EQ(e.strDescriptor, vTexts[19]);
    EXPECT_EQ(e.nSeen, kNow);
}

TEST_F(PeerCacheTest, ReceivedDescriptorsThatAreUnsoundOrOurOwnAreSkipped) {
    SetRegisteredMeetingNode("127.0.0.1:8434");
    const std::string strOwn = nethooks::OwnDescriptorText();
    ASSERT_FALSE(strOwn.empty());

    TestOrvKeys good, tampered, badEnc, other;
    std::string strTampered = tampered.Descriptor("127.0.0.5:8434");
    strTampered.replace(strTampered.find("127.0.0.5"), 9, "127.0.0.6");
    std::string strLong = other.Descriptor("127.0.0.5:8434");
    strLong.insert(1, std::string(1025 - strLong.size(), ' '));  // still valid JSON, but too long
    ASSERT_EQ(strLong.size(), 1025u);

    const std::vector<std::string> vTexts = {
        strOwn,
        "",
        "not json",
        "[1,2]",
        R"({"pubkey":"zz"})",
        strTampered,
        badEnc.Descriptor("127.0.0.5:8434", 1700000000, "not-hex"),
        strLong,
        good.Descriptor("127.0.0.5:8434"),
    };
    EXPECT_EQ(MergePeerList(vTexts), 1);
    WriteMergedPeers();
    EXPECT_EQ(CachedAddresses(), std::vector<std::string>{good.Address()});
}

// Of two descriptors for one key the cache keeps the newer by "created", whichever comes first and
// whether they come in one list or two: a replayed old descriptor must not take the peer back to a
// meeting node it has left. A dial, which brings no descriptor, keeps the cached one.
TEST_F(PeerCacheTest, TheNewerDescriptorOfAKeyStays) {
    const TestOrvKeys keys;
    const std::string strOld = keys.Descriptor("127.0.0.5:8434", 1700000000);
    const std::string strNew = keys.Descriptor("127.0.0.6:8434", 1700000100);
    const std::vector<std::vector<std::vector<std::string>>> vOrders = {
        {{strOld}, {strNew}}, {{strNew}, {strOld}}, {{strOld, strNew}}, {{strNew, strOld}}};
    for (const auto& vLists : vOrders) {
        SCOPED_TRACE(vLists.size() == 1 ? "one list" : "two lists");
        std::remove(PeerCachePath().c_str());
        for (const auto& vList : vLists) {
            MergePeerList(vList);
            WriteMergedPeers();
        }
        RememberOrvPeer(keys.Address(), "127.0.0.7:8434", keys.encPubkey, "");
        LOCK(csPeerCache);
        const std::vector<COrvCacheEntry> vCache = LoadPeerCache();
        ASSERT_EQ(vCache.size(), 1u);
        EXPECT_EQ(vCache[0].strDescriptor, strNew);
    }
}

// Only meeting nodes the node could dial are taken: "HOST:PORT" with a port of 1..65535.
TEST_F(PeerCacheTest, OnlyDescriptorsWithAUsableMeetingNodeAreTaken) {
    struct Case {
        const char* pszMeetingNode;
        bool fTaken;
    };
    const Case cases[] = {
        {"127.0.0.5:8434", true}, {"relay.example:1", true}, {"127.0.0.5:65535", true},
        {"127.0.0.5", false},     {"127.0.0.5:0", false},    {"127.0.0.5:65536", false},
        {":8434", false},         {"127.0.0.5:", false},     {"127.0.0.5:84x", false},
        {"127.0.0.5:+84", false},
    };
    std::vector<TestOrvKeys> vKeys(std::size(cases));
    std::vector<std::string> vTexts, vExpected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        vTexts.push_back(vKeys[i].Descriptor(cases[i].pszMeetingNode));
        if (cases[i].fTaken) vExpected.insert(vExpected.begin(), vKeys[i].Address());
    }
    // MergePeerList looks at no more than 20 texts; these are fewer.
    ASSERT_LE(vTexts.size(), PEER_LIST_MAX_TEXTS);
    EXPECT_EQ(MergePeerList(vTexts), 3);
    WriteMergedPeers();
    EXPECT_EQ(CachedAddresses(), vExpected);

    // The same rule for a peer remembered without a descriptor.
    RememberOrvPeer("no-port.orv", "127.0.0.5", KeyOf(0x11), "");
    EXPECT_EQ(CachedAddresses(), vExpected);
}

}  // namespace
