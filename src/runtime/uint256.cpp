/*
 * Converts fixed-width hash values between stored bytes, least significant first, and hex text,
 * most significant digit first, so both directions reverse the order. Parsing reports no error:
 * text without leading digits yields zero. The free functions wrap the member conversions for the
 * two concrete widths.
 */
#include "runtime/uint256.h"

#include <stdexcept>

#include "runtime/hex.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

template <unsigned int BITS>
base_uint<BITS>::base_uint(std::span<const unsigned char> bytes) {
    if (bytes.size() != WIDTH) {
        throw std::invalid_argument("base_uint : expected " + std::to_string(WIDTH) + " bytes, got " +
                                    std::to_string(bytes.size()));
    }
    std::memcpy(data_, bytes.data(), WIDTH);
}

template <unsigned int BITS>
std::string base_uint<BITS>::ToHex() const {
    return HexStr(std::span<const unsigned char>(data_, WIDTH), HEX_REVERSED);
}

template <unsigned int BITS>
void base_uint<BITS>::FromHex(std::string_view str) {
    SetNull();
    size_t pos = 0;
    while (pos < str.size() && IsSpace(str[pos])) ++pos;
    // A lone "0" fails the length test and stays a digit.
    if (pos + 1 < str.size() && str[pos] == '0' && (str[pos + 1] == 'x' || str[pos + 1] == 'X')) {
        pos += 2;
        while (pos < str.size() && IsSpace(str[pos])) ++pos;
    }
    const size_t begin = pos;
    while (pos < str.size() && HexDigitValue(str[pos]) >= 0) ++pos;

    // Walk the run from its right end: each byte takes the last two unused digits.
    size_t end = pos;
    // "abc" gives data_[0] = 0xbc, then data_[1] = 0x0a; SetNull has already zeroed the rest.
    for (size_t i = 0; i < WIDTH && end > begin; ++i) {
        unsigned char c = static_cast<unsigned char>(HexDigitValue(str[--end]));
        if (end > begin) c |= static_cast<unsigned char>(HexDigitValue(str[--end]) << 4);
        data_[i] = c;
    }
}

// The out-of-line members are defined here, so another width needs its own instantiation to link.
template class base_uint<256>;
template class base_uint<160>;

uint256 Uint256FromHex(std::string_view str) {
    uint256 n;
    n.FromHex(str);
    return n;
}

uint160 Uint160FromHex(std::string_view str) {
    uint160 n;
    n.FromHex(str);
    return n;
}

std::string ShortHex(const uint256& hash, size_t nChars) {
    // Leading zeros count: the value 1 with nChars 6 gives "000000".
    return hash.ToHex().substr(0, nChars);
}
