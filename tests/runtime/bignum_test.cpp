// Big numbers: script byte form, compact target form, uint256 conversion, arithmetic and failures.
#include "runtime/bignum.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// Readable failure messages.
[[maybe_unused]] static void PrintTo(const CBigNum& bn, std::ostream* os) {
    *os << bn.GetHex();
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads stand outside the
// unnamed namespace, next to the global types they print.
[[maybe_unused]] static void PrintTo(const uint256& n, std::ostream* os) {
    *os << n.ToHex();
}

namespace {

using Bytes = std::vector<unsigned char>;

// Builds numbers too wide for an int64_t literal; a leading minus sign is accepted.
CBigNum Hex(const std::string& str) {
    CBigNum bn;
    bn.SetHex(str);
    return bn;
}

TEST(BigNum, ScriptBytesKnownForms) {
    struct Case {
        int64_t n;
        Bytes bytes;
    };
    // The bytes are the magnitude, lowest byte first, with the top bit of the last byte as the
    // sign. When the magnitude already uses that bit, one more byte carries the sign: 127 is 7f,
    // 128 is 80 00 and -128 is 80 80. Zero has no bytes at all. The magnitude of INT64_MIN fills
    // eight bytes up to the top bit, so it takes nine.
    const Case cases[] = {
        {0, {}},
        {1, {0x01}},
        {127, {0x7f}},
        {128, {0x80, 0x00}},
        {255, {0xff, 0x00}},
        {256, {0x00, 0x01}},
        {-1, {0x81}},
        {-127, {0xff}},
        {-128, {0x80, 0x80}},
        {-255, {0xff, 0x80}},
        {32767, {0xff, 0x7f}},
        {32768, {0x00, 0x80, 0x00}},
        {-32768, {0x00, 0x80, 0x80}},
        {INT64_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(CBigNum(c.n).ToScriptBytes(), c.bytes);
        EXPECT_EQ(CBigNum::FromScriptBytes(c.bytes), CBigNum(c.n));
    }
}

TEST(BigNum, ScriptBytesRoundTripAndNonMinimalInput) {
    // The range crosses the places where the length changes, at 128 and 32768 on both sides of
    // zero, and the step of 7 lands on zero itself.
    for (int64_t n = -70000; n <= 70000; n += 7) {
        const CBigNum bn(n);
        ASSERT_EQ(CBigNum::FromScriptBytes(bn.ToScriptBytes()), bn) << n;
    }
    const CBigNum big = Hex("-123456789abcdef0123456789abcdef");
    EXPECT_EQ(CBigNum::FromScriptBytes(big.ToScriptBytes()), big);

    // Longer forms than needed are accepted. The sign is read from the last byte alone: 01 80 is
    // -1, while 81 00 is 129 because the set bit stands in the first byte.
    EXPECT_EQ(CBigNum::FromScriptBytes(Bytes{0x00}), CBigNum(0));
    EXPECT_EQ(CBigNum::FromScriptBytes(Bytes{0x80}), CBigNum(0));  // negative zero
    EXPECT_EQ(CBigNum::FromScriptBytes(Bytes{0x00, 0x80}), CBigNum(0));
    EXPECT_EQ(CBigNum::FromScriptBytes(Bytes{0x01, 0x00}), CBigNum(1));
    EXPECT_EQ(CBigNum::FromScriptBytes(Bytes{0x01, 0x80}), CBigNum(-1));
    EXPECT_EQ(CBigNum::FromScriptBytes(Bytes{0x81, 0x00}), CBigNum(129));
    EXPECT_TRUE(CBigNum::FromScriptBytes(Bytes{0x80}).ToScriptBytes().empty());
}

TEST(BigNum, CompactTargetKnownValues) {
    // 2^244 - 1 takes 31 bytes (0x1f) and its top three are 0f ff ff, which gives 0x1f0fffff.
    // Decoding puts those three bytes back above 28 zero bytes, so the result is below the number
    // it came from.
    const CBigNum bnPowLimit = (CBigNum(1) << 244) - 1;
    EXPECT_EQ(bnPowLimit.ToCompactTarget(), 0x1f0fffffu);
    EXPECT_EQ(CBigNum::FromCompactTarget(0x1f0fffff), CBigNum(0x0fffff) << (8 * 28));
    EXPECT_LT(CBigNum::FromCompactTarget(0x1f0fffff), bnPowLimit);

    struct Case {
        uint32_t nCompact;
        std::string hex;
    };
    // The top byte is a length in bytes, bit 0x00800000 the sign and the low 23 bits the leading
    // digits. A length of 5 shifts 123456 left by two bytes; a length of 2 shifts it right by one,
    // leaving 1234. In 0x01803456 the shift leaves nothing but the sign, and the result must be
    // plain zero.
    const Case cases[] = {
        {0x03123456, "123456"},    {0x05123456, "1234560000"},
        {0x03923456, "-123456"},   {0x02123456, "1234"},
        {0x01123456, "12"},        {0x00123456, "0"},
        {0x01803456, "0"},  // negative zero
        {0x04923456, "-12345600"}, {0x20123456, "123456" + std::string(58, '0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nCompact);
        EXPECT_EQ(CBigNum::FromCompactTarget(c.nCompact).GetHex(), c.hex);
    }
}

TEST(BigNum, CompactTargetEncodesAndRoundTrips) {
    struct Case {
        std::string hex;
        uint32_t nCompact;
    };
    // The top bit of the three digit bytes is the sign, so a number that would set it gets a
    // leading zero byte and a length one greater. 0x80 therefore becomes length 2 with 008000, and
    // the 28-byte number starting with ffff becomes 0x1d00ffff.
    const Case cases[] = {
        {"0", 0x00000000},
        {"12", 0x01120000},
        {"80", 0x02008000},
        {"-80", 0x02808000},
        {"1234", 0x02123400},
        {"123456", 0x03123456},
        {"-123456", 0x03923456},
        {"12345678", 0x04123456},  // precision beyond three bytes is dropped
        {"ffff" + std::string(52, '0'), 0x1d00ffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(Hex(c.hex).ToCompactTarget(), c.nCompact);
    }
    // Every value with at most three significant bytes survives the round trip.
    for (int64_t n : {1LL, 0x7fLL, 0x80LL, 0xffffLL, 0x7fffffLL, 0x800000LL, -0x800000LL, -1LL}) {
        // The shifts are whole bytes, so they add zero bytes without spreading the digits over a
        // further byte. 0x800000 has its top bit set and is encoded as 0x04008000; it survives
        // because the byte that is dropped is zero.
        for (unsigned int shift : {0u, 8u, 64u, 200u}) {
            const CBigNum bn = CBigNum(n) << shift;
            SCOPED_TRACE(bn.GetHex());
            EXPECT_EQ(CBigNum::FromCompactTarget(bn.ToCompactTarget()), bn);
        }
    }
    // These forms are already in the shape the encoder produces. Others need not come back:
    // 0x00123456 decodes to zero, which encodes as 0.
    for (uint32_t nCompact : {0x1f0fffffu, 0x1d00ffffu, 0x03123456u, 0x03923456u, 0x1b0404cbu}) {
        EXPECT_EQ(CBigNum::FromCompactTarget(nCompact).ToCompactTarget(), nCompact);
    }
}

TEST(BigNum, Uint256Conversion) {
    uint256 n;
    // All 32 bytes differ, so a reversed or shifted byte order would show.
    for (size_t i = 0; i < n.size(); ++i) n.data()[i] = static_cast<unsigned char>(i + 1);
    const CBigNum bn = CBigNum::FromUint256(n);
    EXPECT_FALSE(bn.IsNegative());
    EXPECT_EQ(bn.GetHex(), n.ToHex());
    EXPECT_EQ(bn.ToUint256(), n);

    uint256 top;
    // Read as script bytes, the set top bit of the last byte would make this number negative.
    top.data()[31] = 0xff;  // stays a positive number
    EXPECT_GT(CBigNum::FromUint256(top), CBigNum(0));

    EXPECT_EQ((-CBigNum(5)).ToUint256(), uint256(5));              // the sign is dropped
    EXPECT_EQ(((CBigNum(1) << 256) + 7).ToUint256(), uint256(7));  // low 32 bytes only
    EXPECT_EQ(CBigNum(0).ToUint256(), uint256());
}

TEST(BigNum, ConstructionAndText) {
    // The magnitude of INT64_MIN does not fit in an int64_t, so negating it in that type would
    // overflow.
    EXPECT_EQ(CBigNum(INT64_MIN).GetHex(), "-8000000000000000");
    EXPECT_EQ(CBigNum(INT64_MAX).GetHex(), "7fffffffffffffff");
    EXPECT_EQ(CBigNum(UINT64_MAX).GetHex(), "ffffffffffffffff");
    EXPECT_EQ(CBigNum(-42).ToString(), "-42");
    EXPECT_EQ(CBigNum(0u).ToString(), "0");
    EXPECT_EQ(CBigNum(0).GetHex(), "0");
    EXPECT_EQ(CBigNum(0xabcu).GetHex(), "abc");

    struct Case {
        std::string text;
        std::string hex;
    };
    // Leading white space, one minus sign and 0x in either case are skipped, and reading stops at
    // the first character that is no hex digit, so "0X10zz" gives 10. Text without digits gives
    // zero, and "-0" has no sign.
    const Case cases[] = {
        {"1f", "1f"}, {"  -0x1F", "-1f"}, {"0X10zz", "10"}, {"", "0"},
        {"xyz", "0"}, {"-", "0"},         {"-0", "0"},      {"\t00ff", "ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Hex(c.text).GetHex(), c.hex);
    }
}

TEST(BigNum, ArithmeticBehavesAsIntegers) {
    const CBigNum a(-7), b(2);
    EXPECT_EQ(a + b, CBigNum(-5));
    EXPECT_EQ(a - b, CBigNum(-9));
    EXPECT_EQ(a * b, CBigNum(-14));
    EXPECT_EQ(a / b, CBigNum(-3));  // truncates toward zero
    // The remainder takes the sign of the dividend, so that quotient times divisor plus remainder
    // gives back the dividend: -3 * 2 - 1 = -7.
    EXPECT_EQ(a % b, CBigNum(-1));
    EXPECT_EQ(CBigNum(7) / CBigNum(-2), CBigNum(-3));
    EXPECT_EQ(-a, CBigNum(7));
    EXPECT_EQ(-CBigNum(0), CBigNum(0));
    EXPECT_EQ(CBigNum(3) << 4, CBigNum(48));
    EXPECT_EQ(CBigNum(48) >> 4, CBigNum(3));
    EXPECT_EQ(CBigNum(1) >> 10, CBigNum(0));

    // 10 + 5 - 20 is -5, times -3 is 15, and 15 / 4 truncates to 3. Shifting 3 left by 65 and
    // right by 64 gives 6 by way of a value wider than 64 bits.
    CBigNum c(10);
    c += 5;
    c -= 20;
    c *= -3;
    EXPECT_EQ(c, CBigNum(15));
    c /= 4;
    EXPECT_EQ(c, CBigNum(3));
    c <<= 65;
    c >>= 64;
    EXPECT_EQ(c, CBigNum(6));
    EXPECT_EQ(c++, CBigNum(6));
    EXPECT_EQ(++c, CBigNum(8));
    EXPECT_EQ(c--, CBigNum(8));
    EXPECT_EQ(--c, CBigNum(6));
    CBigNum z(1);
    --z;
    --z;
    EXPECT_EQ(z, CBigNum(-1));

    EXPECT_LT(CBigNum(-5), CBigNum(3));
    EXPECT_GT(CBigNum(1) << 300, CBigNum(UINT64_MAX));
    EXPECT_TRUE(CBigNum(0).IsZero());
    EXPECT_TRUE(!CBigNum(0));
    EXPECT_FALSE(!CBigNum(-1));
    EXPECT_EQ(CBigNum(5), 5);
}

TEST(BigNum, CopiesAreIndependentValues) {
    CBigNum a(100);
    CBigNum b(a);
    CBigNum c;
    c = a;
    // Changing the source after both copies would show up in b or c if they shared its storage.
    a += 1;
    EXPECT_EQ(b, CBigNum(100));
    EXPECT_EQ(c, CBigNum(100));
    c = c;  // self-assignment keeps the value
    EXPECT_EQ(c, CBigNum(100));
}

TEST(BigNum, SaturatingIntAndLow64) {
    struct Case {
        CBigNum bn;
        int n;
    };
    // Values outside the range of int stop at the nearer limit instead of wrapping. The two
    // neighbours of the limits are computed as int64_t, since the same sum in int would overflow.
    const Case cases[] = {
        {CBigNum(0), 0},
        {CBigNum(-1), -1},
        {CBigNum(INT_MAX), INT_MAX},
        {CBigNum(INT_MIN), INT_MIN},
        {CBigNum(int64_t{INT_MAX} + 1), INT_MAX},
        {CBigNum(int64_t{INT_MIN} - 1), INT_MIN},
        {CBigNum(1) << 100, INT_MAX},
        {-(CBigNum(1) << 100), INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bn.GetHex());
        EXPECT_EQ(c.bn.GetInt(), c.n);
    }
    EXPECT_EQ(CBigNum(UINT64_MAX).GetUint64(), UINT64_MAX);
    // Only the low 64 bits of the magnitude are returned. The sign is dropped, so -9 gives 9 and
    // not its two's complement.
    EXPECT_EQ(((CBigNum(1) << 64) + 9).GetUint64(), 9u);
    EXPECT_EQ(CBigNum(-9).GetUint64(), 9u);
}

TEST(BigNum, FailuresThrowBignumErrorWithTheirTexts) {
    // Returns an empty string when nothing is thrown, so a missing exception fails the text
    // comparison. An exception of another type passes through and fails the test.
    auto text = [](auto fn) -> std::string {
        try {
            fn();
        } catch (const bignum_error& e) {
            return e.what();
        }
        return "";
    };
    // The texts are compared character by character, including the single colon in those of the
    // shift operators. Dividing with /= reports the text of operator/.
    EXPECT_EQ(text([] { (void)(CBigNum(1) / CBigNum(0)); }), "CBigNum::operator/ : BN_div failed");
    EXPECT_EQ(text([] { (void)(CBigNum(1) % CBigNum(0)); }), "CBigNum::operator% : BN_div failed");
    EXPECT_EQ(text([] {
                  CBigNum n(1);
                  n /= 0;
              }),
              "CBigNum::operator/ : BN_div failed");
    // 0x80000000 is one more than the largest int, the type in which OpenSSL's shift functions
    // take their count.
    EXPECT_EQ(text([] { (void)(CBigNum(1) << 0x80000000u); }), "CBigNum:operator<< : BN_lshift failed");
    EXPECT_EQ(text([] { (void)(CBigNum(1) >> 0x80000000u); }), "CBigNum:operator>> : BN_rshift failed");
    EXPECT_EQ(text([] {
                  CBigNum n(1);
                  n <<= 0x80000000u;
              }),
              "CBigNum:operator<<= : BN_lshift failed");
    EXPECT_EQ(text([] {
                  CBigNum n(1);
                  n >>= 0x80000000u;
              }),
              "CBigNum:operator>>= : BN_rshift failed");
    // 2^2040 has its single set bit in the 256th byte, and the length field of the compact form
    // holds at most 255.
    EXPECT_EQ(text([] { (void)(CBigNum(1) << 2040).ToCompactTarget(); }),
              "CBigNum::ToCompactTarget : number too large for compact form");
    static_assert(std::is_base_of_v<std::runtime_error, bignum_error>);
}

}  // namespace
