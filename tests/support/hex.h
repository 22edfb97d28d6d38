// Hex text for test vectors and byte-for-byte expectations, written apart from the node's own hex code
// so that no test checks node code against itself: lowercase out, two digits per byte in stored order;
// in, pairs of hex digits in either case. Header only, for every suite.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvtest {

// The bytes of any byte container (std::vector, SecureBytes, CPrivKey, a CDataStream's unread part,
// std::string) as lowercase hex.
template <typename Bytes>
std::string ToHex(const Bytes& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string str;
    for (const auto c : bytes) {
        const auto n = static_cast<unsigned char>(c);
        str += DIGITS[n >> 4];
        str += DIGITS[n & 15];
    }
    return str;
}

// The bytes of hex text, in a std::vector or another byte container (FromHex<CPrivKey>,
// FromHex<SecureBytes> for secrets). Text of odd length or with a character that is not a hex digit is
// a mistake in the test: it fails the test and gives the bytes of the pairs before the mistake.
template <typename Bytes = std::vector<unsigned char>>
Bytes FromHex(const std::string& str) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes vch;
    vch.reserve(str.size() / 2);
    for (size_t i = 0; i + 1 < str.size(); i += 2) {
        const int nHigh = digit(str[i]), nLow = digit(str[i + 1]);
        if (nHigh < 0 || nLow < 0) {
            ADD_FAILURE() << "not hex: \"" << str << "\"";
            return vch;
        }
        vch.push_back(static_cast<unsigned char>(nHigh << 4 | nLow));
    }
    EXPECT_EQ(str.size() % 2, 0u) << "odd length hex: \"" << str << "\"";
    return vch;
}

}  // namespace orvtest
