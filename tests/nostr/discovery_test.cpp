// Nostr discovery against scripted relays on 127.0.0.1: what a discovery pass publishes and asks, which
// descriptor authors and relay endpoints it keeps (own key, bounds, the endpoint rules), resolving one
// address over several relays and many addresses with narrowing requests, when a relay connection is
// kept or torn down (counted as accepted connections), the pool announcement, the development chain's
// tag values, and the tables' readers.
#include "nostr/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "nostr/event.h"
#include "nostr/event_helpers.h"
#include "nostr/nostrrelay.h"
#include "overlay/address.h"
#include "overlay/descriptor.h"
#include "overlay/identity.h"
#include "overlay/meetingnode.h"
#include "runtime/hex.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "support/ws_test_server.h"

using nlohmann::json;
using orvtest::WsTestConnection;
using orvtest::WsTestServer;

namespace {

// Default creation time of the events other nodes sign. It lies before the mock time of every test
// (above 1800000000), so such events count as past; a test that needs a time to come adds to nNow
// instead.
constexpr int64_t kTime = 1700000000;
constexpr const char* kMeetingNode = "127.0.0.1:8434";

const secp256k1_context* TestContext() {
    // Built on the first call and then shared by all tests until the process ends, so the returned
    // pointer never has to be freed.
    static const CSecpContext ctx = MakeOrvSigningContext();
    return ctx.get();
}

// Another node as relays know it: signing key, address, encryption key, and the events it signs.
struct OtherNode {
    OrvKey32 secret{};
    OrvKey32 pubkey{};
    OrvKey32 encKey{};

    // The keys follow from n alone, so the same number gives the same node again. The low two
    // bytes of n go into the secret: 600 is 0x0258 and gives the bytes 0x02 and 0x58. Numbers up
    // to 65535 therefore stay distinct nodes. The encryption key uses only the low byte of n, so
    // for n = 1 it starts 1, 8, 15, and nodes 256 apart share it.
    explicit OtherNode(int n) {
        secret[29] = 0x5a;  // never the test's own random key
        secret[30] = static_cast<unsigned char>(n >> 8);
        secret[31] = static_cast<unsigned char>(n);
        EXPECT_TRUE(OrvXOnlyFromSecret(TestContext(), secret, pubkey));
        for (size_t i = 0; i < encKey.size(); ++i) encKey[i] = static_cast<unsigned char>(n + 7 * i);
    }
    std::string Address() const { return OrvAddressFromKey(pubkey); }
    // An empty strEnc means the node's own encryption key; a test passes another text to get a
    // descriptor that is signed properly but holds a key nobody can use. The time inside the
    // descriptor is kTime in either case.
    std::string Descriptor(const std::string& strMeetingNode, const std::string& strEnc = "") const {
        return BuildOrvDescriptor(TestContext(), secret, strEnc.empty() ? HexStr(encKey) : strEnc,
                                  strMeetingNode, kTime);
    }
    json Event(int nKind, const std::string& strContent, int64_t nCreatedAt = kTime) const {
        return orvtest::SignEventWith(secret, nCreatedAt, nKind, NostrTagsForKind(nKind), strContent);
    }
    // nCreatedAt is the time of the event only; the descriptor it carries keeps kTime. Tests of
    // newer and older events therefore vary just the outer time.
    json DescriptorEvent(const std::string& strMeetingNode, int64_t nCreatedAt = kTime) const {
        return Event(ORV_NOSTR_KIND_DESCRIPTOR, Descriptor(strMeetingNode), nCreatedAt);
    }
};

// The same JSON text grown to nSize characters with blanks after its opening brace.
std::string PaddedTo(const std::string& strJson, size_t nSize) {
    std::string str = strJson;
    // Blanks inside the braces change the length of the text but not the JSON value, so a
    // descriptor can be brought to exactly 1024 or 1025 characters and still hold the same fields.
    // A text already at or above nSize is returned as it is.
    if (str.size() < nSize) str.insert(1, std::string(nSize - str.size(), ' '));
    return str;
}

// What a scripted relay does with one REQ: the events it sends, then "EOSE" (unless told not to), then
// possibly hanging up: with an orderly close, or with a reset that makes the client's next write fail.
enum class HangUp { No, Close, Reset };
// The defaults describe a relay that has nothing stored: no events, the end-of-stored message, and
// the connection left open.
struct Reply {
    std::vector<json> vEvents;
    // With false the client gets no sign that the answer is complete, so it cannot treat the
    // exchange as ended cleanly.
    bool fEndOfStored = true;
    HangUp hangUp = HangUp::No;
};
// Called with the connection's number (from 1), the subscription id and the filter.
using RelayScript = std::function<Reply(int nConnection, const std::string& strSub, const json& filter)>;

// One message the client sent, with the connection it came on.
struct Received {
    // Counts from 1 in the order in which connections finish their upgrade; it tells a request on
    // a kept connection from one on a new connection.
    int nConnection;
    json msg;
};

// A Nostr relay on 127.0.0.1 (ws://) that answers every REQ as its script says and records every message.
class ScriptedRelay {
public:
    explicit ScriptedRelay(RelayScript script = {}) : script_(std::move(script)) {
        EXPECT_TRUE(server_.IsListening());
        // Serving starts in the constructor's body, when every member that Run uses exists. The
        // callback holds this object's address, so the object has to stay where it is.
        server_.Serve([this](WsTestConnection& c) { Run(c); });
    }
    ~ScriptedRelay() { server_.Stop(); }
    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;

    std::string Url() const { return server_.Url(); }
    int Accepted() const { return server_.Accepted(); }
    bool WaitForFinished(int nCount) { return server_.WaitForFinished(nCount, 30); }

    // Returns a copy made under the lock, so the readers below can walk the messages while
    // connection threads go on adding new ones.
    std::vector<Received> All() const {
        std::lock_guard<std::mutex> lock(cs_);
        return vReceived_;
    }
    // "EVENT 38501", "REQ orv-disc", "CLOSE orv-disc": the client's messages in order.
    std::vector<std::string> Outline() const {
        std::vector<std::string> v;
        for (const Received& r : All()) {
            const json& m = r.msg;
            // Place 1 of an EVENT is the event object, from which the kind is taken; in REQ and
            // CLOSE it is the subscription id, a plain string.
            if (m[0] == "EVENT")
                v.push_back("EVENT " + std::to_string(m[1]["kind"].get<int>()));
            else
                v.push_back(m[0].get<std::string>() + " " + m[1].get<std::string>());
        }
        return v;
    }
    std::vector<json> Events() const { return Second("EVENT"); }
    std::vector<json> Filters() const {
        std::vector<json> v;
        for (const Received& r : All())
            if (r.msg[0] == "REQ") v.push_back(r.msg[2]);
        return v;
    }
    // Each comparison adds 0 or 1. Read together with Accepted(), the count shows whether
    // operations shared a connection: two passes over one connection give 4 requests on number 1.
    int Requests(int nConnection) const {
        int n = 0;
        for (const Received& r : All()) n += r.nConnection == nConnection && r.msg[0] == "REQ";
        return n;
    }

private:
    // The element after the type in every message of that type, in order of arrival.
    std::vector<json> Second(const char* pszType) const {
        std::vector<json> v;
        for (const Received& r : All())
            if (r.msg[0] == pszType) v.push_back(r.msg[1]);
        return v;
    }

    // Serves one connection from upgrade to end: each message is recorded first and then, if it is
    // a REQ, answered as the script says. Returning from here ends the connection, so every failed
    // send simply returns.
    void Run(WsTestConnection& c) {
        if (!c.AcceptUpgrade()) return;
        const int nConnection = ++nConnections_;
        std::string strText;
        while (c.ReadText(strText)) {
            // Parsing with exceptions turned off gives a discarded value for bad text. That value
            // is not an array, so it is reported as a test failure below instead of throwing on a
            // server thread.
            const json msg = json::parse(strText, nullptr, false);
            if (!msg.is_array() || msg.size() < 2) {
                ADD_FAILURE() << "client sent " << strText;
                continue;
            }
            {
                // The lock covers only the recording. The script runs after it is released, so a
                // script may call this relay's readers without blocking on itself.
                std::lock_guard<std::mutex> lock(cs_);
                // Recording comes before answering. Once the client has seen the end of stored
                // events for a request, that request and everything sent before it on the same
                // connection can be read from the record.
                vReceived_.push_back({nConnection, msg});
            }
            // EVENT and CLOSE are recorded but get no answer. The size test is needed because the
            // filter is read from place 2.
            if (msg[0] != "REQ" || msg.size() < 3) continue;
            const std::string strSub = msg[1].get<std::string>();
            const Reply reply = script_ ? script_(nConnection, strSub, msg[2]) : Reply{};
            for (const json& event : reply.vEvents)
                if (!c.SendText(json::array({"EVENT", strSub, event}).dump())) return;
            if (reply.fEndOfStored && !c.SendText(json::array({"EOSE", strSub}).dump())) return;
            // The choice has to be made before the return below, since that return is what ends
            // the connection.
            if (reply.hangUp == HangUp::Reset) c.ResetOnEnd();
            if (reply.hangUp != HangUp::No) return;
        }
    }

    RelayScript script_;
    mutable std::mutex cs_;
    std::vector<Received> vReceived_;  // guarded by cs_
    // Atomic because several connections may be served at the same time, each taking its own
    // number.
    std::atomic<int> nConnections_{0};
    WsTestServer server_;  // last: stopped before the members its threads use go
};

// A script that answers one subscription with the same events on every connection and everything else
// with nothing.
RelayScript Answer(const std::string& strSub, std::vector<json> vEvents) {
    // The returned script owns its copy of the events and copies them again into each reply, so a
    // second connection or a repeated request gets the full list.
    return [strSub, vEvents = std::move(vEvents)](int, const std::string& strAsked, const json&) {
        Reply reply;
        if (strAsked == strSub) reply.vEvents = vEvents;
        return reply;
    };
}

// A port on 127.0.0.1 where nothing listens (a server's, after it stopped).
std::string DeadRelayUrl() {
    WsTestServer server;
    const std::string strUrl = server.Url();
    server.Stop();
    return strUrl;
}

// nlohmann::json keeps object keys sorted by name and dumps without blanks, so the text can be
// compared with a literal whatever order the keys were set in.
std::string Dump(const json& j) {
    return j.dump();
}

// Publishing waits for no answer: the relay has the events only a moment later.
bool WaitUntilEvents(const ScriptedRelay& relay, size_t nCount) {
    return orvtest::WaitUntil([&] { return relay.Events().size() >= nCount; });
}

// Gives each test empty discovery tables, no configured relay, no registered meeting node and an
// identity that is ready. The options are process-wide, so SetUp saves them before clearing and
// TearDown puts them back. Every relay URL a test uses should go through UseRelays or Used,
// because ForgetConnections only knows the URLs noted there.
class DiscoveryTest : public orvtest::NostrIdentityTest {
protected:
    void SetUp() override {
        NostrIdentityTest::SetUp();
        vSavedNostrRelays_ = vNostrRelays;
        vSavedRendezvousRelays_ = vRendezvousRelays;
        strSavedAnnounceRelay_ = strAnnounceRelay;
        fSavedDebug_ = fDebugLog;
        fSavedDevnet_ = fDevnet;
        vNostrRelays.clear();
        strAnnounceRelay.clear();
        fDebugLog = true;
        ResetDiscoveryTables();
        SetRegisteredMeetingNode("");
        // Each test at its own time, later than any before: no rate-limited line of an earlier test
        // can swallow one of this test's.
        static int64_t nNextTime = 1800000000;
        // Static, so the time goes on from test to test: the first one runs at 1800001000, the
        // next at 1800002000.
        nNow = nNextTime += 1000;
        SetMockTime(nNow);
        ASSERT_TRUE(EnsureOrvIdentity());
    }
    void TearDown() override {
        // The scripted relays are local to the test body and already gone here; what remains is
        // the client's side of each connection.
        ForgetConnections();
        fStopRequested = false;
        // A test left early by a failed ASSERT does not reach its own line that clears the flag,
        // so it is put back here as well.
        fDevnet = fSavedDevnet_;
        fDebugLog = fSavedDebug_;
        strAnnounceRelay = strSavedAnnounceRelay_;
        vRendezvousRelays = vSavedRendezvousRelays_;
        vNostrRelays = vSavedNostrRelays_;
        ResetDiscoveryTables();
        SetRegisteredMeetingNode("");
        NostrIdentityTest::TearDown();
    }

    // The relays every operation walks, in this order.
    void UseRelays(const std::vector<std::string>& vUrls) {
        // Replaces the list the operations walk but only adds to the list of used URLs. A test
        // that calls this once per case still has the relays of earlier cases torn down.
        vNostrRelays = vUrls;
        vUsedUrls_.insert(vUsedUrls_.end(), vUrls.begin(), vUrls.end());
    }
    // A URL used outside vNostrRelays (SeedFromRelay), torn down after the test all the same.
    std::string Used(const std::string& strUrl) {
        vUsedUrls_.push_back(strUrl);
        return strUrl;
    }

    // Tears down the connections to every relay used so far: the registry's records outlive the test
    // servers, and a later server may be given the same port.
    void ForgetConnections() {
        for (const std::string& strUrl : vUsedUrls_) {
            RelayConnection& conn = GetRelayConnection(strUrl);
            LOCK(conn.cs);
            RelayTeardown(conn);
            // Cleared under the same lock as the teardown, so the next operation on this URL finds
            // a record without a connection and opens a new one.
            conn.fConnected = false;
        }
    }

    // This reader and the ones after it return copies taken under the matching lock, so tests can
    // compare them without holding it.
    static OrvKey32 OwnPubkey() {
        LOCK(csOrvIdentity);
        return orvIdentity.pubkey;
    }
    static OrvKey32 OwnSecret() {
        LOCK(csOrvIdentity);
        return orvIdentity.secret;
    }
    static std::map<std::string, int64_t> DiscoveredPeers() {
        LOCK(csDiscoveredPeers);
        return mapDiscoveredPeers;
    }
    static std::set<std::string> DiscoveredRelays() {
        LOCK(csDiscoveredRelays);
        return setDiscoveredRelays;
    }

    int64_t nNow = 0;

private:
    std::vector<std::string> vUsedUrls_;
    std::vector<std::string> vSavedNostrRelays_;
    std::vector<std::string> vSavedRendezvousRelays_;
    std::string strSavedAnnounceRelay_;
    bool fSavedDebug_ = false;
    bool fSavedDevnet_ = false;
};

// ---- Relay endpoints ----

TEST(RelayEndpoint, AcceptsHostAndPortAndNothingElse) {
    const std::string strHost95(95, 'h');
    struct Case {
        std::string strEndpoint;
        bool fAccepted;
    };
    // The accepted hosts consist of letters, digits, dots and hyphens, and the port of digits with
    // a value from 1 to 65535. The twenty-digit port guards against a number that overflows and
    // wraps back into that range.
    const std::vector<Case> cases = {
        {"relay-1.example.org:8434", true},
        {"RV.Example-2.net:8434", true},
        {"127.0.0.1:8434", true},
        {"a:1", true},
        {"a:65535", true},
        {"a:0008434", true},          // the number counts, not its digits
        {strHost95 + ":8434", true},  // 100 characters
        {"relay_1.example.org:8434", false},
        {":8434", false},
        {"relay.example:0", false},
        {"relay.example:65536", false},
        {"relay.example:84a4", false},
        {strHost95 + "h:8434", false},  // 101 characters
        {"relay.example:", false},
        {"relay.example", false},
        {"", false},
        {"relay.example:+80", false},
        {"relay.example:-1", false},
        {"relay.example:99999999999999999999", false},
        {"relay example:8434", false},
        {"[::1]:8434", false},
        {"a:b:8434", false},
        {"r\xc3\xa9lay.example:8434", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strEndpoint);
        EXPECT_EQ(IsAcceptableRelayEndpoint(c.strEndpoint), c.fAccepted);
    }
}

TEST_F(DiscoveryTest, APassKeepsTheAcceptableAnnouncedEndpoints) {
    const OtherNode announcer(1);
    std::vector<json> vEvents;
    for (const char* psz : {"relay-1.example.org:8434", "relay_1.example.org:8434", ":8434",
                            "relay.example:0", "relay.example:65536", "relay.example:84a4", "127.0.0.1:8434"})
        vEvents.push_back(announcer.Event(ORV_NOSTR_KIND_RELAY, psz));
    // Fails twice over: it has no port, and with 101 characters it is one above the longest
    // accepted endpoint.
    vEvents.push_back(announcer.Event(ORV_NOSTR_KIND_RELAY, std::string(101, 'h')));
    // Only relay announcements count, whatever the relay hands over.
    vEvents.push_back(announcer.Event(ORV_NOSTR_KIND_DESCRIPTOR, "other.example:8434"));
    // Only the relay subscription gets these events; the descriptor request of the same pass is
    // answered with an empty result.
    ScriptedRelay relay(Answer(ORV_NOSTR_SUB_RELAYS, vEvents));

    const std::string strLog = orvtest::CaptureLog([&] { EXPECT_TRUE(SeedFromRelay(Used(relay.Url()))); });
    // Of the seven endpoints in the loop only the first and the last pass. The set gives them in
    // text order, not in order of arrival.
    EXPECT_EQ(DiscoveredRelays(), (std::set<std::string>{"127.0.0.1:8434", "relay-1.example.org:8434"}));
    EXPECT_NE(strLog.find("[nostr] Nostr: discovered relay relay-1.example.org:8434\n"), std::string::npos)
        << strLog;
}

TEST_F(DiscoveryTest, TheFiftyFirstDistinctEndpointIsNotStored) {
    const OtherNode announcer(1);
    std::vector<json> vEvents;
    for (int i = 1; i <= 51; ++i) {
        // The names run from relay101 to relay151, so relay150 is the fiftieth and relay151 the
        // one too many. If the repeated announcements below were counted, the table would be full
        // after relay125.
        const std::string strEndpoint = "relay" + std::to_string(100 + i) + ".example:8434";
        vEvents.push_back(announcer.Event(ORV_NOSTR_KIND_RELAY, strEndpoint));
        vEvents.push_back(announcer.Event(ORV_NOSTR_KIND_RELAY, strEndpoint));  // counted once
    }
    ScriptedRelay relay(Answer(ORV_NOSTR_SUB_RELAYS, vEvents));
    EXPECT_TRUE(SeedFromRelay(Used(relay.Url())));

    const std::set<std::string> setRelays = DiscoveredRelays();
    EXPECT_EQ(setRelays.size(), ORV_MAX_DISCOVERED_RELAYS);
    EXPECT_TRUE(setRelays.contains("relay150.example:8434"));
    EXPECT_FALSE(setRelays.contains("relay151.example:8434"));
}

TEST_F(DiscoveryTest, RendezvousRelaysAreTheConfiguredOnesThenTheDiscoveredOnesNotListed) {
    vRendezvousRelays = {"z.example:8434", "b.example:8434"};
    {
        LOCK(csDiscoveredRelays);
        setDiscoveredRelays = {"b.example:8434", "c.example:1", "a.example:2"};
    }
    // Configured relays keep their given order, so z comes before b. The discovered ones follow in
    // text order, and b is left out there because it is already listed.
    EXPECT_EQ(ListRendezvousRelays(),
              (std::vector<std::string>{"z.example:8434", "b.example:8434", "a.example:2", "c.example:1"}));
    vRendezvousRelays.clear();
    // The discovered set was not changed by the first call, so b.example now shows up from there.
    EXPECT_EQ(ListRendezvousRelays(),
              (std::vector<std::string>{"a.example:2", "b.example:8434", "c.example:1"}));
}

// ---- Discovery passes ----

TEST_F(DiscoveryTest, APassWithoutAMeetingNodePublishesNoDescriptorButAsksBoth) {
    // Without a script the relay answers each REQ with the end of stored events alone, which still
    // counts as a successful pass.
    ScriptedRelay relay;
    const std::string strUrl = Used(relay.Url());
    const std::string strLog = orvtest::CaptureLog([&] { EXPECT_TRUE(SeedFromRelay(strUrl)); });

    // The descriptor subscription is closed before the relay request goes out. The last REQ was
    // answered before the pass returned, so the record is complete without waiting.
    EXPECT_EQ(relay.Outline(),
              (std::vector<std::string>{"REQ orv-disc", "CLOSE orv-disc", "REQ orv-relays"}));
    const std::vector<json> vFilters = relay.Filters();
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(vFilters.size(), 2u);
    EXPECT_EQ(Dump(vFilters[0]), R"({"#d":["orv-descriptor-2"],"kinds":[38501],"limit":200})");
    EXPECT_EQ(Dump(vFilters[1]), R"({"#d":["orv-relay-2"],"kinds":[38502],"limit":200})");
    EXPECT_NE(strLog.find("[nostr] Nostr: connected to " + strUrl + "\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("[nostr] Nostr: skipping descriptor publish, no rendezvous registered yet\n"),
              std::string::npos)
        << strLog;
}

TEST_F(DiscoveryTest, APassPublishesTheDescriptorAndTheAnnouncedRelayAndKeepsTheConnection) {
    // A registered meeting node is what makes the pass publish a descriptor; the announce relay
    // set next adds the second event.
    SetRegisteredMeetingNode(kMeetingNode);
    strAnnounceRelay = "relay.example:8434";
    ScriptedRelay relay;
    const std::string strUrl = Used(relay.Url());
    EXPECT_TRUE(SeedFromRelay(strUrl));

    // Both events go out before the first request on the same connection, so they are on record by
    // the time that request is answered and no wait is needed.
    EXPECT_EQ(relay.Outline(), (std::vector<std::string>{"EVENT 38501", "EVENT 38502", "REQ orv-disc",
                                                         "CLOSE orv-disc", "REQ orv-relays"}));
    const std::vector<json> vEvents = relay.Events();
    ASSERT_EQ(vEvents.size(), 2u);
    for (const json& event : vEvents) {
        EXPECT_TRUE(CheckReceivedEvent(event));
        EXPECT_EQ(event["pubkey"], HexStr(OwnPubkey()));
    }
    EXPECT_EQ(Dump(vEvents[0]["tags"]), R"([["d","orv-descriptor-2"]])");
    OrvDescriptor desc;
    ASSERT_TRUE(
        VerifyOrvDescriptor(TestContext(), vEvents[0]["content"].get<std::string>(), OwnPubkey(), desc));
    EXPECT_EQ(desc.strMeetingNode, kMeetingNode);
    // The descriptor's time comes from the mock time, which stands still during the test, so
    // building the text again gives the same result.
    EXPECT_EQ(vEvents[0]["content"], OwnDescriptorText());
    EXPECT_EQ(Dump(vEvents[1]["tags"]), R"([["d","orv-relay-2"]])");
    EXPECT_EQ(vEvents[1]["content"], "relay.example:8434");

    // The second pass uses the same connection, and says nothing about connecting.
    const std::string strLog = orvtest::CaptureLog([&] { EXPECT_TRUE(SeedFromRelay(strUrl)); });
    EXPECT_EQ(relay.Accepted(), 1);
    // Two passes with two requests each, all on the first and only connection.
    EXPECT_EQ(relay.Requests(1), 4);
    EXPECT_EQ(strLog.find("Nostr: connected to"), std::string::npos) << strLog;
}

TEST_F(DiscoveryTest, APassCollectsDescriptorAuthorsButNotTheNodeItself) {
    const OtherNode a(1), b(2), future(3);
    // Signed with this node's own key, so it has to be left out because of its author; the content
    // is no descriptor and plays no part in it.
    const json ownEvent = orvtest::SignEventWith(OwnSecret(), kTime, ORV_NOSTR_KIND_DESCRIPTOR,
                                                 NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR), "anything");
    ScriptedRelay relay(Answer(ORV_NOSTR_SUB_DISCOVERY,
                               {
                                   a.DescriptorEvent(kMeetingNode, kTime + 10),
                                   b.DescriptorEvent(kMeetingNode, kTime + 20),
                                   ownEvent,
                                   a.DescriptorEvent(kMeetingNode, kTime + 30),  // newer: raises
                                   b.DescriptorEvent(kMeetingNode, kTime + 5),   // older: kept as it was
                                   future.Event(ORV_NOSTR_KIND_DESCRIPTOR, "not examined", nNow + 100000),
                                   a.Event(ORV_NOSTR_KIND_RELAY, "relay.example:8434", kTime + 40),
                               }));
    const std::string strLog = orvtest::CaptureLog([&] { EXPECT_TRUE(SeedFromRelay(Used(relay.Url()))); });

    // The first node keeps the newest of its two descriptor times. Its relay announcement at kTime
    // + 40 came under the descriptor subscription and must not raise that to 40. The third node's
    // content is no descriptor either, yet its author is listed: a pass collects authors and
    // leaves checking the descriptor to resolving.
    const std::map<std::string, int64_t> expected = {
        {a.Address(), kTime + 30},
        {b.Address(), kTime + 20},
        {future.Address(), nNow},  // a time to come counts as now
    };
    EXPECT_EQ(DiscoveredPeers(), expected);
    EXPECT_NE(strLog.find("[nostr] Nostr: discovered .orv peer " + a.Address() + "\n"), std::string::npos)
        << strLog;
    EXPECT_TRUE(DiscoveredRelays().empty());  // announcements count only when asked for as such
}

TEST_F(DiscoveryTest, APassReadsAtMostFiveHundredDescriptorEventsAndThenReconnects) {
    std::vector<json> vEvents;
    std::set<std::string> setFirst500;
    // The request asks for at most 200 events, but a relay may ignore that and send 600. The bound
    // tested here is therefore the client's own.
    for (int i = 1; i <= 600; ++i) {
        const OtherNode node(i);
        vEvents.push_back(node.Event(ORV_NOSTR_KIND_DESCRIPTOR, "x"));
        if (i <= ORV_DISCOVERY_MAX_EVENTS) setFirst500.insert(node.Address());
    }
    ScriptedRelay relay(Answer(ORV_NOSTR_SUB_DISCOVERY, vEvents));
    const std::string strUrl = Used(relay.Url());
    EXPECT_TRUE(SeedFromRelay(strUrl));

    std::set<std::string> setSeen;
    for (const auto& [strAddress, nTime] : DiscoveredPeers()) setSeen.insert(strAddress);
    // Comparing whole sets shows that the events were read in order and that reading stopped right
    // after the last one allowed, not just that the number fits.
    EXPECT_EQ(setSeen, setFirst500);
    // What the relay still had to say was left unread, so the connection was not kept.
    EXPECT_TRUE(SeedFromRelay(strUrl));
    EXPECT_EQ(relay.Accepted(), 2);
}

TEST_F(DiscoveryTest, AFullTableTakesNoNewAuthorButStillRefreshesKnownOnes) {
    const OtherNode known(1), fresh(2);
    {
        LOCK(csDiscoveredPeers);
        // The loop runs until one place is left, which the known node takes in the line after it;
        // the table is then exactly full.
        for (size_t i = 0; mapDiscoveredPeers.size() < ORV_MAX_DISCOVERED_PEERS - 1; ++i)
            mapDiscoveredPeers["filler" + std::to_string(i) + ".orv"] = kTime;
        mapDiscoveredPeers[known.Address()] = kTime;
    }
    // The new author comes first on purpose: refusing it must not end the reading, or the known
    // node after it would not be refreshed.
    ScriptedRelay relay(Answer(ORV_NOSTR_SUB_DISCOVERY, {fresh.DescriptorEvent(kMeetingNode, kTime + 1),
                                                         known.DescriptorEvent(kMeetingNode, kTime + 2)}));
    EXPECT_TRUE(SeedFromRelay(Used(relay.Url())));

    const std::map<std::string, int64_t> mapPeers = DiscoveredPeers();
    EXPECT_EQ(mapPeers.size(), ORV_MAX_DISCOVERED_PEERS);
    EXPECT_FALSE(mapPeers.contains(fresh.Address()));
    EXPECT_EQ(mapPeers.at(known.Address()), kTime + 2);
}

// ---- Resolving ----

TEST_F(DiscoveryTest, ResolvePassesOverAPendingMeetingNodeAndAnswersFromTheNextRelay) {
    const OtherNode target(1);
    ScriptedRelay first(Answer(ORV_NOSTR_SUB_RESOLVE, {target.DescriptorEvent(ORV_MEETING_NODE_PENDING)}));
    ScriptedRelay second(Answer(ORV_NOSTR_SUB_RESOLVE, {target.DescriptorEvent(kMeetingNode)}));
    UseRelays({first.Url(), second.Url()});

    // The second round repeats the whole walk. The first relay is asked again, which gives its 2
    // requests, so an earlier result does not replace asking.
    for (int nRound = 1; nRound <= 2; ++nRound) {
        SCOPED_TRACE(nRound);
        std::string strMeetingNode;
        OrvKey32 encKey{};
        ASSERT_TRUE(OrvResolve(target.Address(), strMeetingNode, encKey));
        EXPECT_EQ(strMeetingNode, kMeetingNode);
        EXPECT_EQ(encKey, target.encKey);
    }
    // Both exchanges ended at the relay's end of stored events: each connection served both rounds.
    EXPECT_EQ(first.Accepted(), 1);
    EXPECT_EQ(second.Accepted(), 1);
    EXPECT_EQ(first.Requests(1), 2);
    const std::vector<json> vFilters = first.Filters();
    ASSERT_FALSE(vFilters.empty());
    // The request names the one author by its public key and wants a single event, unlike the
    // discovery filter, which selects by tag value.
    EXPECT_EQ(Dump(vFilters[0]),
              R"({"authors":[")" + HexStr(target.pubkey) + R"("],"kinds":[38501],"limit":1})");
}

TEST_F(DiscoveryTest, ResolveTakesOnlyAUsableDescriptorOfTheAddressItself) {
    const OtherNode target(1), other(2);
    const std::string strGood = target.Descriptor("127.0.0.5:8434");
    struct Case {
        const char* name;
        std::vector<json> vFirstRelay;
        // True when the first relay's answer must be taken; the second relay must then not be
        // contacted at all.
        bool fFromFirst;
    };
    // Two cases differ only in who signed what. In the first, both event and descriptor are the
    // other node's. In the second, the event carries the right key but the descriptor inside was
    // signed by the other node, so checking the event's author alone would not be enough.
    const std::vector<Case> cases = {
        {"nothing stored", {}, false},
        {"meeting node empty", {target.DescriptorEvent("")}, false},
        {"key not hex",
         {target.Event(ORV_NOSTR_KIND_DESCRIPTOR, target.Descriptor(kMeetingNode, std::string(64, 'g')))},
         false},
        {"another node's descriptor", {other.DescriptorEvent(kMeetingNode)}, false},
        {"another node's descriptor under the address's key",
         {target.Event(ORV_NOSTR_KIND_DESCRIPTOR, other.Descriptor(kMeetingNode))},
         false},
        {"not a descriptor", {target.Event(ORV_NOSTR_KIND_DESCRIPTOR, "hello")}, false},
        {"1025 characters", {target.Event(ORV_NOSTR_KIND_DESCRIPTOR, PaddedTo(strGood, 1025))}, false},
        {"1024 characters", {target.Event(ORV_NOSTR_KIND_DESCRIPTOR, PaddedTo(strGood, 1024))}, true},
        {"a usable one after an unusable one",
         {other.DescriptorEvent(kMeetingNode), target.Event(ORV_NOSTR_KIND_DESCRIPTOR, strGood)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRelay first(Answer(ORV_NOSTR_SUB_RESOLVE, c.vFirstRelay));
        ScriptedRelay second(Answer(ORV_NOSTR_SUB_RESOLVE, {target.DescriptorEvent(kMeetingNode)}));
        UseRelays({first.Url(), second.Url()});
        std::string strMeetingNode;
        OrvKey32 encKey{};
        ASSERT_TRUE(OrvResolve(target.Address(), strMeetingNode, encKey));
        EXPECT_EQ(strMeetingNode, c.fFromFirst ? "127.0.0.5:8434" : kMeetingNode);
        EXPECT_EQ(encKey, target.encKey);
        // Walking the relays stops at the first usable descriptor and goes on after an unusable
        // one.
        EXPECT_EQ(second.Accepted(), c.fFromFirst ? 0 : 1);
        // This case's servers end with the loop body, and the next case's may be given the same
        // ports. A kept connection would then be taken for one to the new server.
        ForgetConnections();
    }
}

TEST_F(DiscoveryTest, ResolveManyAsksTheNextRelayOnlyForWhatIsStillUnresolved) {
    const OtherNode a(1), b(2), c(3);
    // Two of the three addresses are settled here. The pending meeting node of the third leaves it
    // open for the next relay.
    ScriptedRelay first(Answer(ORV_NOSTR_SUB_RESOLVE_MANY,
                               {a.DescriptorEvent("127.0.0.1:1001"), b.DescriptorEvent("127.0.0.1:1002"),
                                c.DescriptorEvent(ORV_MEETING_NODE_PENDING)}));
    // Also sends a descriptor for the first node, which it was not asked about; that one must not
    // replace the answer already held.
    ScriptedRelay second(Answer(ORV_NOSTR_SUB_RESOLVE_MANY,
                                {a.DescriptorEvent("127.0.0.1:2001"), c.DescriptorEvent("127.0.0.1:2003")}));
    ScriptedRelay third;
    UseRelays({first.Url(), second.Url(), third.Url()});

    std::map<std::string, OrvResolution> mapResult;
    ASSERT_TRUE(OrvResolveMany({c.Address(), a.Address(), "not-an-address.orv", b.Address()}, mapResult));
    // The text that is no address is dropped without failing the call, so three of the four names
    // have a result.
    ASSERT_EQ(mapResult.size(), 3u);
    EXPECT_EQ(mapResult[a.Address()].strMeetingNode, "127.0.0.1:1001");  // a later relay changes nothing
    EXPECT_EQ(mapResult[a.Address()].encKey, a.encKey);
    EXPECT_EQ(mapResult[b.Address()].strMeetingNode, "127.0.0.1:1002");
    EXPECT_EQ(mapResult[c.Address()].strMeetingNode, "127.0.0.1:2003");
    EXPECT_EQ(mapResult[c.Address()].encKey, c.encKey);

    std::vector<std::string> vAll = {HexStr(a.pubkey), HexStr(b.pubkey), HexStr(c.pubkey)};
    // The addresses were passed in another order, but the request carries the public keys sorted,
    // and comparing JSON arrays depends on the order.
    std::sort(vAll.begin(), vAll.end());
    ASSERT_EQ(first.Filters().size(), 1u);
    // The limit follows the number of authors asked about: 3 here and 1 in the narrowed request to
    // the second relay.
    EXPECT_EQ(first.Filters()[0], json({{"authors", vAll}, {"kinds", {38501}}, {"limit", 3}}));
    ASSERT_EQ(second.Filters().size(), 1u);
    EXPECT_EQ(Dump(second.Filters()[0]),
              R"({"authors":[")" + HexStr(c.pubkey) + R"("],"kinds":[38501],"limit":1})");
    EXPECT_EQ(third.Accepted(), 0);  // nothing left to ask

    std::map<std::string, OrvResolution> mapNone;
    // Without a single usable address there is nothing to resolve, so the call fails and leaves
    // the map empty.
    EXPECT_FALSE(OrvResolveMany({}, mapNone));
    EXPECT_FALSE(OrvResolveMany({"not-an-address.orv"}, mapNone));
    EXPECT_TRUE(mapNone.empty());
}

// ---- Keeping and tearing down connections ----

TEST_F(DiscoveryTest, AFailedRequestSendTearsTheConnectionDownAndTheNextOperationConnectsAfresh) {
    const OtherNode target(1);
    // The script refers to the target node by reference, which works because the node is declared
    // before the relay and so outlives it.
    ScriptedRelay relay([&](int nConnection, const std::string& strSub, const json&) {
        Reply reply;
        if (nConnection == 1) {
            reply.hangUp = HangUp::Reset;  // after the end of the first request's stored events
        } else if (strSub == ORV_NOSTR_SUB_RESOLVE_MANY) {
            reply.vEvents = {target.DescriptorEvent(kMeetingNode)};
        }
        return reply;
    });
    UseRelays({relay.Url()});
    std::string strMeetingNode;
    OrvKey32 encKey{};
    EXPECT_FALSE(OrvResolve(target.Address(), strMeetingNode, encKey));  // ended cleanly: kept
    // The relay's side has to be finished before the next request is written; otherwise that write
    // could still succeed and the test would take another path.
    ASSERT_TRUE(relay.WaitForFinished(1));

    std::map<std::string, OrvResolution> mapResult;
    // The operation that meets the broken connection fails and does not retry by itself: there is
    // still one accepted connection after it. Its teardown is what lets the next call connect
    // afresh.
    EXPECT_FALSE(OrvResolveMany({target.Address()}, mapResult));  // its request cannot be written
    EXPECT_EQ(relay.Requests(1), 1);
    EXPECT_EQ(relay.Accepted(), 1);
    EXPECT_TRUE(OrvResolveMany({target.Address()}, mapResult));
    EXPECT_EQ(relay.Accepted(), 2);
    EXPECT_EQ(mapResult[target.Address()].strMeetingNode, kMeetingNode);
}

TEST_F(DiscoveryTest, AConnectionTheRelayHungUpOnIsNotReused) {
    const OtherNode target(1);
    struct Case {
        const char* name;
        std::function<bool()> operation;
    };
    // Each operation returns true only when it found something. SeedFromRelay is already true for
    // a relay that was merely reached, so its entry also looks at the table of peers. It reads the
    // URL when it is called, after UseRelays has set it for the case.
    const std::vector<Case> cases = {
        {"OrvResolve",
         [&] {
             std::string strMeetingNode;
             OrvKey32 encKey{};
             return OrvResolve(target.Address(), strMeetingNode, encKey);
         }},
        {"OrvResolveMany",
         [&] {
             std::map<std::string, OrvResolution> mapResult;
             return OrvResolveMany({target.Address()}, mapResult);
         }},
        {"SeedFromRelay", [&] { return SeedFromRelay(vNostrRelays.at(0)) && !DiscoveredPeers().empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Peers left in the table from earlier would make the SeedFromRelay entry true on its
        // first call.
        ResetDiscoveryTables();
        // The first connection reads one request and closes without a word; later ones answer.
        ScriptedRelay relay([&](int nConnection, const std::string&, const json&) {
            Reply reply;
            // Here the client meets the end while reading an answer that never came; in the test
            // above it meets it when writing a request.
            if (nConnection == 1) {
                reply.fEndOfStored = false;
                reply.hangUp = HangUp::Close;
            } else {
                reply.vEvents = {target.DescriptorEvent(kMeetingNode)};
            }
            return reply;
        });
        UseRelays({relay.Url()});
        EXPECT_FALSE(c.operation());
        EXPECT_TRUE(c.operation());
        // One connection for each call: the failed call did not reconnect within itself, and the
        // second call did not try the old connection.
        EXPECT_EQ(relay.Accepted(), 2);
        ForgetConnections();
    }
}

TEST_F(DiscoveryTest, SeedFromRelayIsFalseOnlyWhenTheRelayCannotBeReached) {
    const std::string strDead = Used(DeadRelayUrl());
    // A relay that answers with nothing still gives true, as the pass against a relay without a
    // script shows; false is left for a connection that cannot be made.
    const std::string strLog = orvtest::CaptureLog([&] { EXPECT_FALSE(SeedFromRelay(strDead)); });
    EXPECT_EQ(strLog.find("Nostr: connected to"), std::string::npos) << strLog;
    EXPECT_FALSE(GetRelayConnection(strDead).fConnected);
}

TEST_F(DiscoveryTest, NothingIsAskedWhileStoppingOrWithoutAnIdentity) {
    const OtherNode target(1);
    ScriptedRelay relay;
    UseRelays({relay.Url()});
    const PoolAnnouncement announcement{"pool.orv", "Pool", "", 1.0, 0, 0, 0.0};
    // The same three operations are run under each of the two conditions, and each has to give up
    // before it opens a connection.
    auto runAll = [&] {
        std::string strMeetingNode;
        OrvKey32 encKey{};
        std::map<std::string, OrvResolution> mapResult;
        EXPECT_FALSE(OrvResolve(target.Address(), strMeetingNode, encKey));
        EXPECT_FALSE(OrvResolveMany({target.Address()}, mapResult));
        EXPECT_FALSE(OrvPublishPoolAnnouncement(announcement));
    };

    fStopRequested = true;
    runAll();
    fStopRequested = false;
    EXPECT_EQ(relay.Accepted(), 0);

    // A signing key file that holds no key: the identity cannot be made ready.
    ResetOrvIdentity();
    // The identity made in SetUp was dropped just before, so the next attempt has to work with
    // this file. It must fail there and not put a new key in place of the unreadable one.
    ASSERT_TRUE(orvtest::WriteFile(dir.file(ORV_SIGNING_KEY_FILE), "not a key\n"));
    runAll();
    EXPECT_FALSE(SeedFromRelay(relay.Url()));
    EXPECT_EQ(OwnDescriptorText(), "");
    EXPECT_EQ(relay.Accepted(), 0);
}

// ---- Pool announcements ----

TEST(PoolAnnouncementContent, IsCompactJsonWithTheDashboardOnlyWhenSet) {
    // The keys come out in name order with no blanks, and numbers with a fraction are kept as
    // such.
    PoolAnnouncement announcement{"pool.orv", "Test Pool", "https://pool.example/", 1.5, 7, 3, 1234.5};
    EXPECT_EQ(PoolAnnouncementContent(announcement),
              R"({"blocks":3,"dashboard_url":"https://pool.example/","fee_pct":1.5,"hashrate":1234.5,)"
              R"("miners":7,"name":"Test Pool","orv":"pool.orv"})");
    // An empty dashboard address removes the key from the object altogether; it is not written as
    // an empty string.
    announcement.strDashboardUrl.clear();
    announcement.dFeePercent = 2.0;
    // JSON has no way to write a value that is not a number, so the hashrate is published as 0.0.
    // The fee stays 2.0 and does not turn into the integer 2.
    announcement.dHashrate = std::nan("");
    EXPECT_EQ(PoolAnnouncementContent(announcement),
              R"({"blocks":3,"fee_pct":2.0,"hashrate":0.0,"miners":7,"name":"Test Pool","orv":"pool.orv"})");
    // The byte 0xff never occurs in valid UTF-8, and nlohmann::json refuses to dump such text. The
    // caller gets an empty string for it, not an exception.
    announcement.strName = "bad \xff name";
    EXPECT_EQ(PoolAnnouncementContent(announcement), "");
}

TEST_F(DiscoveryTest, APoolAnnouncementNeedsAnAddressAndANameAndGoesToEveryReachableRelay) {
    std::vector<std::string> vSent;
    NostrTransport recorder;
    // Stands in for a connection: it keeps what would be sent and has nothing to receive, so an
    // empty list proves that a refused announcement wrote nothing.
    recorder.sendText = [&](const std::string& strText) {
        vSent.push_back(strText);
        return true;
    };
    recorder.receiveMessage = [](std::string&) { return false; };
    const PoolAnnouncement good{"pool.orv", "Test Pool", "", 1.5, 7, 3, 1234.5};
    PoolAnnouncement noAddress = good, noName = good;
    noAddress.strAddress.clear();
    noName.strName.clear();
    EXPECT_FALSE(PublishPoolAnnouncement(recorder, noAddress));
    EXPECT_FALSE(PublishPoolAnnouncement(recorder, noName));
    EXPECT_TRUE(vSent.empty());

    ScriptedRelay relay;  // listening first, so the dead port cannot be its
    const std::string strDead = DeadRelayUrl();
    UseRelays({strDead, relay.Url()});
    // The function that walks the relays refuses it too, before any connection is opened, as the
    // count of 0 below shows.
    EXPECT_FALSE(OrvPublishPoolAnnouncement(noName));
    EXPECT_EQ(relay.Accepted(), 0);
    // The dead relay comes first in the list, so success here means that an unreachable relay is
    // passed over and that reaching one is enough.
    EXPECT_TRUE(OrvPublishPoolAnnouncement(good));
    EXPECT_TRUE(OrvPublishPoolAnnouncement(good));
    EXPECT_EQ(relay.Accepted(), 1);  // kept after the first

    // Each of the two successful calls sent one event.
    ASSERT_TRUE(WaitUntilEvents(relay, 2));
    for (const json& event : relay.Events()) {
        EXPECT_TRUE(CheckReceivedEvent(event));
        EXPECT_EQ(event["pubkey"], HexStr(OwnPubkey()));
        EXPECT_EQ(event["kind"], ORV_NOSTR_KIND_POOL);
        // A pool event carries its value under two tags, d and t, while the descriptor and the
        // relay announcement carry d alone.
        EXPECT_EQ(Dump(event["tags"]), R"([["d","orv-pool-2"],["t","orv-pool-2"]])");
        EXPECT_EQ(event["content"], PoolAnnouncementContent(good));
    }
}

// ---- The development chain ----

TEST_F(DiscoveryTest, TheDevelopmentChainMarksEveryTagValueAndFilter) {
    SetRegisteredMeetingNode(kMeetingNode);
    strAnnounceRelay = "relay.example:8434";
    // Set after SetUp has saved the old value. The tag values depend on this flag when they are
    // built, so it must be set before the pass.
    fDevnet = true;
    EXPECT_EQ(NostrTagValue(ORV_NOSTR_D_DESCRIPTOR), "orv-descriptor-2-devnet");
    EXPECT_EQ(Dump(NostrTagsForKind(ORV_NOSTR_KIND_POOL)),
              R"([["d","orv-pool-2-devnet"],["t","orv-pool-2-devnet"]])");

    ScriptedRelay relay;
    UseRelays({relay.Url()});
    EXPECT_TRUE(SeedFromRelay(relay.Url()));
    EXPECT_TRUE(OrvPublishPoolAnnouncement({"pool.orv", "Test Pool", "", 1.5, 7, 3, 1234.5}));
    // The pass sends the descriptor and the relay announcement, and the pool announcement follows
    // on the kept connection. The three therefore arrive in that order and can be checked by index
    // below.
    ASSERT_TRUE(WaitUntilEvents(relay, 3));

    const std::vector<json> vEvents = relay.Events();
    EXPECT_EQ(Dump(vEvents[0]["tags"]), R"([["d","orv-descriptor-2-devnet"]])");
    EXPECT_EQ(Dump(vEvents[1]["tags"]), R"([["d","orv-relay-2-devnet"]])");
    EXPECT_EQ(Dump(vEvents[2]["tags"]), R"([["d","orv-pool-2-devnet"],["t","orv-pool-2-devnet"]])");
    const std::vector<json> vFilters = relay.Filters();
    ASSERT_EQ(vFilters.size(), 2u);
    EXPECT_EQ(Dump(vFilters[0]), R"({"#d":["orv-descriptor-2-devnet"],"kinds":[38501],"limit":200})");
    EXPECT_EQ(Dump(vFilters[1]), R"({"#d":["orv-relay-2-devnet"],"kinds":[38502],"limit":200})");

    fDevnet = false;
    // The suffix goes away as soon as the flag does, so nothing built under the development chain
    // is kept for later filters.
    EXPECT_EQ(Dump(NostrDiscoveryFilter()), R"({"#d":["orv-descriptor-2"],"kinds":[38501],"limit":200})");
}

TEST_F(DiscoveryTest, OwnDescriptorTextNeedsARegisteredMeetingNode) {
    // SetUp cleared the registered meeting node, and a descriptor without one is not built at all.
    EXPECT_EQ(OwnDescriptorText(), "");
    SetRegisteredMeetingNode(kMeetingNode);
    OrvDescriptor desc;
    ASSERT_TRUE(VerifyOrvDescriptor(TestContext(), OwnDescriptorText(), OwnPubkey(), desc));
    EXPECT_EQ(desc.strMeetingNode, kMeetingNode);
    // The creation time is taken from the mock clock at the moment of building.
    EXPECT_EQ(desc.nCreated, static_cast<uint64_t>(nNow));
}

}  // namespace
