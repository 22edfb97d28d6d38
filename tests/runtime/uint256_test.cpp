// Hash values: storage order, numeric comparison, and the hex text form in both directions.
#include "runtime/uint256.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// Readable failure messages.
[[maybe_unused]] static void PrintTo(const uint256& n, std::ostream* os) {
    *os << n.ToHex();
}
[[maybe_unused]] static void PrintTo(const uint160& n, std::ostream* os) {
    *os << n.ToHex();
}

namespace {

// Byte 0 holds the lowest eight bits, so the text is built from the last stored byte down to the
// first. It has a fixed width of two digits per byte, 64 for uint256 and 40 for uint160, with
// leading zeros kept.
TEST(Uint256, ToHexPrintsTheMostSignificantByteFirst) {
    EXPECT_EQ(uint256(1).ToHex(), std::string(63, '0') + "1");
    EXPECT_EQ(uint256().ToHex(), std::string(64, '0'));
    EXPECT_EQ(uint160(0xabcd).ToHex(), std::string(36, '0') + "abcd");
    uint256 n;
    // Byte 31 becomes the leading pair "fe" and byte 0 the trailing pair "0a"; the 30 zero bytes
    // between them give 60 zeros.
    n.data()[31] = 0xfe;
    n.data()[0] = 0x0a;
    EXPECT_EQ(n.ToHex(), "fe" + std::string(60, '0') + "0a");
}

TEST(Uint256, FromHexCases) {
    const std::string s64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    struct Case {
        std::string text;
        std::string expectedHex;  // ToHex of the parsed value
    };
    // Leading whitespace is skipped, then an optional 0x or 0X, then further blanks. Text without
    // a digit at that point gives zero, not an error.
    const Case cases[] = {
        {"0x1", std::string(63, '0') + "1"},
        {"  1", std::string(63, '0') + "1"},
        {"abc", std::string(61, '0') + "abc"},
        {"ABC", std::string(61, '0') + "abc"},
        {"\t 0X  ff", std::string(62, '0') + "ff"},
        {"12zz34", std::string(62, '0') + "12"},  // the run ends at the first non-digit
        {"", std::string(64, '0')},
        {"0x", std::string(64, '0')},
        {"zz", std::string(64, '0')},
        {s64, s64},
        {"7" + s64, s64},  // digits beyond the 64th from the right are ignored
        {"deadbeef" + s64, s64},
        {" 0x" + s64 + " trailing", s64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint256 n(12345);  // FromHex clears what was there
        n.FromHex(c.text);
        EXPECT_EQ(n.ToHex(), c.expectedHex);
        EXPECT_EQ(Uint256FromHex(c.text), n);
    }
    // Digits are paired from the right: "abc" puts bc into byte 0, and the lone a becomes the low
    // half of byte 1, 0x0a.
    EXPECT_EQ(Uint256FromHex("abc").data()[0], 0xbc);
    EXPECT_EQ(Uint256FromHex("abc").data()[1], 0x0a);
    // With 41 digits for a 40-digit type the leading 1 is dropped, so only zeros remain.
    EXPECT_EQ(Uint160FromHex("1" + std::string(40, '0')).ToHex(), std::string(40, '0'));
}

TEST(Uint256, HexRoundTrip) {
    uint256 n;
    // The factor 37 is odd, so all 32 byte values differ and a swapped or lost byte breaks the
    // equality.
    for (size_t i = 0; i < n.size(); ++i) n.data()[i] = static_cast<unsigned char>(i * 37 + 11);
    EXPECT_EQ(Uint256FromHex(n.ToHex()), n);
    uint160 k;
    for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<unsigned char>(255 - i * 5);
    EXPECT_EQ(Uint160FromHex(k.ToHex()), k);
}

TEST(Uint256, ComparesAsUnsignedNumbers) {
    // A comparison that started at byte 0 would call low the greater value; the order has to be
    // decided from byte 31 downwards.
    uint256 high;  // most significant byte set
    high.data()[31] = 1;
    uint256 low;  // every other byte set
    for (size_t i = 0; i < 31; ++i) low.data()[i] = 0xff;
    EXPECT_LT(low, high);
    EXPECT_GT(high, low);
    EXPECT_LT(uint256(0xff), uint256(0x100));
    EXPECT_LE(uint256(5), uint256(5));
    EXPECT_EQ(uint256(5), uint256(5));
    EXPECT_NE(uint256(5), uint256(6));

    std::set<uint256> ordered{high, low, uint256(0), uint256(7)};
    std::vector<uint256> expected{uint256(0), uint256(7), low, high};
    EXPECT_EQ(std::vector<uint256>(ordered.begin(), ordered.end()), expected);

    uint160 a(1), b;
    // This sets the top bit of the 160; read as a signed number, b would be negative and sort
    // before a.
    b.data()[19] = 0x80;
    EXPECT_LT(a, b);
}

TEST(Uint256, ConstructionNullAndBytes) {
    EXPECT_TRUE(uint256().IsNull());
    EXPECT_TRUE(uint256(0).IsNull());
    uint256 n(0x0102030405060708ull);
    EXPECT_FALSE(n.IsNull());
    EXPECT_EQ(n.data()[0], 0x08);
    EXPECT_EQ(n.data()[7], 0x01);
    EXPECT_EQ(n.data()[8], 0x00);
    EXPECT_EQ(n.GetLow64(), 0x0102030405060708ull);
    n.SetNull();
    EXPECT_TRUE(n.IsNull());

    std::vector<unsigned char> v(32);
    v[0] = 0x2a;
    v[31] = 0x80;
    // The vector is taken in storage order, without reversal, and its length must match the type
    // exactly: 31 bytes are refused for uint256 and 32 for uint160.
    const uint256 fromBytes(v);
    EXPECT_EQ(std::vector<unsigned char>(fromBytes.begin(), fromBytes.end()), v);
    EXPECT_EQ(uint256::size(), 32u);
    EXPECT_EQ(uint160::size(), 20u);
    EXPECT_THROW(uint256(std::vector<unsigned char>(31)), std::invalid_argument);
    EXPECT_THROW(uint160(std::vector<unsigned char>(32)), std::invalid_argument);
    EXPECT_NO_THROW(uint160(std::vector<unsigned char>(20)));
}

}  // namespace
