// The node's Nostr client against a relay this project did not write (tests/tools/nostr-relay: a NIP-01
// relay of @nostr-relay/core with an sqlite store, run by node.js on 127.0.0.1) and against nostr-tools,
// an independent Nostr library: the node's own events are stored by that relay, read back through the
// node's request exchange and judged sound by both sides; events nostr-tools signs pass the node's check
// before and after the relay; over TLS, a certificate for another host is refused and the next relay of
// a list still serves. Every test runs over ws:// and over wss://. The relays start on first use and stop
// at the end of the suite; where node.js or the relay's packages are missing the tests skip.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "nostr/discovery.h"
#include "nostr/event.h"
#include "nostr/event_helpers.h"
#include "nostr/exchange.h"
#include "nostr/nostrrelay.h"
#include "overlay/descriptor.h"
#include "overlay/identity.h"
#include "overlay/meetingnode.h"
#include "runtime/hex.h"
#include "runtime/options.h"
#include "support/log_capture.h"
#include "support/nostr_relay_process.h"
#include "support/test_support.h"
#include "support/ws_test_server.h"

using nlohmann::json;
using orvtest::LogCapture;
using orvtest::NostrRelayProcess;
using orvtest::TestCertificateFiles;

namespace {

// The meeting node the published descriptors name.
constexpr const char* kMeetingNode = "127.0.0.1:8434";

// Text no relay or library may bend: non-ASCII of two, three and four bytes, the line and paragraph
// separators and a byte order mark, quotation marks, backslashes and a slash, and every control
// character (NUL included) and DEL.
std::string HostileText() {
    std::string str = "Zürich ☃ 𝄞 \xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf \"quoted\" \\back\\slash\\ /slash/ ";
    for (int c = 0; c < 0x20; ++c) str.push_back(static_cast<char>(c));
    str.push_back('\x7f');
    return str + " \\u0041 \\\" end";
}

enum class Transport { Ws, Wss };

const char* TransportText(Transport transport) {
    return transport == Transport::Ws ? "ws" : "wss";
}

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
    return TransportText(info.param);
}

// For the names ctest lists and for failure messages.
[[maybe_unused]] void PrintTo(Transport transport, std::ostream* os) {
    *os << TransportText(transport);
}

// Which relay process: plain, TLS with a certificate for 127.0.0.1, or TLS with a certificate that names
// other hosts only.
enum class RelayKind { Plain, Tls, TlsOtherHost };

// The relay processes and certificates of the suite, made on first use (so a test run alone starts only
// what it needs) and stopped by TearDownTestSuite.
struct SuiteRelays {
    orvtest::TempDir dir;
    bool fCertificatesMade = false;
    TestCertificateFiles tls;        // IP 127.0.0.1
    TestCertificateFiles otherHost;  // DNS relay.example and localhost, no address
    std::string strTrustedCas;       // both authorities in one file
    std::map<RelayKind, std::unique_ptr<NostrRelayProcess>> mapRelays;
};

std::unique_ptr<SuiteRelays> pSuite;

class RealNostrRelayTest : public orvtest::NostrIdentityTest {
public:
    static void TearDownTestSuite() {
        if (!pSuite) return;
        for (auto& [kind, pRelay] : pSuite->mapRelays) {
            if (!pRelay->Running()) continue;
            const std::string strLog = pRelay->Log();
            const int nExit = pRelay->Stop();
            if (nExit != 0)
                ADD_FAILURE() << "relay did not stop cleanly on SIGTERM: " << nExit << "\n" << strLog;
        }
        pSuite.reset();
    }

protected:
    void SetUp() override {
        // First, so that TearDown finds the data directory it restores even after a skip.
        NostrIdentityTest::SetUp();
        const std::string strMissing = orvtest::NostrRelayToolsMissing();
        if (!strMissing.empty()) GTEST_SKIP() << "no real Nostr relay here: " << strMissing;
        if (!pSuite) pSuite = std::make_unique<SuiteRelays>();
        ASSERT_TRUE(MakeCertificates());
        SetRelayExtraTrustAnchorFile(pSuite->strTrustedCas);
    }

    void TearDown() override {
        SetRelayExtraTrustAnchorFile("");
        NostrIdentityTest::TearDown();
    }

    static bool MakeCertificates() {
        if (pSuite->fCertificatesMade) return true;
        const std::string& strDir = pSuite->dir.path();
        if (!orvtest::MakeTestCertificate(strDir, "relay", {}, {"127.0.0.1"}, pSuite->tls) ||
            !orvtest::MakeTestCertificate(strDir, "other-host", {"relay.example", "localhost"}, {},
                                          pSuite->otherHost))
            return false;
        pSuite->strTrustedCas = pSuite->dir.file("trusted-cas.pem");
        pSuite->fCertificatesMade =
            orvtest::WriteFile(pSuite->strTrustedCas, orvtest::ReadFile(pSuite->tls.strCaFile) +
                                                          orvtest::ReadFile(pSuite->otherHost.strCaFile));
        return pSuite->fCertificatesMade;
    }

    // The URL of a running relay of that kind, started if need be; "" (with a failure) when it cannot be.
    static std::string RelayUrl(RelayKind kind) {
        std::unique_ptr<NostrRelayProcess>& pRelay = pSuite->mapRelays[kind];
        if (pRelay && pRelay->Running()) return pRelay->Url();
        pRelay = std::make_unique<NostrRelayProcess>();
        NostrRelayProcess::Options options;
        options.strDataDir = pSuite->dir.file("store-" + std::to_string(static_cast<int>(kind)));
        std::error_code ec;
        if (!std::filesystem::create_directories(options.strDataDir, ec)) {
            ADD_FAILURE() << "cannot make " << options.strDataDir << ": " << ec.message();
            return "";
        }
        if (kind != RelayKind::Plain) {
            const TestCertificateFiles& files = kind == RelayKind::Tls ? pSuite->tls : pSuite->otherHost;
            options.strCertFile = files.strCertFile;
            options.strKeyFile = files.strKeyFile;
        }
        if (!pRelay->Start(options)) {
            ADD_FAILURE() << "the relay did not start\n" << pRelay->Log();
            return "";
        }
        return pRelay->Url();
    }

    static std::string RelayUrl(Transport transport) {
        return RelayUrl(transport == Transport::Ws ? RelayKind::Plain : RelayKind::Tls);
    }

    static OrvKey32 OwnPubkey() {
        EXPECT_TRUE(EnsureOrvIdentity());
        LOCK(csOrvIdentity);
        return orvIdentity.pubkey;
    }
};

class RealNostrRelay : public RealNostrRelayTest, public ::testing::WithParamInterface<Transport> {};

// Reads messages up to the relay's answer to an EVENT: ["OK",id,accepted,message]. Null when the
// connection fails or twenty messages pass without one.
json ReadOkAnswer(RelayConnection& conn) {
    for (int i = 0; i < 20; ++i) {
        std::string strMessage;
        if (!WsReceiveMessage(conn, strMessage)) return nullptr;
        json message = json::parse(strMessage, nullptr, false);
        if (message.is_array() && message.size() >= 3 && message[0] == "OK") return message;
    }
    return nullptr;
}

// Publishes an event that is already signed, on a connection held by the caller, and expects the relay
// to store it.
void SendAndExpectStored(RelayConnection& conn, const json& event) {
    ASSERT_TRUE(WsSendText(conn, NostrEventMessage(event)));
    const json ok = ReadOkAnswer(conn);
    ASSERT_TRUE(ok.is_array()) << "no OK for " << event.dump();
    EXPECT_EQ(ok[1], event["id"]);
    EXPECT_EQ(ok[2], true) << ok.dump();
}

// The events a relay hands the node's request exchange for filter, on the relay's kept connection.
std::vector<json> RequestFromRelay(const std::string& strUrl, const json& filter) {
    std::vector<json> vEvents;
    RelayConnection& conn = GetRelayConnection(strUrl);
    RelayConnectionLock lock(conn);
    if (!EnsureRelayConnected(conn, strUrl)) {
        ADD_FAILURE() << "cannot connect to " << strUrl;
        return vEvents;
    }
    NostrTransport transport = MakeRelayTransport(conn);
    const NostrExchangeEnd end = RunRequestExchange(transport, "orv-test", filter, [&](const json& event) {
        vEvents.push_back(event);
        return true;
    });
    EXPECT_EQ(end, NostrExchangeEnd::EndOfStored) << NostrExchangeEndText(end);
    lock.SetKeep(end == NostrExchangeEnd::EndOfStored);
    return vEvents;
}

// Copies of event, each changed in one signed member (or its signature) and so no longer sound.
std::vector<std::pair<std::string, json>> TamperedCopies(const json& event) {
    auto changed = [&](const char* pszKey, const json& value) {
        json copy = event;
        copy[pszKey] = value;
        return copy;
    };
    std::string strSig = event["sig"];
    strSig[10] = strSig[10] == '0' ? '1' : '0';
    std::string strId = event["id"];
    strId[0] = strId[0] == 'a' ? 'b' : 'a';
    std::string strContent = event["content"];
    strContent.back() ^= 0x01;
    json tags = event["tags"];
    tags.push_back(json::array({"t", "added"}));
    const OrvKey32 otherKey = [] {
        CSecpContext ctx = MakeOrvSigningContext();
        COrvKeyPair keypair;
        OrvKey32 pubkey{};
        if (keypair.Set(ctx.get(), orvtest::SmallSecret(77))) keypair.XOnlyPublicKey(ctx.get(), pubkey);
        return pubkey;
    }();
    return {
        {"content", changed("content", strContent)},
        {"created_at", changed("created_at", event["created_at"].get<int64_t>() + 1)},
        {"kind", changed("kind", event["kind"].get<int>() + 1)},
        {"tags", changed("tags", tags)},
        {"pubkey", changed("pubkey", HexStr(otherKey))},
        {"sig", changed("sig", strSig)},
        {"id", changed("id", strId)},
    };
}

TEST_P(RealNostrRelay, NodePublishesItsDescriptorAndReadsItBack) {
    const std::string strUrl = RelayUrl(GetParam());
    ASSERT_FALSE(strUrl.empty());
    const OrvKey32 pubkey = OwnPubkey();

    // Published as the node publishes: through the relay's registry record, kept open afterwards.
    RelayConnection& conn = GetRelayConnection(strUrl);
    std::string strPublishedId;
    {
        RelayConnectionLock lock(conn);
        ASSERT_TRUE(EnsureRelayConnected(conn, strUrl));
        EXPECT_EQ(conn.fTls, GetParam() == Transport::Wss);
        NostrTransport transport = MakeRelayTransport(conn);
        SetRegisteredMeetingNode(kMeetingNode);
        PublishDescriptor(transport);
        SetRegisteredMeetingNode("");
        // The relay checks id and signature itself before it stores anything.
        const json ok = ReadOkAnswer(conn);
        ASSERT_TRUE(ok.is_array());
        ASSERT_EQ(ok[2], true) << ok.dump();
        strPublishedId = ok[1];
        lock.SetKeep(true);
    }

    // Read back over the same connection with the node's own filter for one author.
    const std::vector<json> vEvents = RequestFromRelay(strUrl, NostrResolveFilter(pubkey));
    ASSERT_EQ(vEvents.size(), 1u);
    const json& event = vEvents[0];
    EXPECT_TRUE(CheckReceivedEvent(event));
    EXPECT_EQ(event["id"], strPublishedId);
    EXPECT_EQ(event["pubkey"], HexStr(pubkey));
    EXPECT_EQ(event["kind"], ORV_NOSTR_KIND_DESCRIPTOR);
    EXPECT_EQ(event["tags"], NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR));
    OrvDescriptor decoded;
    {
        CSecpContext ctx = MakeOrvSigningContext();
        ASSERT_TRUE(VerifyOrvDescriptor(ctx.get(), event["content"].get<std::string>(), pubkey, decoded));
    }
    EXPECT_EQ(decoded.strMeetingNode, kMeetingNode);

    // nostr-tools agrees with the node on the event and on every tampered copy of it.
    std::vector<json> vToVerify = {event};
    for (const auto& [strWhat, tampered] : TamperedCopies(event)) {
        SCOPED_TRACE(strWhat);
        EXPECT_FALSE(CheckReceivedEvent(tampered));
        vToVerify.push_back(tampered);
    }
    const std::vector<std::string> vVerdicts = orvtest::VerifyEventsWithNostrTools(vToVerify);
    ASSERT_EQ(vVerdicts.size(), vToVerify.size());
    EXPECT_EQ(vVerdicts[0], "valid");
    for (size_t i = 1; i < vVerdicts.size(); ++i) EXPECT_EQ(vVerdicts[i], "invalid") << vToVerify[i].dump();
}

TEST_P(RealNostrRelay, EventsOfNostrToolsPassTheNodesCheckBeforeAndAfterTheRelay) {
    const std::string strUrl = RelayUrl(GetParam());
    ASSERT_FALSE(strUrl.empty());
    // One author per event, so the replaceable kinds never replace each other; authors unique to this
    // transport, so the relay holds nothing of theirs from another test.
    const unsigned char nKeyBase = GetParam() == Transport::Ws ? 100 : 110;
    const std::string strHostile = HostileText();
    std::vector<orvtest::NostrToolsEventTemplate> vTemplates = {
        {"", ORV_NOSTR_KIND_DESCRIPTOR, NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR),
         R"({"meeting_node":")" + strHostile + "\"}", -1},
        {"", ORV_NOSTR_KIND_RELAY, NostrTagsForKind(ORV_NOSTR_KIND_RELAY), "relay.example:8434 " + strHostile,
         -1},
        {"", ORV_NOSTR_KIND_POOL, NostrTagsForKind(ORV_NOSTR_KIND_POOL),
         json({{"name", strHostile}, {"fee", 1.5}}).dump(), -1},
    };
    json authors = json::array();
    for (size_t i = 0; i < vTemplates.size(); ++i) {
        const OrvKey32 secret = orvtest::SmallSecret(static_cast<unsigned char>(nKeyBase + i));
        vTemplates[i].strSecretHex = HexStr(secret);
    }
    const std::vector<json> vMade = orvtest::MakeEventsWithNostrTools(vTemplates);
    ASSERT_EQ(vMade.size(), vTemplates.size());

    std::map<std::string, json> mapById;
    for (size_t i = 0; i < vMade.size(); ++i) {
        SCOPED_TRACE(vMade[i]["kind"].dump());
        EXPECT_EQ(vMade[i]["content"], vTemplates[i].strContent);
        // The node computes the same id from the same members and accepts nostr-tools' signature.
        EXPECT_TRUE(CheckReceivedEvent(vMade[i])) << vMade[i].dump();
        authors.push_back(vMade[i]["pubkey"]);
        mapById[vMade[i]["id"]] = vMade[i];
    }

    {
        RelayConnection& conn = GetRelayConnection(strUrl);
        RelayConnectionLock lock(conn);
        ASSERT_TRUE(EnsureRelayConnected(conn, strUrl));
        for (const json& event : vMade) SendAndExpectStored(conn, event);
        lock.SetKeep(true);
    }

    const json filter = {{"authors", authors},
                         {"kinds", {ORV_NOSTR_KIND_DESCRIPTOR, ORV_NOSTR_KIND_RELAY, ORV_NOSTR_KIND_POOL}},
                         {"limit", 10}};
    // The exchange hands over only events that pass CheckReceivedEvent.
    const std::vector<json> vBack = RequestFromRelay(strUrl, filter);
    ASSERT_EQ(vBack.size(), vMade.size());
    std::set<std::string> setSeen;
    for (const json& event : vBack) {
        const std::string strId = event["id"];
        ASSERT_TRUE(mapById.count(strId)) << event.dump();
        SCOPED_TRACE(event["kind"].dump());
        EXPECT_TRUE(setSeen.insert(strId).second);
        EXPECT_EQ(event, mapById[strId]);
        EXPECT_EQ(event["content"].get<std::string>(), mapById[strId]["content"].get<std::string>());
    }
    const std::vector<std::string> vVerdicts = orvtest::VerifyEventsWithNostrTools(vBack);
    EXPECT_EQ(vVerdicts, std::vector<std::string>(vBack.size(), "valid"));
}

TEST_P(RealNostrRelay, CertificateForAnotherHostIsRefusedAndTheNextRelayServes) {
    const std::string strOtherHost = RelayUrl(RelayKind::TlsOtherHost);
    const std::string strGood = RelayUrl(GetParam());
    ASSERT_FALSE(strOtherHost.empty());
    ASSERT_FALSE(strGood.empty());
    const std::string strOwnAddress = OwnOrvAddress();
    ASSERT_FALSE(strOwnAddress.empty());

    // The node's own discovery operations walk the list: the relay whose certificate names another host
    // is refused, the next one serves.
    const std::vector<std::string> vSavedRelays = vNostrRelays;
    vNostrRelays = {strOtherHost, strGood};
    SetRegisteredMeetingNode(kMeetingNode);
    LogCapture log;
    EXPECT_FALSE(SeedFromRelay(strOtherHost));
    EXPECT_TRUE(SeedFromRelay(strGood));  // publishes the descriptor there
    std::string strMeetingNode;
    OrvKey32 encKey{};
    const bool fResolved = OrvResolve(strOwnAddress, strMeetingNode, encKey);
    const std::string strLog = log.Text();
    SetRegisteredMeetingNode("");
    vNostrRelays = vSavedRelays;

    EXPECT_TRUE(fResolved) << strLog;
    EXPECT_EQ(strMeetingNode, kMeetingNode);
    {
        LOCK(csOrvIdentity);
        EXPECT_EQ(encKey, orvIdentity.encPubkey);
    }
    const std::string strRefused = "ERROR: Nostr: TLS handshake with 127.0.0.1 failed\n";
    const size_t nFirst = strLog.find(strRefused);
    EXPECT_NE(nFirst, std::string::npos) << strLog;
    // Once by the discovery pass and once by the resolve, which then went on to the next relay.
    EXPECT_NE(strLog.find(strRefused, nFirst + 1), std::string::npos) << strLog;
    RelayConnection& conn = GetRelayConnection(strOtherHost);
    {
        RelayConnectionLock lock(conn);
        EXPECT_FALSE(conn.fConnected);
        EXPECT_EQ(conn.hSocket, -1);
        EXPECT_FALSE(conn.pSsl);
    }
    // The refused handshake ended that connection only; the relay itself is still there.
    EXPECT_TRUE(pSuite->mapRelays[RelayKind::TlsOtherHost]->Running());
}

INSTANTIATE_TEST_SUITE_P(OverWsAndWss, RealNostrRelay, ::testing::Values(Transport::Ws, Transport::Wss),
                         TransportName);

// Restores an environment variable when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* pszName, const std::string& strValue) : strName_(pszName) {
        if (const char* pszOld = getenv(pszName)) old_ = pszOld;
        setenv(pszName, strValue.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(strName_.c_str(), old_->c_str(), 1);
        else
            unsetenv(strName_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string strName_;
    std::optional<std::string> old_;
};

// Where the node's trust in a relay's authority comes from: the extra anchor file tests set in-process,
// or SSL_CERT_FILE, which the TLS library's default trust store set-up reads (and which is how a node
// process started by a test trusts a test relay). With neither, the relay's certificate does not verify.
TEST_F(RealNostrRelayTest, TrustInTheRelaysAuthority) {
    const std::string strUrl = RelayUrl(RelayKind::Tls);
    ASSERT_FALSE(strUrl.empty());
    struct Case {
        const char* name;
        bool fExtraAnchor;
        bool fCertFileEnv;
        bool fConnects;
    };
    const std::vector<Case> cases = {
        {"extra trust anchor file", true, false, true},
        {"SSL_CERT_FILE", false, true, true},
        {"neither", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetRelayExtraTrustAnchorFile(c.fExtraAnchor ? pSuite->tls.strCaFile : "");
        std::optional<ScopedEnv> certFile;
        if (c.fCertFileEnv) certFile.emplace("SSL_CERT_FILE", pSuite->tls.strCaFile);
        RelayConnection& conn = GetRelayConnection(strUrl);
        LogCapture log;
        {
            RelayConnectionLock lock(conn);  // torn down on release: every case connects afresh
            EXPECT_EQ(EnsureRelayConnected(conn, strUrl), c.fConnects);
        }
        const std::string strLog = log.Text();
        EXPECT_EQ(strLog, c.fConnects ? "" : "ERROR: Nostr: TLS handshake with 127.0.0.1 failed\n");
    }
}

}  // namespace
