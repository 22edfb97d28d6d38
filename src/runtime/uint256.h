// Fixed-width hash values: uint256 (block, transaction and merkle hashes; proof-of-work hashes compared
// with targets) and uint160 (key hashes). Plain values stored least significant byte first, so the bytes
// of a digest are the value's bytes in digest order. No globals, no locks; any thread may use them.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

template <unsigned int BITS>
class base_uint {
public:
    static constexpr size_t WIDTH = BITS / 8;
    static_assert(BITS % 8 == 0 && BITS >= 64, "whole bytes, at least the 64 bits GetLow64 reads");

    constexpr base_uint() : data_{} {}

    // The integer's value; the bytes above the low eight stay zero.
    constexpr explicit base_uint(uint64_t n) : data_{} {
        for (size_t i = 0; i < 8 && i < WIDTH; ++i) data_[i] = static_cast<unsigned char>(n >> (8 * i));
    }

    // Takes exactly WIDTH bytes in storage order (least significant first); any other length throws
    // std::invalid_argument, because a truncated or padded hash would silently name something else.
    explicit base_uint(std::span<const unsigned char> bytes);

    bool IsNull() const {
        return std::all_of(std::begin(data_), std::end(data_), [](unsigned char c) { return c == 0; });
    }
    void SetNull() { std::memset(data_, 0, WIDTH); }

    // Lowercase hex, most significant byte first: 2 * WIDTH characters.
    std::string ToHex() const;

    // Clears the value, then parses: leading white space, an optional "0x"/"0X" followed by optional
    // white space, then the longest run of hex digits. Digits fill the value from the least significant
    // byte upward, two per byte, taken from the right; a lone leftover digit fills a low nibble. Digits
    // beyond the value's width (the leftmost ones) and anything after the run are ignored.
    void FromHex(std::string_view str);

    // The low 64 bits; a cheap bucket key for values that are already uniformly distributed hashes.
    uint64_t GetLow64() const {
        uint64_t n = 0;
        for (size_t i = 0; i < 8; ++i) n |= uint64_t{data_[i]} << (8 * i);
        return n;
    }

    unsigned char* begin() { return data_; }
    unsigned char* end() { return data_ + WIDTH; }
    const unsigned char* begin() const { return data_; }
    const unsigned char* end() const { return data_ + WIDTH; }
    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    static constexpr size_t size() { return WIDTH; }

    // Compares as unsigned numbers: the last byte is the most significant.
    int Compare(const base_uint& other) const {
        for (size_t i = WIDTH; i-- > 0;) {
            if (data_[i] != other.data_[i]) return data_[i] < other.data_[i] ? -1 : 1;
        }
        return 0;
    }
    friend bool operator==(const base_uint& a, const base_uint& b) {
        return std::memcmp(a.data_, b.data_, WIDTH) == 0;
    }
    friend std::strong_ordering operator<=>(const base_uint& a, const base_uint& b) {
        return a.Compare(b) <=> 0;
    }

    // Raw bytes in storage order, whatever the stream type.
    template <typename Stream>
    void Serialize(Stream& s) const {
        s.write(std::span<const unsigned char>(data_, WIDTH));
    }
    template <typename Stream>
    void Unserialize(Stream& s) {
        s.read(std::span<unsigned char>(data_, WIDTH));
    }

protected:
    unsigned char data_[WIDTH];
};

class uint256 : public base_uint<256> {
public:
    using base_uint<256>::base_uint;
    constexpr uint256() = default;
    uint256(const base_uint<256>& b) : base_uint<256>(b) {}
};

class uint160 : public base_uint<160> {
public:
    using base_uint<160>::base_uint;
    constexpr uint160() = default;
    uint160(const base_uint<160>& b) : base_uint<160>(b) {}
};

// The first nChars digits of hash.ToHex() (all 64 when nChars is larger): the short name log lines give a
// hash, e.g. 6 digits for a transaction and 14 for a block.
std::string ShortHex(const uint256& hash, size_t nChars);

// Parsing shorthands with the rules of FromHex.
uint256 Uint256FromHex(std::string_view str);
uint160 Uint160FromHex(std::string_view str);

extern template class base_uint<256>;
extern template class base_uint<160>;
