// CBigNum: arbitrary-precision signed integer over an owned OpenSSL BIGNUM, with value semantics
// (copying copies the number). Used for proof-of-work targets (compact form) and script numbers
// (script byte form). No globals, no locks. Every OpenSSL failure, division by zero included, throws
// bignum_error with a message naming the operation.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/handles.h"
#include "runtime/uint256.h"

struct bignum_st;  // OpenSSL's BIGNUM

class bignum_error : public std::runtime_error {
public:
    explicit bignum_error(const std::string& message) : std::runtime_error(message) {}
};

// Scratch space for one multiplication or division (a fresh context per operation). Throws
// bignum_error("CAutoBN_CTX : BN_CTX_new() returned NULL") when none can be allocated.
UniqueBnCtx NewBnCtx();

class CBigNum {
public:
    CBigNum();  // zero
    CBigNum(const CBigNum& b);
    CBigNum& operator=(const CBigNum& b);
    ~CBigNum();

    // Integer values; negative values keep their sign.
    CBigNum(int n) : CBigNum() { SetInt64(n); }
    CBigNum(long n) : CBigNum() { SetInt64(n); }
    CBigNum(long long n) : CBigNum() { SetInt64(n); }
    CBigNum(unsigned int n) : CBigNum() { SetUint64(n); }
    CBigNum(unsigned long n) : CBigNum() { SetUint64(n); }
    CBigNum(unsigned long long n) : CBigNum() { SetUint64(n); }

    // The uint256 as a non-negative number.
    static CBigNum FromUint256(const uint256& n);
    // The 32 least significant bytes of the magnitude; the sign is dropped.
    uint256 ToUint256() const;

    // Script number byte form: magnitude little-endian, the top bit of the last byte is the sign, zero
    // is the empty vector. A magnitude whose top byte has its high bit set gets one extra byte
    // (0x00, or 0x80 when negative). The reader accepts non-minimal forms (0x00 0x80 is zero).
    static CBigNum FromScriptBytes(std::span<const unsigned char> bytes);
    std::vector<unsigned char> ToScriptBytes() const;

    // Compact target form: size byte (bits 24-31), then up to three most significant bytes of the
    // magnitude, the top bit of the first one being the sign. ToCompactTarget keeps only those three
    // bytes of precision.
    static CBigNum FromCompactTarget(uint32_t nCompact);
    uint32_t ToCompactTarget() const;

    // Optional white space, optional '-', optional "0x"/"0X", then hex digits, most significant first;
    // parsing stops at the first other character.
    void SetHex(std::string_view str);
    // Lowercase hex without leading zeros, "-" before negative values, "0" for zero.
    std::string GetHex() const;
    // Decimal text.
    std::string ToString() const;

    // Saturating conversion for script counts and indices: values above INT32_MAX give INT32_MAX, values
    // below INT32_MIN give INT32_MIN.
    int GetInt() const;
    // The magnitude's low 64 bits (the sign is dropped).
    uint64_t GetUint64() const;

    bool IsZero() const;
    bool IsNegative() const;
    bool operator!() const { return IsZero(); }

    CBigNum& operator+=(const CBigNum& b);
    CBigNum& operator-=(const CBigNum& b);
    CBigNum& operator*=(const CBigNum& b);
    CBigNum& operator/=(const CBigNum& b);  // truncates toward zero
    CBigNum& operator%=(const CBigNum& b);  // remainder takes the dividend's sign
    // Shifts act on the magnitude and keep the sign: (-5) >> 1 is -2.
    CBigNum& operator<<=(unsigned int shift);
    CBigNum& operator>>=(unsigned int shift);
    CBigNum& operator++();
    CBigNum operator++(int);
    CBigNum& operator--();
    CBigNum operator--(int);

    friend CBigNum operator+(const CBigNum& a, const CBigNum& b);
    friend CBigNum operator-(const CBigNum& a, const CBigNum& b);
    friend CBigNum operator-(const CBigNum& a);
    friend CBigNum operator*(const CBigNum& a, const CBigNum& b);
    friend CBigNum operator/(const CBigNum& a, const CBigNum& b);
    friend CBigNum operator%(const CBigNum& a, const CBigNum& b);
    friend CBigNum operator<<(const CBigNum& a, unsigned int shift);
    friend CBigNum operator>>(const CBigNum& a, unsigned int shift);

    friend bool operator==(const CBigNum& a, const CBigNum& b);
    friend std::strong_ordering operator<=>(const CBigNum& a, const CBigNum& b);

    friend void swap(CBigNum& a, CBigNum& b) noexcept { a.bn_.swap(b.bn_); }

    // The underlying number, for OpenSSL calls that this class does not wrap. Owned by this object.
    const bignum_st* get() const { return bn_.get(); }
    bignum_st* get() { return bn_.get(); }

private:
    void SetInt64(int64_t n);
    void SetUint64(uint64_t n);

    struct BnFree {
        void operator()(bignum_st* bn) const;
    };
    std::unique_ptr<bignum_st, BnFree> bn_;
};
