// Base58, Base58Check and addresses: fixed encodings, the white-space and alphabet rules of the
// decoder, round trips of arbitrary bytes, checksum tampering and the version byte.
#include "consensus/address.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "consensus/key.h"
#include "runtime/hash.h"
#include "support/hex.h"

namespace {

using orvtest::FromHex;

// These tests pin three layers that build on one another: plain Base58, Base58 with a checksum,
// and addresses made from a version byte and a key hash. Each layer is first held to fixed
// strings, which catches an encoder and decoder that are wrong in the same way, and then to round
// trips or damaged text. The small helpers supply byte strings and a recognisable hash. The tests
// share no mutable state, so they can run in any order.
std::vector<unsigned char> Bytes(const std::string& str) {
    return std::vector<unsigned char>(str.begin(), str.end());
}

// Each byte equals its index, 0x00 up to 0x13, so a reversed, shifted or cut hash can't compare
// equal by chance.
uint160 HashOfCounting() {
    uint160 hash;
    for (size_t i = 0; i < hash.size(); i++) hash.begin()[i] = static_cast<unsigned char>(i);
    return hash;
}

const char* const pszAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

// Leading zero bytes become one '1' each and the rest is a base-58 number. For 0000ff00 that gives
// "11", then 65280 = 19*3364 + 23*58 + 30, whose digits are L, Q and X.
TEST(AddressTest, Base58KnownEncodings) {
    const struct {
        std::vector<unsigned char> vch;
        const char* psz;
    } cases[] = {
        {{}, ""},
        {{0x00}, "1"},
        {{0x00, 0x00}, "11"},
        {{0x61}, "2g"},
        {Bytes("bbb"), "a3gV"},
        {Bytes("ccc"), "aPEr"},
        {Bytes("hello world"), "StV1DL6CwTryKyV"},
        {Bytes("simply a long string"), "2cFupjhnEsSn59qHXstmK2ffpLv2"},
        {orvtest::FromHex("00eb15231dfceb60925886b67d065299925915aeb172c06647"),
         "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
        {{0xff}, "5Q"},
        {{0x80}, "3D"},
        {orvtest::FromHex("0000ff00"), "11LQX"},
        {orvtest::FromHex("ffffffffffffffffffff"), "FPBt6CHo3fovdL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.psz);
        EXPECT_EQ(EncodeBase58(c.vch), c.psz);
        // The filler byte makes a decoder that appends to its output, or leaves it untouched for
        // empty text, fail the comparison.
        std::vector<unsigned char> vch{0xAA};
        ASSERT_TRUE(DecodeBase58(c.psz, vch));
        EXPECT_EQ(vch, c.vch);
        ASSERT_TRUE(DecodeBase58(std::string(c.psz), vch));
        EXPECT_EQ(vch, c.vch);
    }
}

// White space is accepted around the digits but not among them: once a space follows a digit, only
// more white space may come. The embedded NUL case carries an explicit length of 5, because a
// plain literal would end at the NUL and decode as a valid "2g".
TEST(AddressTest, Base58DecoderWhiteSpaceAndAlphabet) {
    const struct {
        const char* pszName;
        std::string str;
        bool fOk;
        std::vector<unsigned char> vch;
    } cases[] = {
        {"leading and trailing white space", " \t\n 2g \r\n\v\f", true, {0x61}},
        {"only white space", "  \t ", true, {}},
        {"leading ones after white space", "  11LQX", true, orvtest::FromHex("0000ff00")},
        {"space between digits", "2 g", false, {}},
        {"junk after trailing space", "2g x", false, {}},
        {"zero", "20", false, {}},
        {"capital O", "2O", false, {}},
        {"capital I", "I2", false, {}},
        {"small l", "2l", false, {}},
        {"punctuation", "2g!", false, {}},
        {"high byte", "2g\xC3\xA9", false, {}},
        {"embedded NUL",
         std::string("2g\0"
                     "2g",
                     5),
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<unsigned char> vch{0xAA};
        EXPECT_EQ(DecodeBase58(c.str, vch), c.fOk);
        // The output after a refusal is left unchecked here; only the checksummed decoder is held
        // to clearing it.
        if (c.fOk) {
            EXPECT_EQ(vch, c.vch);
        }
    }
}

TEST(AddressTest, Base58RoundTripsArbitraryBytes) {
    // Fixed inputs cover a set top bit and zero bytes at the front and at the end, where only
    // those at the front may turn into '1' characters.
    std::vector<std::vector<unsigned char>> inputs = {
        {0x80}, {0x00, 0x80}, {0xff, 0x00}, {0x00, 0x00, 0xff}, {0x80, 0x00, 0x00}, {0x7f}, {0x01, 0x00},
    };
    for (int i = 0; i < 400; i++) {
        unsigned char header[3];
        ASSERT_EQ(RAND_bytes(header, sizeof(header)), 1);
        // About a third of the rounds ask for 0 to 3 zero bytes in front; the others get none
        // here.
        std::vector<unsigned char> vch(header[0] % 3 == 0 ? header[1] % 4 : 0, 0x00);  // leading zeros
        std::vector<unsigned char> vchBody(header[2] % 48);
        // The body length runs from 0 to 47, and an empty body has no bytes to fill and no first
        // byte to change.
        if (!vchBody.empty()) {
            ASSERT_EQ(RAND_bytes(vchBody.data(), static_cast<int>(vchBody.size())), 1);
        }
        if (!vchBody.empty() && i % 2 == 0) vchBody[0] |= 0x80;  // top byte of the number at 0x80 or above
        vch.insert(vch.end(), vchBody.begin(), vchBody.end());
        inputs.push_back(vch);
    }
    for (const auto& vch : inputs) {
        const std::string str = EncodeBase58(vch);
        std::vector<unsigned char> vchBack;
        ASSERT_TRUE(DecodeBase58(str, vchBack)) << str;
        EXPECT_EQ(vchBack, vch) << str;
        EXPECT_EQ(str.find_first_not_of(pszAlphabet), std::string::npos);
    }
}

TEST(AddressTest, Base58CheckRoundTripAndTamper) {
    const std::vector<unsigned char> vchPayload = Bytes("payload of a check string");
    const std::string str = EncodeBase58Check(vchPayload);
    std::vector<unsigned char> vch;
    ASSERT_TRUE(DecodeBase58Check(str, vch));
    EXPECT_EQ(vch, vchPayload);
    ASSERT_TRUE(DecodeBase58Check(str.c_str(), vch));
    EXPECT_EQ(vch, vchPayload);

    // An empty payload still encodes to text, since the checksum is written regardless.
    EXPECT_EQ(EncodeBase58Check({}), "3QJmnh");
    ASSERT_TRUE(DecodeBase58Check("3QJmnh", vch));
    EXPECT_TRUE(vch.empty());
    ASSERT_TRUE(DecodeBase58Check("1Wh4bh", vch));
    EXPECT_EQ(vch, std::vector<unsigned char>{0x00});

    // Every single-character change breaks the checksum.
    for (size_t i = 0; i < str.size(); i++) {
        std::string strBad = str;
        // The replacement always differs from the original and stays inside the alphabet, so the
        // refusal has to come from the checksum rather than from an invalid character.
        strBad[i] = (strBad[i] == 'z') ? 'y' : 'z';
        vch = {0xAA};
        EXPECT_FALSE(DecodeBase58Check(strBad, vch)) << "position " << i;
        EXPECT_TRUE(vch.empty());
    }
    // The first four decode to 0, 1, 3 and 1 bytes, too few to hold a four-byte checksum; the last
    // fails on its '0'.
    for (const char* psz : {"", "1", "111", "2g", "0abc"}) {
        vch = {0xAA};
        EXPECT_FALSE(DecodeBase58Check(psz, vch)) << psz;
        EXPECT_TRUE(vch.empty());
    }
}

TEST(AddressTest, KnownAddresses) {
    EXPECT_EQ(AddressFromKeyHash(uint160()), "B4T5ciTCkWauSqVAcVKy88ofjcSasUkSYU");
    uint160 hashMax;
    for (unsigned char& c : hashMax) c = 0xff;
    EXPECT_EQ(AddressFromKeyHash(hashMax), "BTngbpkVTh3nGGdFdufHcG5TN7hXRi9hqj");
    EXPECT_EQ(AddressFromKeyHash(HashOfCounting()), "B4T6pk2q5rdNmoYigB3PiZT5qJB6gZjQT4");

    uint160 hash;
    ASSERT_TRUE(KeyHashFromAddress("B4T6pk2q5rdNmoYigB3PiZT5qJB6gZjQT4", hash));
    EXPECT_EQ(hash, HashOfCounting());
}

TEST(AddressTest, KeyAddressesRoundTrip) {
    for (int i = 0; i < 10; i++) {
        CKey key;
        key.MakeNewKey();
        const std::vector<unsigned char> vchPubKey = key.GetPubKey();
        const std::string strAddress = AddressFromPubKey(vchPubKey);
        // The lowest and highest hashes in KnownAddresses both give 34 characters starting with
        // 'B'. Every other hash gives a number between those two, so its length and first letter
        // are the same.
        EXPECT_EQ(strAddress.size(), 34u) << strAddress;
        EXPECT_EQ(strAddress[0], 'B') << strAddress;
        uint160 hash;
        ASSERT_TRUE(KeyHashFromAddress(strAddress, hash));
        // Hashing the public key directly checks the result without relying on the address
        // encoder.
        EXPECT_EQ(hash, Hash160(vchPubKey));
        EXPECT_EQ(AddressFromKeyHash(hash), strAddress);
    }
}

TEST(AddressTest, KeyHashFromAddressRefusals) {
    const std::string strGood = AddressFromKeyHash(HashOfCounting());

    // Another version byte: decodes, fills the hash, but is not an address of this chain.
    std::vector<unsigned char> vchV0(1, 0x00);
    // A named copy is needed because begin() and end() must belong to the same object; two calls
    // to HashOfCounting() would give iterators into two temporaries.
    const uint160 hashCounting = HashOfCounting();
    vchV0.insert(vchV0.end(), hashCounting.begin(), hashCounting.end());
    const std::string strV0 = EncodeBase58Check(vchV0);
    // The text starts with "11" because both the version and the first hash byte are zero.
    EXPECT_EQ(strV0, "112D2adLM3UKy4Z4giRbReR6gjWuvHUqB");
    std::vector<unsigned char> vch;
    ASSERT_TRUE(DecodeBase58Check(strV0, vch));
    EXPECT_EQ(vch.size(), 21u);
    uint160 hash;
    EXPECT_FALSE(KeyHashFromAddress(strV0, hash));
    // The hash is written even though the call returned false, so callers must go by the result
    // and not by the hash.
    EXPECT_EQ(hash, HashOfCounting());

    // A payload one byte short, and one byte long, with the right version.
    std::vector<unsigned char> vchShort(1, ADDRESS_VERSION);
    // Leaving off the final 0x13 makes 20 bytes instead of 21. Adding 0x13 and 0x14 below makes
    // 22, a whole hash with one byte too many.
    vchShort.insert(vchShort.end(), hashCounting.begin(), hashCounting.end() - 1);
    std::vector<unsigned char> vchLong = vchShort;
    vchLong.push_back(0x13);
    vchLong.push_back(0x14);
    EXPECT_EQ(EncodeBase58Check(vchShort), "3HBu5297pKVdentbN7MUoaBSZh9BjuhbG");
    // Both payloads carry a valid checksum and the right version, so only their length can cause
    // the refusal.
    EXPECT_FALSE(KeyHashFromAddress(EncodeBase58Check(vchShort), hash));
    EXPECT_FALSE(KeyHashFromAddress(EncodeBase58Check(vchLong), hash));

    for (size_t i = 0; i < strGood.size(); i++) {
        std::string strBad = strGood;
        strBad[i] = (strBad[i] == 'z') ? 'y' : 'z';
        EXPECT_FALSE(KeyHashFromAddress(strBad, hash)) << "position " << i;
    }
    EXPECT_FALSE(KeyHashFromAddress("", hash));
    EXPECT_FALSE(KeyHashFromAddress(strGood.substr(0, 33), hash));
    // A '1' at the end is a zero digit that multiplies the number by 58, unlike one at the front,
    // which stands for a zero byte.
    EXPECT_FALSE(KeyHashFromAddress(strGood + "1", hash));
    // The decoder's tolerance for surrounding white space carries through to addresses.
    EXPECT_TRUE(KeyHashFromAddress("  " + strGood + "\n", hash));
}
