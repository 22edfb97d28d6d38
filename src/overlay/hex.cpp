/*
 * Turns bytes into lowercase hex text and back, with HexDigitValue both vetting and decoding the
 * digits on the way in.
 */
#include "overlay/hex.h"

namespace {

// The -1 for a non-digit is what OrvParseHex's first pass looks for.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string OrvHex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string str;
    str.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        str.push_back(kDigits[b >> 4]);
        str.push_back(kDigits[b & 0x0f]);
    }
    return str;
}

bool OrvParseHex(std::string_view strHex, std::span<unsigned char> out) {
    if (strHex.size() != out.size() * 2) return false;
    // Checked in full before anything is written, so a failure never leaves half a key behind.
    for (char c : strHex)
        if (HexDigitValue(c) < 0) return false;
    // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<unsigned char>(HexDigitValue(strHex[2 * i]) << 4 | HexDigitValue(strHex[2 * i + 1]));
    return true;
}
