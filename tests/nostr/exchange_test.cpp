// The request exchange and publishing over a scripted transport: what ends an exchange (end of stored
// events, a failed receive or send, the handler, the message bound, shutdown), what is skipped
// (notices, short or foreign messages, malformed and hostile texts, unsound events), and the texts sent.
#include "nostr/exchange.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "nostr/event_helpers.h"
#include "runtime/options.h"

using nlohmann::json;

namespace {

// Signing time of each event built here. The publishing test also sets the mock clock to it, so
// created_at can be compared for equality.
constexpr int64_t kTime = 1700000000;

// Plays back a script of receive results (nullopt: the receive fails) and records what is sent. After
// the script, every receive fails, so no exchange can wait forever on it.
class ScriptedRelay {
public:
    // Both lambdas capture this, so they stay bound to the object they were built in. A copy would
    // go on using the script and counters of the first object; build a ScriptedRelay in place and
    // use it there.
    explicit ScriptedRelay(std::vector<std::optional<std::string>> vScript, bool fSendOk = true)
        : vScript_(std::move(vScript)), fSendOk_(fSendOk) {
        transport.sendText = [this](const std::string& str) {
            // Recorded before the result is returned, so a refused send still shows up in vSent.
            // PublishFailures counts on that.
            vSent.push_back(str);
            return fSendOk_;
        };
        transport.receiveMessage = [this](std::string& str) {
            // Counts calls, the failing ones included: an event followed by nullopt gives 2, and
            // an empty script gives 1 after the first call.
            ++nReceives;
            // The bounds test must come first, or the script would be indexed past its end. A
            // nullopt entry and a finished script look alike to the caller: false, with str left
            // as it was.
            if (nNext_ >= vScript_.size() || !vScript_[nNext_]) {
                // Steps over the nullopt, so a caller that wrongly read on would get the next
                // entry. The receive failure case has an EOSE waiting there, which would change
                // both the end and the count.
                ++nNext_;
                return false;
            }
            str = *vScript_[nNext_++];
            return true;
        };
    }

    NostrTransport transport;
    std::vector<std::string> vSent;
    size_t nReceives = 0;

private:
    std::vector<std::optional<std::string>> vScript_;
    size_t nNext_ = 0;
    bool fSendOk_;
};

// Builds a descriptor event signed with the small secret for nKey. Changing a signed member
// afterwards breaks the event, which the tampered case uses.
json Event(unsigned char nKey, const std::string& strContent) {
    return orvtest::SignEventWith(orvtest::SmallSecret(nKey), kTime, ORV_NOSTR_KIND_DESCRIPTOR,
                                  NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR), strContent);
}

// Wraps an event as a relay delivers it, with the subscription id in the middle. dump() throws on
// invalid UTF-8, so the text with the byte 0xff in the table is written out by hand.
std::string EventMessage(const std::string& strSub, const json& event) {
    return json::array({"EVENT", strSub, event}).dump();
}

// The table test subscribes as orv-disc, so this EOSE names another subscription there and has to
// end the exchange all the same.
const char* kEose = R"(["EOSE","orv-resolve"])";

// Each case plays one script and checks the end, the contents handed over, the number of receives
// and the request sent. The receive count shows where reading stopped: 2 in the first case means
// that the event behind the EOSE was left unread.
TEST(NostrExchange, ScriptsEndAsExpected) {
    const json a = Event(1, "a");
    const json b = Event(2, "b");
    json tampered = Event(3, "c");
    // Changed after signing, so id and signature no longer fit the content and the event has to be
    // skipped.
    tampered["content"] = "changed";
    json withExtra = Event(4, "d");
    // An eighth member beside the seven of a Nostr event. The signature does not cover it, so the
    // event stays sound, but the handler must not see it.
    withExtra["extra"] = json::object({{"nested", json::array({1, 2})}});
    // Nesting outside the signed members: 20 levels more are read, 40 make the whole message unread
    // (every level the parser opens costs memory, so deep texts are turned away before parsing).
    auto nestedIn = [](json event, int nLevels) {
        // The empty array is a level of its own, so nLevels rounds give nLevels + 1 arrays: 21 for
        // moderate and 41 for deep. The event object and the message array come on top.
        json deep = json::array();
        for (int i = 0; i < nLevels; ++i) deep = json::array({deep});
        event["extra"] = deep;
        return event;
    };
    const json moderate = nestedIn(Event(5, "moderate"), 20);
    const json deep = nestedIn(Event(6, "deep"), 40);
    // The content holds a backslash and a quote between the brackets, both escaped in the JSON
    // text. A depth count that took that quote for the end of the string would go on to count 101
    // opening braces and drop a sound event.
    const json brackets = Event(7, std::string(100, '[') + "\\\"{" + std::string(100, '{'));

    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> script;
        NostrExchangeEnd end;
        std::vector<std::string> contents;  // of the events handed over, in order
        // Calls of receiveMessage, including the one that fails or brings the EOSE.
        size_t nReceives;
    };
    // Where texts are to be skipped, kEose stands last and the count equals the length of the
    // script: all 11 texts of the malformed case are read, none ends the exchange early and none
    // reaches the handler.
    const std::vector<Case> cases = {
        {"EOSE ends, later messages unread",
         {EventMessage("orv-resolve", a), kEose, EventMessage("orv-resolve", b)},
         NostrExchangeEnd::EndOfStored,
         {"a"},
         2},
        {"NOTICE and other messages do not end it",
         {R"(["NOTICE","slow down"])", R"(["OK","abc",true,""])", R"(["CLOSED","orv-resolve","gone"])",
          EventMessage("orv-resolve", a), kEose},
         NostrExchangeEnd::EndOfStored,
         {"a"},
         5},
        {"EOSE of another subscription ends it too",
         {R"(["EOSE","other"])"},
         NostrExchangeEnd::EndOfStored,
         {},
         1},
        {"EVENT with two elements is ignored",
         {json::array({"EVENT", a}).dump(), R"(["EVENT"])", kEose},
         NostrExchangeEnd::EndOfStored,
         {},
         3},
        {"events of other subscriptions and longer EVENT messages are taken",
         {EventMessage("orv-disc", a), json::array({"EVENT", "x", b, "more"}).dump(), kEose},
         NostrExchangeEnd::EndOfStored,
         {"a", "b"},
         3},
        {"malformed and odd texts are skipped",
         {"", "not json", R"(["EVENT","orv-resolve",)", "[]", "{}", "17", R"([1,"EOSE"])", R"([["EOSE"]])",
          R"(["eose"])", "[\"EVENT\",\"s\",\"\xff\"]", kEose},
         NostrExchangeEnd::EndOfStored,
         {},
         11},
        {"unsound events are skipped",
         {EventMessage("s", tampered), R"(["EVENT","s","event"])", R"(["EVENT","s",[1,2]])",
          R"(["EVENT","s",{"id":1,"pubkey":[],"sig":{}}])", R"(["EVENT","s",null])", EventMessage("s", b),
          kEose},
         NostrExchangeEnd::EndOfStored,
         {"b"},
         7},
        {"hostile nesting is skipped",
         {std::string(1000000, '['), std::string(200000, '[') + std::string(200000, ']'),
          "[\"EVENT\",\"s\"," + std::string(100000, '{') + "]",
          "[\"EVENT\",\"s\",\"" + std::string(100000, '[') + "\"]", EventMessage("s", a), kEose},
         NostrExchangeEnd::EndOfStored,
         {"a"},
         6},
        {"nesting is bounded, brackets inside strings do not count",
         {EventMessage("s", moderate), EventMessage("s", deep), EventMessage("s", brackets), kEose},
         NostrExchangeEnd::EndOfStored,
         {"moderate", brackets["content"].get<std::string>()},
         4},
        {"members outside the signature are dropped, the event taken",
         {EventMessage("s", withExtra), kEose},
         NostrExchangeEnd::EndOfStored,
         {"d"},
         2},
        {"a receive failure ends it",
         {EventMessage("s", a), std::nullopt, kEose},
         NostrExchangeEnd::ReceiveFailed,
         {"a"},
         2},
        {"silence ends it", {}, NostrExchangeEnd::ReceiveFailed, {}, 1},
    };

    // The scripted relay does not apply the filter, so what arrives depends on the script alone.
    // The filter is needed again below to build the expected request.
    const json filter = NostrDiscoveryFilter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRelay relay(c.script);
        std::vector<std::string> vContents;
        const NostrExchangeEnd end =
            RunRequestExchange(relay.transport, ORV_NOSTR_SUB_DISCOVERY, filter, [&](const json& event) {
                // The seven are id, pubkey, created_at, kind, tags, content and sig.
                EXPECT_EQ(event.size(), 7u);
                EXPECT_FALSE(event.contains("extra"));
                vContents.push_back(event["content"].get<std::string>());
                // Returning true asks for more, so in this table the end comes from the script and
                // not from the handler.
                return true;
            });
        // Compared as text, so that a mismatch is readable in the output.
        EXPECT_EQ(NostrExchangeEndText(end), std::string(NostrExchangeEndText(c.end)));
        EXPECT_EQ(vContents, c.contents);
        EXPECT_EQ(relay.nReceives, c.nReceives);
        // An ASSERT because the next line indexes the vector. A single text also means that the
        // exchange sends no CLOSE of its own.
        ASSERT_EQ(relay.vSent.size(), 1u);
        EXPECT_EQ(relay.vSent[0], NostrReqMessage(ORV_NOSTR_SUB_DISCOVERY, filter));
    }
}

// The event that the handler refuses has still been read and handed over, while the third one is
// never fetched. That gives 2 events and 2 receives out of a script of four texts.
TEST(NostrExchange, HandlerEndsTheExchange) {
    ScriptedRelay relay({EventMessage("s", Event(1, "first")), EventMessage("s", Event(2, "second")),
                         EventMessage("s", Event(3, "third")), kEose});
    int nSeen = 0;
    const NostrExchangeEnd end =
        RunRequestExchange(relay.transport, ORV_NOSTR_SUB_RESOLVE, json::object(), [&](const json& event) {
            ++nSeen;
            return event["content"] != "second";
        });
    EXPECT_EQ(end, NostrExchangeEnd::HandlerStopped);
    EXPECT_EQ(nSeen, 2);
    EXPECT_EQ(relay.nReceives, 2u);
}

// The exchange must neither swallow an exception of the handler nor turn it into an end value,
// even with an EOSE still to be read.
TEST(NostrExchange, HandlerExceptionsReachTheCaller) {
    ScriptedRelay relay({EventMessage("s", Event(1, "x")), kEose});
    EXPECT_THROW(
        RunRequestExchange(relay.transport, ORV_NOSTR_SUB_RESOLVE, json::object(),
                           [](const json&) -> bool { throw std::runtime_error("operation failed"); }),
        std::runtime_error);
}

// The handler may be null here, because an exchange whose request was not sent reads nothing and
// has no event to hand over.
TEST(NostrExchange, FailedSendEndsBeforeAnyRead) {
    ScriptedRelay relay({kEose}, /*fSendOk=*/false);
    EXPECT_EQ(RunRequestExchange(relay.transport, ORV_NOSTR_SUB_RESOLVE, json::object(), nullptr),
              NostrExchangeEnd::SendFailed);
    EXPECT_EQ(relay.nReceives, 0u);

    // A request that cannot be serialized is not sent at all.
    ScriptedRelay good({kEose});
    // The byte 0xff occurs in no valid UTF-8 text, so the JSON library throws when it serializes
    // this id. The caller has to see SendFailed instead of that exception.
    EXPECT_EQ(RunRequestExchange(good.transport, "sub\xff", json::object(), nullptr),
              NostrExchangeEnd::SendFailed);
    EXPECT_TRUE(good.vSent.empty());
    EXPECT_EQ(good.nReceives, 0u);

    // Neither function is set. This has to count as a failed send and not end in a call of an
    // empty function.
    NostrTransport empty;
    EXPECT_EQ(RunRequestExchange(empty, ORV_NOSTR_SUB_RESOLVE, json::object(), nullptr),
              NostrExchangeEnd::SendFailed);
}

// This relay never fails, never falls silent and never sends an EOSE, and a notice does not end an
// exchange. Only the message limit can stop the loop, after exactly that many receives.
TEST(NostrExchange, EndlessChatterIsBounded) {
    NostrTransport transport;
    transport.sendText = [](const std::string&) { return true; };
    int nReceives = 0;
    transport.receiveMessage = [&](std::string& str) {
        ++nReceives;
        str = R"(["NOTICE","still here"])";
        return true;
    };
    EXPECT_EQ(RunRequestExchange(transport, ORV_NOSTR_SUB_DISCOVERY, NostrDiscoveryFilter(), nullptr),
              NostrExchangeEnd::MessageLimit);
    EXPECT_EQ(nReceives, ORV_NOSTR_EXCHANGE_MAX_MESSAGES);
}

TEST(NostrExchange, ShutdownEndsTheExchange) {
    ScriptedRelay relay({R"(["NOTICE","a"])", R"(["NOTICE","b"])", kEose});
    auto onEvent = [](const json&) { return true; };
    // inner is a copy taken before the assignment replaces the function; calling the member from
    // inside the lambda would recurse without end. The copy still works on relay, so nReceives
    // keeps counting.
    relay.transport.receiveMessage = [&, inner = relay.transport.receiveMessage](std::string& str) {
        const bool fOk = inner(str);
        fStopRequested = true;  // shutdown begins while the first answer is read
        return fOk;
    };
    const NostrExchangeEnd end =
        RunRequestExchange(relay.transport, ORV_NOSTR_SUB_RESOLVE, json::object(), onEvent);
    // The flag outlives this test. Left set, later exchanges in the same process would end with
    // Stopping.
    fStopRequested = false;
    EXPECT_EQ(end, NostrExchangeEnd::Stopping);
    EXPECT_EQ(relay.nReceives, 1u);
}

class NostrPublishTest : public orvtest::NostrIdentityTest {};

TEST_F(NostrPublishTest, PublishSendsOneSoundEventMessage) {
    // Fixes the created_at that PublishEvent writes, which is compared with kTime below.
    SetMockTime(kTime);
    ScriptedRelay relay({});
    ASSERT_TRUE(PublishEvent(relay.transport, ORV_NOSTR_KIND_POOL, NostrTagsForKind(ORV_NOSTR_KIND_POOL),
                             R"({"name":"p"})"));
    ASSERT_EQ(relay.vSent.size(), 1u);
    EXPECT_EQ(relay.nReceives, 0u);  // the relay's OK is not waited for
    const json msg = json::parse(relay.vSent[0]);
    ASSERT_TRUE(msg.is_array());
    // A client's EVENT has two elements, without the subscription id that EventMessage puts in the
    // middle for a relay.
    ASSERT_EQ(msg.size(), 2u);
    EXPECT_EQ(msg[0], "EVENT");
    // Puts the published event through the receiving side's own check, so what is sent is also
    // what this program would accept.
    EXPECT_TRUE(CheckReceivedEvent(msg[1]));
    EXPECT_EQ(msg[1]["kind"], ORV_NOSTR_KIND_POOL);
    EXPECT_EQ(msg[1]["tags"].dump(), R"([["d","orv-pool-2"],["t","orv-pool-2"]])");
    EXPECT_EQ(msg[1]["content"], R"({"name":"p"})");
    EXPECT_EQ(msg[1]["created_at"], kTime);
    EXPECT_EQ(relay.vSent[0], NostrEventMessage(msg[1]));  // compact

    EXPECT_TRUE(SendNostrClose(relay.transport, ORV_NOSTR_SUB_DISCOVERY));
    EXPECT_EQ(relay.vSent.back(), R"(["CLOSE","orv-disc"])");
}

// Both failures return false, and vSent tells them apart: a refused send was attempted and
// recorded, while an event that cannot be built never reaches the transport.
TEST_F(NostrPublishTest, PublishFailures) {
    ScriptedRelay refusing({}, /*fSendOk=*/false);
    EXPECT_FALSE(PublishEvent(refusing.transport, ORV_NOSTR_KIND_RELAY,
                              NostrTagsForKind(ORV_NOSTR_KIND_RELAY), "h:1"));
    EXPECT_EQ(refusing.vSent.size(), 1u);
    EXPECT_FALSE(SendNostrClose(refusing.transport, ORV_NOSTR_SUB_DISCOVERY));

    // An event that cannot be built sends nothing.
    ScriptedRelay relay({});
    // The hex escape ends at the colon, so the content is an h, the single byte 0xff and then
    // ":1".
    EXPECT_FALSE(PublishEvent(relay.transport, ORV_NOSTR_KIND_RELAY, NostrTagsForKind(ORV_NOSTR_KIND_RELAY),
                              "h\xff:1"));
    EXPECT_TRUE(relay.vSent.empty());
}

}  // namespace
