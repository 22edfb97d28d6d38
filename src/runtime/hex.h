// Hex text for every subsystem: digit values, lowercase (or uppercase) digits of byte strings in stored
// or reversed order, and the strict parse of overlay keys and signatures (exact lengths only, so a
// truncated or padded key in a descriptor, an event or a key file is refused rather than guessed at).
// No globals, no locks; any thread may call these.
#pragma once

#include <span>
#include <string>
#include <string_view>

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

// 0..15 for a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(char c);
inline bool IsHexDigit(char c) {
    return HexDigitValue(c) >= 0;
}

// Forms of HexStr, combined with |.
enum HexForm : unsigned {
    HEX_LOWER = 0,
    HEX_UPPER = 1,     // 'A'..'F' instead of 'a'..'f'
    HEX_REVERSED = 2,  // the last byte first: a little-endian number, most significant digits first
};

// Two digits per byte, most significant nibble first: lowercase and in stored order unless nForm says
// otherwise.
std::string HexStr(std::span<const unsigned char> bytes, unsigned nForm = HEX_LOWER);

// Appends the lowercase digits of the bytes to out, a string or a byte vector; secrets go into a
// SecureBytes this way and never pass through an ordinary std::string.
template <typename Container>
void AppendHex(Container& out, std::span<const unsigned char> bytes) {
    using Char = typename Container::value_type;
    for (unsigned char b : bytes) {
        out.push_back(static_cast<Char>(HEX_DIGITS[b >> 4]));
        out.push_back(static_cast<Char>(HEX_DIGITS[b & 0x0f]));
    }
}

// Reads exactly 2 * out.size() hex digits (upper or lower case) into out. Fails (false) on any other
// length or on a pair that is not hexadecimal; out is then left unchanged.
bool ParseHexExact(std::string_view strHex, std::span<unsigned char> out);
