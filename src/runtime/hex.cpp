/*
 * Converts between bytes and hex text, with HexDigitValue as the single judge of what counts as a
 * digit.
 */
#include "runtime/hex.h"

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string HexStr(std::span<const unsigned char> bytes, unsigned nForm) {
    static constexpr char kUpperDigits[] = "0123456789ABCDEF";
    const char* const pDigits = (nForm & HEX_UPPER) ? kUpperDigits : HEX_DIGITS;
    const bool fReversed = (nForm & HEX_REVERSED) != 0;
    std::string str;
    str.reserve(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Only the byte order is reversed, never the two digits of a byte: 12 ab becomes "ab12".
        const unsigned char b = fReversed ? bytes[bytes.size() - 1 - i] : bytes[i];
        str.push_back(pDigits[b >> 4]);
        str.push_back(pDigits[b & 0x0f]);
    }
    return str;
}

bool ParseHexExact(std::string_view strHex, std::span<unsigned char> out) {
    if (strHex.size() != out.size() * 2) return false;
    // Checked in full before anything is written, so a failure never leaves half a key behind.
    for (char c : strHex)
        if (!IsHexDigit(c)) return false;
    // Each digit passed the check above, so no -1 reaches the shift; "2f" gives 2 << 4 | 15 = 47.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<unsigned char>(HexDigitValue(strHex[2 * i]) << 4 | HexDigitValue(strHex[2 * i + 1]));
    return true;
}
