// Descriptors: the signed digest's layout, the exact JSON text, sign/verify round trip, every reason
// VerifyOrvDescriptor refuses a text, and the changes of form it must tolerate.
#include "overlay/descriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/hex.h"

using nlohmann::json;

namespace {

// 64 letters rather than digits, so that the upper-case variant in EveryRejection really is a
// different text.
const std::string kEnc(64, 'a');
const std::string kMeeting = "127.0.0.1:8434";
// ExactTextAndRoundTrip and the "created a string" and "created a whole float" cases repeat this
// number as a literal, so change them together.
constexpr uint64_t kCreated = 1700000000;

// Gives each test a fresh context, two key pairs and one valid descriptor signed by the first.
// Tests derive their texts from strGood, mostly through Changed, and pass them to Verify, which
// expects the first key.
class OrvDescriptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The context comes first because deriving the public keys and signing both use it. A
        // failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs on half-made
        // keys.
        ctx = MakeOrvSigningContext();
        ASSERT_TRUE(ctx);
        seckey.fill(0);
        // Secret keys are big-endian, so the last byte alone makes the number 3.
        seckey[31] = 3;  // x-only key f9308a01... (the first published BIP-340 vector)
        otherSeckey.fill(0x22);
        ASSERT_TRUE(OrvXOnlyFromSecret(ctx.get(), seckey, pubkey));
        ASSERT_TRUE(OrvXOnlyFromSecret(ctx.get(), otherSeckey, otherPubkey));
        strGood = BuildOrvDescriptor(ctx.get(), seckey, kEnc, kMeeting, kCreated);
        ASSERT_FALSE(strGood.empty());
    }

    bool Verify(const std::string& str, OrvDescriptor& decoded) {
        return VerifyOrvDescriptor(ctx.get(), str, pubkey, decoded);
    }

    // The good descriptor with one change made to its parsed form.
    std::string Changed(const std::function<void(json&)>& change) const {
        // The signature is carried over, not recomputed, so changing a signed member leaves it
        // stale. dump() writes compact text with the members sorted by name, because json keeps
        // its objects in a sorted map.
        json j = json::parse(strGood);
        change(j);
        return j.dump();
    }

    CSecpContext ctx;
    OrvKey32 seckey{}, otherSeckey{}, pubkey{}, otherPubkey{};
    std::string strGood;
};

}  // namespace

TEST_F(OrvDescriptorTest, DigestKnownAnswers) {
    // SHA-256 over "orvalith-orvdesc-2", the key bytes, the two texts and the time as 8 big-endian bytes,
    // computed apart from this code.
    struct Case {
        std::string strEnc, strMeeting;
        uint64_t nCreated;
        const char* pszDigest;
    };
    std::string strAbab;
    for (int i = 0; i < 32; ++i) strAbab += "ab";
    // The empty case leaves only the tag, the key and eight zero bytes to hash. In the last case
    // every byte of the time differs, so a wrong byte order or a truncated time gives another
    // digest.
    const Case cases[] = {
        {strAbab, kMeeting, kCreated, "76ea73dc5419cb788f6a2237e686513f541ea315e1d8ac79b7ea2493f8087dc1"},
        {"", "", 0, "9401b522636676fbc131311bf492c93fe722c17ce0451e64833c39470737152f"},
        {"x", "y", 0x0102030405060708, "be45f382fe16ab3369ed0b9b6d7ccb6127087f0101eca2047ffc642f57387ad0"},
    };
    // Every expected digest includes this key, so a wrong key is reported here first instead of as
    // three puzzling digest mismatches.
    ASSERT_EQ(HexStr(pubkey), "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
    for (const auto& c : cases)
        EXPECT_EQ(HexStr(OrvDescriptorDigest(pubkey, c.strEnc, c.strMeeting, c.nCreated)), c.pszDigest);
}

TEST_F(OrvDescriptorTest, ExactTextAndRoundTrip) {
    COrvKeyPair keypair;
    ASSERT_TRUE(keypair.Set(ctx.get(), seckey));
    OrvSignature sig;
    // Signs the digest directly, without BuildOrvDescriptor. The null argument means no auxiliary
    // randomness, so BIP-340 signing is deterministic and the result can be compared digit for
    // digit within the expected text.
    ASSERT_TRUE(
        keypair.Sign32(ctx.get(), OrvDescriptorDigest(pubkey, kEnc, kMeeting, kCreated), nullptr, sig));
    // Members stand in alphabetical order with no spaces, and the time is a bare number, not a
    // string.
    EXPECT_EQ(strGood, "{\"created\":1700000000,\"enc\":\"" + kEnc +
                           "\",\"meeting_node\":\"127.0.0.1:8434\",\"pubkey\":\"" + HexStr(pubkey) +
                           "\",\"sig\":\"" + HexStr(sig) + "\",\"v\":2}");
    // No auxiliary randomness: building again gives the same text.
    EXPECT_EQ(BuildOrvDescriptor(ctx.get(), seckey, kEnc, kMeeting, kCreated), strGood);

    OrvDescriptor decoded;
    ASSERT_TRUE(Verify(strGood, decoded));
    EXPECT_EQ(decoded.pubkey, pubkey);
    EXPECT_EQ(decoded.strEnc, kEnc);
    EXPECT_EQ(decoded.strMeetingNode, kMeeting);
    EXPECT_EQ(decoded.nCreated, kCreated);
}

TEST_F(OrvDescriptorTest, UnusualValuesRoundTrip) {
    struct Case {
        const char* pszName;
        std::string strEnc, strMeeting;
        uint64_t nCreated;
    };
    // The largest time, 2^64-1, would be lost if it passed through a double or a signed integer.
    // The last case shows that enc is signed and returned as plain text, so a successful
    // verification does not mean that it holds a usable key.
    const Case cases[] = {
        {"time zero", kEnc, kMeeting, 0},
        {"largest time", kEnc, kMeeting, std::numeric_limits<uint64_t>::max()},
        {"empty texts", "", "", kCreated},
        {"texts that need JSON escapes", "\"\\\n", "h\"st:1\t2", kCreated},
        {"text beyond ASCII", kEnc, "r\xc3\xa9lais.example:8434", kCreated},
        {"enc that is no key", "not hex at all", kMeeting, kCreated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string str = BuildOrvDescriptor(ctx.get(), seckey, c.strEnc, c.strMeeting, c.nCreated);
        ASSERT_FALSE(str.empty());
        EXPECT_EQ(nlohmann::json::parse(str).dump(), str) << "compact form, members in key order";
        OrvDescriptor decoded;
        ASSERT_TRUE(Verify(str, decoded));
        EXPECT_EQ(decoded.strEnc, c.strEnc);
        EXPECT_EQ(decoded.strMeetingNode, c.strMeeting);
        EXPECT_EQ(decoded.nCreated, c.nCreated);
    }
}

TEST_F(OrvDescriptorTest, BuildFailures) {
    // A secp256k1 secret key must lie between 1 and the group order minus 1. Zero and the order
    // itself are the nearest values outside that range, and each failure is reported as an empty
    // string.
    OrvKey32 zero{};
    EXPECT_EQ(BuildOrvDescriptor(ctx.get(), zero, kEnc, kMeeting, kCreated), "");
    OrvKey32 order;
    ASSERT_TRUE(ParseHexExact("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", order));
    EXPECT_EQ(BuildOrvDescriptor(ctx.get(), order, kEnc, kMeeting, kCreated), "");
    EXPECT_EQ(BuildOrvDescriptor(nullptr, seckey, kEnc, kMeeting, kCreated), "");
    // JSON carries only UTF-8: such a text cannot be published, so nothing is built.
    EXPECT_EQ(BuildOrvDescriptor(ctx.get(), seckey, kEnc, "host\xff:8434", kCreated), "");
    // 0xc3 opens a two-byte UTF-8 sequence that never ends, so this covers a truncated character,
    // and in enc rather than in the meeting node.
    EXPECT_EQ(BuildOrvDescriptor(ctx.get(), seckey, "\xc3", kMeeting, kCreated), "");
}

// The signature covers the decoded key, texts and time, not the JSON text, so layout, member order
// and unsigned members such as "v" may change without breaking it.
TEST_F(OrvDescriptorTest, ToleratedChangesOfForm) {
    const json jGood = json::parse(strGood);
    // Members in descending order, with spaces and line ends between them.
    std::string strReordered = "{\n";
    std::vector<std::pair<std::string, json>> members;
    // items() yields the members sorted by name, so walking the vector backwards gives v, sig,
    // pubkey, meeting_node, enc, created.
    for (const auto& item : jGood.items()) members.emplace_back(item.key(), item.value());
    // The member just before rend() gets no comma, since JSON forbids one after the last member.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        strReordered +=
            "  \"" + it->first + "\" :  " + it->second.dump() + (it + 1 == members.rend() ? "\n" : ",\n");
    strReordered += "}";

    struct Case {
        const char* pszName;
        std::string strText;
    };
    const Case cases[] = {
        {"reordered and re-spaced", strReordered},
        {"pretty printed", jGood.dump(4)},
        {"no \"v\"", Changed([](json& j) { j.erase("v"); })},
        {"other \"v\"", Changed([](json& j) { j["v"] = "two"; })},
        {"extra member", Changed([](json& j) {
             j["extra"] = json::array({1, 2});
         })},
        {"upper-case pubkey and sig", Changed([](json& j) {
             // Both members are hex that is decoded to bytes before use, so case does not matter.
             // enc is different: it is signed as text, and EveryRejection expects its upper-case
             // form to fail.
             for (const char* key : {"pubkey", "sig"}) {
                 std::string str = j[key];
                 for (char& ch : str) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                 j[key] = str;
             }
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        OrvDescriptor decoded;
        ASSERT_TRUE(Verify(c.strText, decoded)) << c.strText;
        EXPECT_EQ(decoded.strMeetingNode, kMeeting);
        EXPECT_EQ(decoded.nCreated, kCreated);
    }
}

TEST_F(OrvDescriptorTest, EveryRejection) {
    const std::string strOtherSigned = BuildOrvDescriptor(ctx.get(), otherSeckey, kEnc, kMeeting, kCreated);
    ASSERT_FALSE(strOtherSigned.empty());
    // Puts a different but still valid hex digit in place, so the signature decodes and the
    // refusal has to come from the signature check. Digit 1 is the low half of byte 0, and digit
    // 127 the low half of byte 63.
    auto flipSig = [](json& j, size_t nChar) {
        std::string str = j["sig"];
        str[nChar] = str[nChar] == '0' ? '1' : '0';
        j["sig"] = str;
    };

    struct Case {
        const char* pszName;
        std::string strText;
    };
    // The cases run from texts that are no JSON object, through missing members, wrong types and
    // wrong lengths, to well-formed descriptors whose signature does not match. The whole float
    // equals the signed time in value, so only its number type can refuse it. The overlong hex
    // fields gain a full byte, "00", so an even digit count is not enough to pass.
    const Case cases[] = {
        {"empty text", ""},
        {"cut short", strGood.substr(0, strGood.size() - 1)},
        {"trailing garbage", strGood + "x"},
        {"array", "[" + strGood + "]"},
        {"string", "\"" + kMeeting + "\""},
        {"null", "null"},
        {"no pubkey", Changed([](json& j) { j.erase("pubkey"); })},
        {"no enc", Changed([](json& j) { j.erase("enc"); })},
        {"no meeting_node", Changed([](json& j) { j.erase("meeting_node"); })},
        {"no created", Changed([](json& j) { j.erase("created"); })},
        {"no sig", Changed([](json& j) { j.erase("sig"); })},
        {"pubkey a number", Changed([](json& j) { j["pubkey"] = 5; })},
        {"enc a number", Changed([](json& j) { j["enc"] = 7; })},
        {"meeting_node null", Changed([](json& j) { j["meeting_node"] = nullptr; })},
        {"sig an array", Changed([](json& j) { j["sig"] = json::array(); })},
        {"created a string", Changed([](json& j) { j["created"] = "1700000000"; })},
        {"created 1.5", Changed([](json& j) { j["created"] = 1.5; })},
        {"created -1", Changed([](json& j) { j["created"] = -1; })},
        {"created a whole float", Changed([](json& j) { j["created"] = 1700000000.0; })},
        {"created true", Changed([](json& j) { j["created"] = true; })},
        {"pubkey 63 digits",
         Changed([](json& j) { j["pubkey"] = j["pubkey"].get<std::string>().substr(1); })},
        {"pubkey 66 digits", Changed([](json& j) { j["pubkey"] = j["pubkey"].get<std::string>() + "00"; })},
        {"pubkey not hex", Changed([](json& j) {
             std::string str = j["pubkey"];
             str[10] = 'g';
             j["pubkey"] = str;
         })},
        {"pubkey of another key", Changed([this](json& j) { j["pubkey"] = HexStr(otherPubkey); })},
        {"sig 127 digits", Changed([](json& j) { j["sig"] = j["sig"].get<std::string>().substr(1); })},
        {"sig 130 digits", Changed([](json& j) { j["sig"] = j["sig"].get<std::string>() + "00"; })},
        {"sig not hex", Changed([](json& j) {
             std::string str = j["sig"];
             // Index 127 is the last of the 128 digits, so the decoder has to check the text to
             // its very end.
             str[127] = 'z';
             j["sig"] = str;
         })},
        {"sig first byte changed", Changed([&](json& j) { flipSig(j, 1); })},
        {"sig last byte changed", Changed([&](json& j) { flipSig(j, 127); })},
        {"meeting_node changed", Changed([](json& j) { j["meeting_node"] = "127.0.0.1:8435"; })},
        {"enc changed", Changed([](json& j) { j["enc"] = std::string(63, 'a') + "b"; })},
        {"enc in upper case", Changed([](json& j) { j["enc"] = std::string(64, 'A'); })},
        {"created changed", Changed([](json& j) { j["created"] = kCreated + 1; })},
        {"signed by another key, pubkey then set to the expected one",
         [&] {
             // Starts from the other key's descriptor, so Changed, which works on strGood, does
             // not fit. The pubkey now matches the expected one, but the signature was made by the
             // other key over a digest that contains the other pubkey.
             json j = json::parse(strOtherSigned);
             j["pubkey"] = HexStr(pubkey);
             return j.dump();
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        OrvDescriptor decoded;
        // A marker that no case contains: a refused text must leave the caller's earlier value in
        // place.
        decoded.strMeetingNode = "untouched";
        EXPECT_FALSE(Verify(c.strText, decoded)) << c.strText;
        EXPECT_EQ(decoded.strMeetingNode, "untouched");
    }

    // A sound descriptor of one key is no descriptor of another.
    OrvDescriptor decoded;
    EXPECT_FALSE(VerifyOrvDescriptor(ctx.get(), strGood, otherPubkey, decoded));
    EXPECT_FALSE(VerifyOrvDescriptor(ctx.get(), strOtherSigned, pubkey, decoded));
    // The counterpart to the refusal above: the same text passes under its own key, so it was the
    // expected key that made the difference.
    EXPECT_TRUE(VerifyOrvDescriptor(ctx.get(), strOtherSigned, otherPubkey, decoded));
    EXPECT_FALSE(VerifyOrvDescriptor(nullptr, strGood, pubkey, decoded));
}

TEST_F(OrvDescriptorTest, HostileTextsAreRefusedWithoutHarm) {
    // Descriptors arrive from Nostr relays and peers: deep nesting and odd bytes must end in a plain false.
    OrvDescriptor decoded;
    // A parser or destructor that recursed once per level could exhaust the stack here and crash
    // the test program. The first text is balanced, the second is never closed, and the third
    // nests inside a member that should be a string.
    EXPECT_FALSE(Verify(std::string(200000, '[') + std::string(200000, ']'), decoded));
    EXPECT_FALSE(Verify(std::string(200000, '['), decoded));
    EXPECT_FALSE(Verify("{\"pubkey\":" + std::string(100000, '[') + std::string(100000, ']') + "}", decoded));
    EXPECT_FALSE(Verify(std::string("{\"a\":\"\xff\"}"), decoded));
    // The explicit length keeps the leading NUL; without it the string would end there and merely
    // repeat the empty-text case.
    EXPECT_FALSE(Verify(std::string("\0{}", 3), decoded));
    // A member given twice counts with its last value, which is the value the signature must cover.
    const std::string strTwice = strGood.substr(0, strGood.size() - 1) + ",\"meeting_node\":\"127.0.0.1:1\"}";
    // The first meeting_node still holds the signed value, so a reader that kept the first one
    // would accept this text.
    EXPECT_FALSE(Verify(strTwice, decoded));
}
