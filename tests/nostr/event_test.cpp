// Nostr events: the serialization behind the id (known answers, escapes, refusal of text that is not
// UTF-8), events built and signed with the node identity, the check of received events against every
// kind of tampering and malformation, the kinds' tags, and the exact texts of the client messages.
#include "nostr/event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "nostr/event_helpers.h"
#include "overlay/identity.h"
#include "runtime/hash.h"
#include "runtime/hex.h"
#include "runtime/util.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

// x-only public key of the secret key 1 (the generator's x coordinate).
const std::string kKeyOneHex = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// Used as the mock clock and as created_at, so ids come out the same on every run and can be
// compared with fixed answers.
constexpr int64_t kTime = 1700000000;

// BuildSignedEvent takes its key from the node identity, so the tests that call it need this
// fixture. The tests further down pass keys in explicitly through SignEventWith, or call functions
// that need no identity, and use plain TEST.
class NostrEventTest : public orvtest::NostrIdentityTest {
protected:
    // Makes the identity's signing key the secret key 1 by writing nostr.key before first use.
    void UseKeyOne() {
        // 63 zeros and a 1 make 64 hex digits, the 32 bytes of the number 1 with its lowest byte
        // last. A failing ASSERT returns from this helper alone, and the test body carries on.
        ASSERT_TRUE(orvtest::WriteFile(dir.file(ORV_SIGNING_KEY_FILE), std::string(63, '0') + "1\n"));
    }

    // Rebuilds the id's preimage from the event's own members. It does not read id or sig, so the
    // result can be hashed and compared with the id the builder stored.
    static std::string Serialize(const json& event) {
        std::string str;
        // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
        // function that returns a string.
        EXPECT_TRUE(SerializeNostrEventForId(event["pubkey"].get<std::string>(),
                                             event["created_at"].get<int64_t>(), event["kind"].get<int>(),
                                             event["tags"], event["content"].get<std::string>(), str));
        return str;
    }
};

TEST_F(NostrEventTest, DescriptorEventSerializesCompactlyAndHashesToItsId) {
    // Key and clock must both be set before the build: the identity is loaded on first use, and
    // created_at is taken from the mocked time. With both fixed, the whole serialized text is
    // known in advance.
    UseKeyOne();
    SetMockTime(kTime);
    json event;
    ASSERT_TRUE(
        BuildSignedEvent(ORV_NOSTR_KIND_DESCRIPTOR, NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR), "x", event));

    const std::string strSerialized = Serialize(event);
    // The order is a literal 0, pubkey, created_at, kind, tags, content. Any change in order,
    // spacing or number format changes the hash, and other Nostr software would then compute a
    // different id.
    EXPECT_EQ(strSerialized,
              "[0,\"" + kKeyOneHex + "\",1700000000,38501,[[\"d\",\"orv-descriptor-2\"]],\"x\"]");
    EXPECT_EQ(strSerialized.find_first_of(" \n\r\t"), std::string::npos);
    // Known answer computed independently of this code base.
    EXPECT_EQ(event["id"], "429a2f7111aa4847cf1314c6822f174b47357eccde1310f20fbb3fabc51d29f8");
    // The fixed answer above shows the id is right; this line ties it to the text compared
    // earlier, so a failure tells whether the serialization or the hashing went wrong.
    EXPECT_EQ(event["id"], HexStr(Sha256(strSerialized)));

    EXPECT_EQ(event["pubkey"], kKeyOneHex);
    EXPECT_EQ(event["created_at"], kTime);
    EXPECT_EQ(event["kind"], 38501);
    EXPECT_EQ(event["content"], "x");
    // id, pubkey, created_at, kind, tags, content and sig make seven; an eighth member would be
    // one that the signature does not cover.
    EXPECT_EQ(event.size(), 7u);
    const std::string strSig = event["sig"].get<std::string>();
    // 64 signature bytes give 128 hex digits. ASSERT stops here on a wrong length, before the text
    // is parsed into the fixed-size array.
    ASSERT_EQ(strSig.size(), 128u);
    OrvSignature sig;
    OrvKey32 pubkey;
    Sha256Digest id;
    ASSERT_TRUE(ParseHexExact(strSig, sig));
    ASSERT_TRUE(ParseHexExact(kKeyOneHex, pubkey));
    ASSERT_TRUE(ParseHexExact(event["id"].get<std::string>(), id));
    CSecpContext ctx = MakeOrvSigningContext();
    // Verifies with the Schnorr function directly, over the 32 id bytes and the x-only key, so the
    // signature is proved without relying on CheckReceivedEvent, which is tried next.
    EXPECT_TRUE(OrvSchnorrVerify(ctx.get(), sig, id, pubkey));

    EXPECT_TRUE(CheckReceivedEvent(event));
    // As a relay hands it back: the integers now parse as unsigned, the member order is the relay's.
    EXPECT_TRUE(CheckReceivedEvent(json::parse(event.dump())));
}

TEST_F(NostrEventTest, BuiltEventsUseTheDataDirectoryIdentityAndFreshRandomness) {
    // A frozen clock gives both events the same created_at. With the real clock a second could
    // pass between the two builds, and the ids compared below would differ.
    SetMockTime(kTime);
    json first;
    json second;
    ASSERT_TRUE(BuildSignedEvent(ORV_NOSTR_KIND_RELAY, NostrTagsForKind(ORV_NOSTR_KIND_RELAY), "h:1", first));
    ASSERT_TRUE(
        BuildSignedEvent(ORV_NOSTR_KIND_RELAY, NostrTagsForKind(ORV_NOSTR_KIND_RELAY), "h:1", second));
    // The key was created in the test's own directory and is the one that signs.
    EXPECT_FALSE(orvtest::ReadFile(dir.file(ORV_SIGNING_KEY_FILE)).empty());
    {
        // The signing threads share orvIdentity, so its pubkey is read under its lock; the inner
        // block releases the lock before the checks that follow.
        LOCK(csOrvIdentity);
        EXPECT_EQ(first["pubkey"], HexStr(orvIdentity.pubkey));
    }
    // Same id at the same second, but the auxiliary randomness is drawn for each signature.
    EXPECT_EQ(first["id"], second["id"]);
    // Different signatures over one id are both valid, as the two checks below confirm. Code that
    // looks for duplicate events must therefore compare ids and not signatures.
    EXPECT_NE(first["sig"], second["sig"]);
    EXPECT_TRUE(CheckReceivedEvent(first));
    EXPECT_TRUE(CheckReceivedEvent(second));
}

TEST_F(NostrEventTest, ThreadsSignAtOnce) {
    // Discovery, the pool announcer and resolving threads all publish with the one identity.
    constexpr int kThreads = 4;
    // Four threads with 25 events each build 100 events. The contents run from h:1 (t=0, i=0) to
    // h:100 (t=3, i=24: 3*25+24+1), so no two threads sign the same text.
    constexpr int kEach = 25;
    // Sized before the threads start and not resized afterwards. Each thread appends to its own
    // inner vector, so the results need no lock; growing the outer vector while threads run would
    // break that.
    std::vector<std::vector<json>> vBuilt(kThreads);
    std::vector<std::thread> vThreads;
    for (int t = 0; t < kThreads; ++t)
        vThreads.emplace_back([&vBuilt, t] {
            for (int i = 0; i < kEach; ++i) {
                json event;
                // A failed build is simply not stored. It shows up after the join as a count below
                // 25, which keeps the test assertions on the main thread.
                if (BuildSignedEvent(ORV_NOSTR_KIND_RELAY, NostrTagsForKind(ORV_NOSTR_KIND_RELAY),
                                     "h:" + std::to_string(t * kEach + i + 1), event))
                    vBuilt[t].push_back(std::move(event));
            }
        });
    // Joining comes before any read of vBuilt, so the threads' writes are finished and visible.
    // Destroying a thread that is still joinable would also end the process.
    for (std::thread& thread : vThreads) thread.join();
    for (const auto& vEvents : vBuilt) {
        // ASSERT rather than EXPECT, because the last comparison indexes the first and the final
        // event and would read past the end of a short vector.
        ASSERT_EQ(vEvents.size(), static_cast<size_t>(kEach));
        for (const json& event : vEvents) EXPECT_TRUE(CheckReceivedEvent(event)) << event.dump();
    }
    // One identity, made once: every event carries the same key.
    EXPECT_EQ(vBuilt[0][0]["pubkey"], vBuilt[kThreads - 1][kEach - 1]["pubkey"]);
}

TEST_F(NostrEventTest, BuildFailsWithoutIdentityOrWithTextThatIsNotUtf8) {
    // A recognisable value that no build would produce. Comparing with it after each failure
    // proves that the output argument is written on success alone.
    json untouched = {{"keep", true}};
    json event = untouched;
    EXPECT_FALSE(BuildSignedEvent(ORV_NOSTR_KIND_DESCRIPTOR, NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR),
                                  "bad \xff text", event));
    EXPECT_EQ(event, untouched);
    // Here the bad text, a two-byte sequence cut after its first byte, sits in a tag and the
    // content is fine. The nested json::array calls matter: with plain braces, nlohmann reads a
    // list of string-first pairs as an object.
    json badTags = json::array({json::array({"d", "\xc3"})});
    EXPECT_FALSE(BuildSignedEvent(ORV_NOSTR_KIND_DESCRIPTOR, badTags, "x", event));
    EXPECT_EQ(event, untouched);

    // A key file the identity refuses (a directory in its place): nothing is signed.
    ResetOrvIdentity();
    // With the identity reset and the data directory moved, the next build has to load a key from
    // here. TearDown puts the saved directory back, even when an assertion ends the test early.
    orvtest::TempDir other;
    strDataDir = other.path();
    // A directory under the key file's name can neither be read as a key nor be replaced by
    // writing a new key file, so loading and creating both fail.
    ASSERT_EQ(::mkdir(other.file(ORV_SIGNING_KEY_FILE).c_str(), 0700), 0);
    {
        // Tags and content are valid in this call, so the identity is the one thing that can fail.
        // The captured log line confirms that the refusal came from there and not from the text
        // checks.
        orvtest::LogCapture capture;
        EXPECT_FALSE(BuildSignedEvent(ORV_NOSTR_KIND_DESCRIPTOR, json::array(), "x", event));
        EXPECT_NE(capture.Text().find("ERROR: EnsureOrvIdentity()"), std::string::npos);
    }
    EXPECT_EQ(event, untouched);
    ::rmdir(other.file(ORV_SIGNING_KEY_FILE).c_str());
}

TEST(NostrEventSerialization, EscapesAndUtf8) {
    struct Case {
        const char* name;
        // A std::string and not a char pointer, so that the nul case can hold a zero byte; a C
        // string would end there and test empty content instead.
        std::string content;
        const char* expected;  // the content's JSON text, or null when serialization must fail
    };
    const std::vector<Case> cases = {
        {"plain", "abc", "\"abc\""},
        {"quotation mark", "\"", "\"\\\"\""},
        {"backslash", "\\", "\"\\\\\""},
        {"backspace", "\b", "\"\\b\""},
        {"form feed", "\f", "\"\\f\""},
        {"line feed", "\n", "\"\\n\""},
        {"carriage return", "\r", "\"\\r\""},
        {"tab", "\t", "\"\\t\""},
        {"nul", std::string(1, '\0'), "\"\\u0000\""},
        {"0x01", "\x01", "\"\\u0001\""},
        {"0x0b", "\x0b", "\"\\u000b\""},
        {"0x1f", "\x1f", "\"\\u001f\""},
        {"delete stays raw", "\x7f", "\"\x7f\""},
        {"slash stays raw", "/", "\"/\""},
        {"two-byte UTF-8 stays raw", "\xc3\xa9", "\"\xc3\xa9\""},
        {"four-byte UTF-8 stays raw", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"lone continuation byte", "\x80", nullptr},
        {"0xff", "a\xff", nullptr},
        {"truncated sequence", "\xc3", nullptr},
        {"overlong encoding", "\xc0\xaf", nullptr},
        {"surrogate half", "\xed\xa0\x80", nullptr},
    };
    const json tags = NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR);
    // All cases share this beginning, so only the content's JSON text varies: the plain case must
    // give the prefix, then "abc" in quotes, then the closing bracket.
    const std::string strPrefix = "[0,\"" + kKeyOneHex + "\",1,38501,[[\"d\",\"orv-descriptor-2\"]],";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string strOut = "untouched";
        const bool fOk =
            SerializeNostrEventForId(kKeyOneHex, 1, ORV_NOSTR_KIND_DESCRIPTOR, tags, c.content, strOut);
        if (c.expected == nullptr) {
            EXPECT_FALSE(fOk);
            EXPECT_EQ(strOut, "untouched");
            // The hashing function must refuse the same texts; otherwise an event could get an id
            // for content that cannot be serialized.
            Sha256Digest id{};
            EXPECT_FALSE(NostrEventId(kKeyOneHex, 1, ORV_NOSTR_KIND_DESCRIPTOR, tags, c.content, id));
        } else {
            ASSERT_TRUE(fOk);
            EXPECT_EQ(strOut, strPrefix + c.expected + "]");
        }
    }
}

TEST(NostrEventSerialization, KnownAnswerWithEveryEscape) {
    // Id computed independently of this code base for the same array.
    const std::string strContent = "a\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9/\xe2\x98\x83";
    Sha256Digest id;
    // The pool kind carries two tags, so this answer also covers the comma between tags, which the
    // descriptor events with their single tag do not reach.
    ASSERT_TRUE(NostrEventId(kKeyOneHex, kTime, ORV_NOSTR_KIND_POOL, NostrTagsForKind(ORV_NOSTR_KIND_POOL),
                             strContent, id));
    EXPECT_EQ(HexStr(id), "28d840c560c5269442025bcad86c0cd4f375685dc269d5001466cc342cc4fa20");
}

TEST(NostrEventSerialization, TagsMustBeArraysOfStrings) {
    // The accepted shape is exactly two levels: an array of arrays of strings. Each entry breaks
    // it at one point, from the outer type down to the bytes of a single string.
    const std::vector<std::pair<const char*, json>> bad = {
        {"object", json::object()},
        {"string", "d"},
        {"flat array", json::array({"d", "x"})},
        {"number in a tag", json::parse(R"([["d",1]])")},
        {"nested deeper", json::parse(R"([["d",["x"]]])")},
        {"not UTF-8", json::array({json::array({"d", "\xff"})})},
    };
    for (const auto& [name, tags] : bad) {
        SCOPED_TRACE(name);
        std::string strOut;
        EXPECT_FALSE(SerializeNostrEventForId(kKeyOneHex, 1, 1, tags, "x", strOut));
    }
    std::string strOut;
    // An empty tag, a tag with a name and no value, and empty content are all well formed, and
    // must be serialized as they are rather than dropped.
    EXPECT_TRUE(SerializeNostrEventForId(kKeyOneHex, 1, 1, json::parse(R"([[],["e"]])"), "", strOut));
    EXPECT_EQ(strOut, "[0,\"" + kKeyOneHex + "\",1,1,[[],[\"e\"]],\"\"]");
}

TEST(NostrEventKinds, TagsOfEachKind) {
    // The kinds are written as numbers and the tags as full text, so changing a constant fails
    // here instead of passing unnoticed on both sides of the comparison.
    EXPECT_EQ(NostrTagsForKind(38501).dump(), R"([["d","orv-descriptor-2"]])");
    EXPECT_EQ(NostrTagsForKind(38502).dump(), R"([["d","orv-relay-2"]])");
    EXPECT_EQ(NostrTagsForKind(38503).dump(), R"([["d","orv-pool-2"],["t","orv-pool-2"]])");
    // A kind without tags of its own gives an empty array, not null, which would dump as "null".
    EXPECT_EQ(NostrTagsForKind(1).dump(), "[]");
}

TEST(NostrEventCheck, EveryTamperingAndMalformationIsRefused) {
    const OrvKey32 secret = orvtest::SmallSecret(7);
    const json good = orvtest::SignEventWith(secret, kTime, ORV_NOSTR_KIND_DESCRIPTOR,
                                             NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR), "descriptor text");
    ASSERT_TRUE(good.is_object());
    // The untouched event must pass first; otherwise the refusals below would prove nothing about
    // the mutations.
    ASSERT_TRUE(CheckReceivedEvent(good));
    // Same key, time, kind and tags as the good event, with only the content changed. Its id is
    // therefore the correct id for the good event once its content reads "other text".
    const json other = orvtest::SignEventWith(secret, kTime, ORV_NOSTR_KIND_DESCRIPTOR,
                                              NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR), "other text");
    const json stranger =
        orvtest::SignEventWith(orvtest::SmallSecret(9), kTime, ORV_NOSTR_KIND_DESCRIPTOR,
                               NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR), "descriptor text");

    // Flips the last hex digit of a text.
    auto flipLast = [](std::string str) {
        // Turns 0 into 1 and any other digit into 0, so the text always changes yet keeps its
        // length and stays valid hex. The refusal must then come from the id or signature
        // comparison, not from parsing.
        str.back() = str.back() == '0' ? '1' : '0';
        return str;
    };
    // The first group keeps the members well formed and breaks what ties id, content, key and
    // signature together; the rest break lengths, presence, types and ranges. A key of 64 f digits
    // parses as hex but is larger than the curve's field prime, so no point has it as x
    // coordinate.
    const std::vector<std::pair<const char*, std::function<void(json&)>>> mutations = {
        {"content changed after signing", [](json& e) { e["content"] = "descriptor texT"; }},
        {"sig made over a different id", [&](json& e) { e["sig"] = other["sig"]; }},
        {"id and sig of a different event",
         [&](json& e) {
             // This id and signature belong together, so the signature alone would verify. Only
             // recomputing the id from the event's own members exposes the swap.
             e["id"] = other["id"];
             e["sig"] = other["sig"];
         }},
        {"id recomputed for new content, old sig",
         [&](json& e) {
             // The reverse case: the id is correct for the new content, and only the signature,
             // still made over the old id, gives the change away.
             e["content"] = "other text";
             e["id"] = other["id"];
         }},
        {"created_at changed", [](json& e) { e["created_at"] = kTime + 1; }},
        {"kind changed", [](json& e) { e["kind"] = 38502; }},
        {"tags changed", [](json& e) { e["tags"] = NostrTagsForKind(ORV_NOSTR_KIND_RELAY); }},
        {"pubkey of another key", [&](json& e) { e["pubkey"] = stranger["pubkey"]; }},
        {"id one digit off", [&](json& e) { e["id"] = flipLast(e["id"]); }},
        {"sig one digit off", [&](json& e) { e["sig"] = flipLast(e["sig"]); }},
        {"pubkey 63 digits", [](json& e) { e["pubkey"] = e["pubkey"].get<std::string>().substr(1); }},
        {"pubkey not hex", [](json& e) { e["pubkey"] = "zz" + e["pubkey"].get<std::string>().substr(2); }},
        {"pubkey not on the curve", [](json& e) { e["pubkey"] = std::string(64, 'f'); }},
        {"id 62 digits", [](json& e) { e["id"] = e["id"].get<std::string>().substr(2); }},
        {"sig 126 digits", [](json& e) { e["sig"] = e["sig"].get<std::string>().substr(2); }},
        {"no id", [](json& e) { e.erase("id"); }},
        {"no pubkey", [](json& e) { e.erase("pubkey"); }},
        {"no created_at", [](json& e) { e.erase("created_at"); }},
        {"no kind", [](json& e) { e.erase("kind"); }},
        {"no tags", [](json& e) { e.erase("tags"); }},
        {"no content", [](json& e) { e.erase("content"); }},
        {"no sig", [](json& e) { e.erase("sig"); }},
        {"kind as text", [](json& e) { e["kind"] = "38501"; }},
        {"kind fractional", [](json& e) { e["kind"] = 38501.0; }},
        {"kind above 65535", [](json& e) { e["kind"] = 65536; }},
        {"created_at fractional", [](json& e) { e["created_at"] = 1700000000.0; }},
        {"created_at negative", [](json& e) { e["created_at"] = -1; }},
        {"content a number", [](json& e) { e["content"] = 5; }},
        {"tags an object", [](json& e) { e["tags"] = json::object(); }},
        {"tag value a number", [](json& e) { e["tags"] = json::parse(R"([["d",1]])"); }},
        {"pubkey a number", [](json& e) { e["pubkey"] = 1; }},
        {"sig null", [](json& e) { e["sig"] = nullptr; }},
    };
    for (const auto& [name, mutate] : mutations) {
        SCOPED_TRACE(name);
        // A fresh copy for each case, so exactly one mutation is in effect and the cases do not
        // depend on their order.
        json event = good;
        mutate(event);
        EXPECT_FALSE(CheckReceivedEvent(event));
        // Parsing turns non-negative integers into nlohmann's unsigned type, while 38501.0 is
        // dumped with its fraction and stays a float. The refusal must hold for both forms of the
        // event.
        EXPECT_FALSE(CheckReceivedEvent(json::parse(event.dump())));
    }
    // The last entry wraps a valid event in an array: it must be refused too, not unwrapped.
    for (const json& notObject : {json(), json::array(), json("event"), json(1), json::array({good})}) {
        SCOPED_TRACE(notObject.dump().substr(0, 40));
        EXPECT_FALSE(CheckReceivedEvent(notObject));
    }
}

TEST(NostrEventCheck, CheckedCopyHoldsOnlyTheSignedMembers) {
    json event = orvtest::SignEventWith(orvtest::SmallSecret(3), kTime, ORV_NOSTR_KIND_RELAY,
                                        NostrTagsForKind(ORV_NOSTR_KIND_RELAY), "relay.example:8434");
    // Members outside the signature do not make an event unsound, but they are not passed on either.
    event["extra"] = json::parse(R"({"a":[[[1]]]})");
    json checked = "untouched";
    ASSERT_TRUE(CheckReceivedEvent(event, &checked));
    json expected = event;
    expected.erase("extra");
    EXPECT_EQ(checked, expected);

    // The id still belongs to the old content, so the check fails, and the copy must keep its
    // previous value. A caller can thus not pick up members of a refused event.
    json refused = event;
    refused["content"] = "changed";
    checked = "untouched";
    EXPECT_FALSE(CheckReceivedEvent(refused, &checked));
    EXPECT_EQ(checked, "untouched");
}

TEST(NostrClientMessages, ExactTexts) {
    OrvKey32 keyA;
    OrvKey32 keyB;
    ASSERT_TRUE(ParseHexExact(kKeyOneHex, keyA));
    // Only the byte order of this key matters here. It goes into filters and is not used to sign
    // or verify, so it need not be a real public key.
    keyB.fill(0x0a);
    const std::string strB = HexStr(keyB);  // "0a0a...", below kKeyOneHex

    // nlohmann objects keep their members sorted by name, which is why authors, kinds and limit
    // appear in this order, and "#d" comes before kinds in the filters below.
    EXPECT_EQ(NostrReqMessage(ORV_NOSTR_SUB_RESOLVE, NostrResolveFilter(keyA)),
              R"(["REQ","orv-resolve",{"authors":[")" + kKeyOneHex + R"("],"kinds":[38501],"limit":1}])");
    // Ascending hex order, each key once, the limit counting the keys.
    EXPECT_EQ(NostrReqMessage(ORV_NOSTR_SUB_RESOLVE_MANY, NostrResolveManyFilter({keyA, keyB, keyA})),
              R"(["REQ","orv-resolve-many",{"authors":[")" + strB + R"(",")" + kKeyOneHex +
                  R"("],"kinds":[38501],"limit":2}])");
    EXPECT_EQ(NostrReqMessage(ORV_NOSTR_SUB_RESOLVE_MANY, NostrResolveManyFilter({keyB})),
              R"(["REQ","orv-resolve-many",{"authors":[")" + strB + R"("],"kinds":[38501],"limit":1}])");
    EXPECT_EQ(NostrReqMessage(ORV_NOSTR_SUB_DISCOVERY, NostrDiscoveryFilter()),
              R"(["REQ","orv-disc",{"#d":["orv-descriptor-2"],"kinds":[38501],"limit":200}])");
    EXPECT_EQ(NostrReqMessage(ORV_NOSTR_SUB_RELAYS, NostrRelaysFilter()),
              R"(["REQ","orv-relays",{"#d":["orv-relay-2"],"kinds":[38502],"limit":200}])");
    EXPECT_EQ(NostrCloseMessage(ORV_NOSTR_SUB_DISCOVERY), R"(["CLOSE","orv-disc"])");

    // The line break in the content must appear as an escape inside the message. The content has
    // no space, because the check below refuses any space in the whole text.
    const json event = orvtest::SignEventWith(orvtest::SmallSecret(1), kTime, ORV_NOSTR_KIND_DESCRIPTOR,
                                              NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR), "line\nbreak");
    const std::string strEvent = NostrEventMessage(event);
    EXPECT_EQ(strEvent, "[\"EVENT\"," + event.dump() + "]");
    EXPECT_EQ(strEvent.find_first_of(" \n"), std::string::npos);

    // Text that is not UTF-8 cannot be carried: no message rather than a broken one.
    EXPECT_EQ(NostrCloseMessage("sub\xff"), "");
    // Here the subscription name is fine and the bad byte is inside the filter. nlohmann's dump
    // throws on such text by default; the caller gets an empty string instead and has to test for
    // it before sending.
    EXPECT_EQ(NostrReqMessage("s", json{{"authors", "\xfe"}}), "");
}

}  // namespace
