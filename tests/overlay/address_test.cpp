// .orv address text: known answers, round trips, and the texts ParseOrvAddress must refuse.
#include "overlay/address.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "runtime/hex.h"

namespace {

// Turns a hex literal into a key for the tables below. The check is EXPECT rather than ASSERT
// because ASSERT cannot be used in a function that returns a value, so a bad literal marks the
// test failed but still yields a key.
OrvKey32 KeyFromHex(const std::string& str) {
    OrvKey32 key{};
    EXPECT_TRUE(ParseHexExact(str, key));
    return key;
}

OrvKey32 CountingKey() {
    OrvKey32 key;
    // Bytes 0x00 to 0x1f are all different, so a swapped or dropped byte shows. The first five, 00
    // 01 02 03 04, split into the 5-bit groups 0 0 0 16 4 0 24 4, which are the letters
    // "aaaqeaye".
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
    return key;
}

// Replaces character i by another base32 character, so only the decoded value changes.
std::string AlterCharacter(std::string str, size_t i) {
    // An 'a' becomes 'b' and anything else becomes 'a', so the text always changes yet stays
    // within the alphabet.
    str[i] = str[i] == 'a' ? 'b' : 'a';
    return str;
}

}  // namespace

// Fixed answers are needed besides the round trips, which would still pass if building and parsing
// shared the same mistake.
TEST(OrvAddress, KnownAnswers) {
    // Computed apart from this code: RFC 4648 base32 of key || SHA-256(".orv-checksum-v1" || key)[0..1].
    struct Case {
        OrvKey32 key;
        const char* pszAddress;
    };
    const Case cases[] = {
        {CountingKey(), "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp2miq.orv"},
        // The x-only key of secret key 3 (the first published BIP-340 vector).
        {KeyFromHex("f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"),
         "7eyiuamsldbrasjuj6c7rhksfg2tdscfqnxztmegahyrhphag345vmi.orv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszAddress);
        const std::string strAddress = OrvAddressFromKey(c.key);
        EXPECT_EQ(strAddress, c.pszAddress);
        EXPECT_EQ(strAddress.size(), ORV_ADDRESS_LENGTH);
        OrvKey32 parsed{};
        ASSERT_TRUE(ParseOrvAddress(strAddress, parsed));
        EXPECT_EQ(parsed, c.key);
    }
}

TEST(OrvAddress, RoundTripOfRandomKeys) {
    for (int i = 0; i < 64; ++i) {
        OrvKey32 key;
        // RAND_bytes returns 1 on success; on failure the test stops, because key has no initial
        // value to fall back on.
        ASSERT_EQ(RAND_bytes(key.data(), static_cast<int>(key.size())), 1);
        const std::string strAddress = OrvAddressFromKey(key);
        // The keys differ on each run, so the trace prints the address, from which a failing key
        // can be recovered.
        SCOPED_TRACE(strAddress);
        ASSERT_EQ(strAddress.size(), ORV_ADDRESS_LENGTH);
        EXPECT_TRUE(strAddress.ends_with(".orv"));
        // The first character outside the alphabet must be the dot at index 55, which means
        // exactly 55 base32 characters precede the suffix.
        EXPECT_EQ(strAddress.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), 55u);
        OrvKey32 parsed{};
        ASSERT_TRUE(ParseOrvAddress(strAddress, parsed));
        EXPECT_EQ(parsed, key);
    }
}

TEST(OrvAddress, ParseCases) {
    const OrvKey32 key = CountingKey();
    const std::string strGood = OrvAddressFromKey(key);
    const std::string strBody = strGood.substr(0, 55);
    std::string strUpper = strGood;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : strUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* pszName;
        std::string strText;
        bool fValid;
    };
    // The 34 bytes of key and checksum are 272 bits, and 55 characters carry 275, so three bits of
    // the last one are spare. Characters 52 and 53 hold checksum bits alone, which is why those
    // are altered; changing the last one could touch only spare bits.
    const Case cases[] = {
        {"as made", strGood, true},
        {"upper case", strUpper, true},
        {"upper-case suffix only", strBody + ".ORV", true},
        {"surrounded by white space", " \t\r\n" + strGood + "\r\n \t", true},
        {"base32 characters past the 34th byte", strBody + "aaaa.orv", true},
        {"no suffix", strBody, false},
        {"suffix without the dot", strBody + "orv", false},
        {"other suffix", strBody + ".onion", false},
        {"suffix only", ".orv", false},
        {"empty", "", false},
        {"space inside", strBody.substr(0, 20) + " " + strBody.substr(21) + ".orv", false},
        {"white space before the suffix", strBody + " .orv", false},
        {"digit 1", "1" + strBody.substr(1) + ".orv", false},
        {"digit 8", strBody.substr(0, 30) + "8" + strBody.substr(31) + ".orv", false},
        {"digit 9", strBody.substr(0, 54) + "9.orv", false},
        {"digit 0", "0" + strBody.substr(1) + ".orv", false},
        {"punctuation", strBody.substr(0, 10) + "-" + strBody.substr(11) + ".orv", false},
        {"fill character", strBody + "=.orv", false},
        {"54 characters", strBody.substr(0, 54) + ".orv", false},
        {"checksum altered (second last character)", AlterCharacter(strBody, 53) + ".orv", false},
        {"checksum altered (third last character)", AlterCharacter(strBody, 52) + ".orv", false},
        {"key altered (first character)", AlterCharacter(strBody, 0) + ".orv", false},
    };
    OrvKey32 sentinel;
    // No byte of the counting key reaches 0x77, so an output that was cleared or partly written on
    // refusal differs from the sentinel.
    sentinel.fill(0x77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        OrvKey32 parsed = sentinel;
        EXPECT_EQ(ParseOrvAddress(c.strText, parsed), c.fValid) << c.strText;
        EXPECT_EQ(parsed, c.fValid ? key : sentinel) << "a refused address leaves the key alone";
    }
}

// Only the ending counts here, after outer white space and letter case are set aside: ".orv" alone
// passes, although ParseOrvAddress refuses it.
TEST(OrvAddress, SuffixCheck) {
    struct Case {
        const char* pszText;
        bool fSuffix;
    };
    const Case cases[] = {
        {"abc.orv", true},   {"ABC.ORV", true},    {"  abc.orv\r\n", true}, {".orv", true},
        {"abc.orv.", false}, {"abc.orvx", false},  {"abcorv", false},       {"", false},
        {"abc.or v", false}, {"abc.orv x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HasOrvSuffix(c.pszText), c.fSuffix) << "'" << c.pszText << "'";
}

TEST(OrvAddress, NormalisedText) {
    // Letters are lowered and white space is cut from both ends only; an inner space stays, and a
    // text of nothing but white space becomes empty.
    EXPECT_EQ(NormaliseOrvText(" \tAbC.OrV\r\n"), "abc.orv");
    EXPECT_EQ(NormaliseOrvText("a b"), "a b");
    EXPECT_EQ(NormaliseOrvText(" \r\n\t"), "");
}
