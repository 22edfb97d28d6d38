// Hex text: digit values, the forms of HexStr, appending digits to a wiping vector, and the exact-length
// parse every overlay key and signature passes through.
#include "runtime/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/secure.h"

namespace {

TEST(HexDigitValue, EveryCharacter) {
    // The loop counts in int because an unsigned char would never reach 256. Where char is signed,
    // values from 128 up arrive as negative characters, which must give -1 like any other
    // character that is no digit.
    for (int n = 0; n < 256; ++n) {
        const char c = static_cast<char>(n);
        int nExpected = -1;
        if (c >= '0' && c <= '9') nExpected = c - '0';
        if (c >= 'a' && c <= 'f') nExpected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') nExpected = c - 'A' + 10;
        SCOPED_TRACE(n);
        EXPECT_EQ(HexDigitValue(c), nExpected);
        EXPECT_EQ(IsHexDigit(c), nExpected >= 0);
    }
}

TEST(HexStr, Forms) {
    const std::vector<unsigned char> bytes = {0x01, 0xab, 0xcd, 0xef};
    EXPECT_EQ(HexStr(bytes), "01abcdef");
    EXPECT_EQ(HexStr(bytes, HEX_UPPER), "01ABCDEF");
    // Reversal works on whole bytes, and the two digits of each byte keep their order: 01 ab
    // becomes ab01, not ba10.
    EXPECT_EQ(HexStr(bytes, HEX_REVERSED), "efcdab01");
    EXPECT_EQ(HexStr(bytes, HEX_UPPER | HEX_REVERSED), "EFCDAB01");
    EXPECT_EQ(HexStr(std::vector<unsigned char>{}, HEX_REVERSED), "");
}

TEST(AppendHex, StringAndWipingVector) {
    // 0x00 must give two digits, and bytes from 0x80 up must not be widened as negative numbers.
    const std::vector<unsigned char> bytes = {0x00, 0x7f, 0x80, 0xff};
    std::string str = "key ";
    AppendHex(str, bytes);
    EXPECT_EQ(str, "key 007f80ff");

    SecureBytes vch = {'#'};
    AppendHex(vch, bytes);
    EXPECT_EQ(std::string(vch.begin(), vch.end()), "#007f80ff");
}

TEST(ParseHexExact, ExactLengthEitherCase) {
    const std::vector<unsigned char> bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
    EXPECT_EQ(HexStr(bytes), "0001abcdefff");
    EXPECT_EQ(HexStr(std::vector<unsigned char>{}), "");

    struct Case {
        const char* pszName;
        std::string strHex;
        bool fValid;
    };
    // The text must have exactly two digits for each byte of the output, here twelve for six
    // bytes. "0x01abcdefff" has twelve characters too, so it is the x that makes it fail.
    const Case cases[] = {
        {"lower case", "0001abcdefff", true},       {"upper case", "0001ABCDEFFF", true},
        {"mixed case", "0001aBcDeFfF", true},       {"one digit short", "0001abcdeff", false},
        {"one digit long", "0001abcdefff0", false}, {"one byte long", "0001abcdefff00", false},
        {"letter g", "0001abcdefgf", false},        {"space inside", "0001abcd ffff", false},
        {"leading 0x", "0x01abcdefff", false},      {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The size of the output sets the length expected, and the fill value reveals any write.
        // "0001abcdefgf" goes wrong only in its sixth byte, so decoding straight into the output
        // would leave five changed bytes behind.
        std::vector<unsigned char> out(6, 0x5a);
        EXPECT_EQ(ParseHexExact(c.strHex, out), c.fValid);
        if (c.fValid)
            EXPECT_EQ(out, bytes);
        else
            EXPECT_EQ(out, std::vector<unsigned char>(6, 0x5a)) << "a failed parse leaves the output alone";
    }
}

}  // namespace
