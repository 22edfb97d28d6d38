/*
 * Converts numbers between OpenSSL's sign-and-magnitude form and integers, bytes, compact targets
 * and text, and does arithmetic on them. The script and compact readers turn their input into a
 * big-endian magnitude for LoadBigEndian, and the writers start from MagnitudeBigEndian. Binary
 * operators build a fresh result; -=, /= and %= go through them, while +=, *= and the shifts work
 * in place.
 */
#include "runtime/bignum.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>

#include "runtime/hex.h"

namespace {

// A fixed list, so parsing does not depend on the locale as isspace would.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The magnitude as big-endian bytes; empty for zero.
std::vector<unsigned char> MagnitudeBigEndian(const BIGNUM* bn) {
    std::vector<unsigned char> v(static_cast<size_t>(BN_num_bytes(bn)));
    if (!v.empty()) BN_bn2bin(bn, v.data());
    return v;
}

// Replaces bn by the big-endian magnitude, then applies the sign.
void LoadBigEndian(BIGNUM* bn, const std::vector<unsigned char>& be, bool fNegative) {
    if (BN_bin2bn(be.data(), static_cast<int>(be.size()), bn) == nullptr) {
        throw bignum_error("CBigNum : BN_bin2bn failed");
    }
    // Comes after the load because OpenSSL puts no sign on zero: a zero magnitude with fNegative
    // set stays plain zero.
    BN_set_negative(bn, fNegative ? 1 : 0);
}

}  // namespace

UniqueBnCtx NewBnCtx() {
    UniqueBnCtx ctx(BN_CTX_new());
    if (!ctx) throw bignum_error("CAutoBN_CTX : BN_CTX_new() returned NULL");
    return ctx;
}

// Kept out of the header, which does not include the OpenSSL header that declares BN_free.
void CBigNum::BnFree::operator()(bignum_st* bn) const {
    BN_free(bn);
}

CBigNum::CBigNum() : bn_(BN_new()) {
    if (!bn_) throw bignum_error("CBigNum : BN_new failed");
}

// Once the delegated constructor returns, the object counts as constructed, so a throw in the body
// still runs the destructor and frees bn_.
CBigNum::CBigNum(const CBigNum& b) : CBigNum() {
    if (BN_copy(bn_.get(), b.bn_.get()) == nullptr) {
        throw bignum_error("CBigNum::CBigNum(const CBigNum&) : BN_copy failed");
    }
}

CBigNum& CBigNum::operator=(const CBigNum& b) {
    if (BN_copy(bn_.get(), b.bn_.get()) == nullptr) throw bignum_error("CBigNum::operator= : BN_copy failed");
    return *this;
}

CBigNum::~CBigNum() = default;

void CBigNum::SetUint64(uint64_t n) {
    // BN_ULONG has 32 bits in some OpenSSL builds, where the upper half of n would be lost; such a
    // build stops here.
    static_assert(sizeof(BN_ULONG) >= sizeof(uint64_t), "BN_set_word must take a full 64-bit word");
    if (!BN_set_word(bn_.get(), n))
        throw bignum_error("CBigNum conversion from unsigned long : BN_set_word failed");
}

void CBigNum::SetInt64(int64_t n) {
    // The magnitude of INT64_MIN does not fit an int64_t; compute it unsigned.
    const uint64_t nMagnitude = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    // INT64_MIN casts to 2^63, and 0 - 2^63 wraps to 2^63 again, the right magnitude. BN_set_word
    // clears the sign, so the sign must be set afterwards.
    SetUint64(nMagnitude);
    BN_set_negative(bn_.get(), n < 0 ? 1 : 0);
}

CBigNum CBigNum::FromUint256(const uint256& n) {
    CBigNum bn;
    if (BN_lebin2bn(n.data(), static_cast<int>(n.size()), bn.bn_.get()) == nullptr) {
        throw bignum_error("CBigNum::FromUint256 : BN_lebin2bn failed");
    }
    return bn;
}

uint256 CBigNum::ToUint256() const {
    std::vector<unsigned char> be = MagnitudeBigEndian(bn_.get());
    uint256 n;
    // Least significant bytes first, at most 32 of them.
    const size_t nTake = std::min(be.size(), n.size());
    // The last byte of be is the least significant and goes to n[0]. Bytes from nTake upwards keep
    // what the uint256 constructor gave them.
    for (size_t i = 0; i < nTake; ++i) n.data()[i] = be[be.size() - 1 - i];
    return n;
}

CBigNum CBigNum::FromScriptBytes(std::span<const unsigned char> bytes) {
    CBigNum bn;
    if (bytes.empty()) return bn;
    // Reversing brings the byte with the sign bit to be[0], where the bit is read and then
    // removed. The bytes 80 80 give a negative sign and the magnitude 00 80, so -128.
    std::vector<unsigned char> be(bytes.rbegin(), bytes.rend());
    const bool fNegative = (be[0] & 0x80) != 0;
    be[0] &= 0x7f;
    LoadBigEndian(bn.bn_.get(), be, fNegative);
    return bn;
}

std::vector<unsigned char> CBigNum::ToScriptBytes() const {
    std::vector<unsigned char> be = MagnitudeBigEndian(bn_.get());
    if (be.empty()) return be;
    const bool fNegative = IsNegative();
    // The top bit must be free for the sign. 128 has the magnitude 80 and becomes 00 80, returned
    // as 80 00; -128 is returned as 80 80; -5 has room and is the single byte 85.
    if (be[0] & 0x80) {
        be.insert(be.begin(), fNegative ? 0x80 : 0x00);
    } else if (fNegative) {
        be[0] |= 0x80;
    }
    return std::vector<unsigned char>(be.rbegin(), be.rend());
}

CBigNum CBigNum::FromCompactTarget(uint32_t nCompact) {
    const size_t nSize = nCompact >> 24;
    CBigNum bn;
    if (nSize == 0) return bn;
    const unsigned char top[3] = {static_cast<unsigned char>(nCompact >> 16),
                                  static_cast<unsigned char>(nCompact >> 8),
                                  static_cast<unsigned char>(nCompact)};
    // The size counts all bytes of the magnitude, and those after the first three are zero:
    // 0x05009234 gives 00 92 34 00 00, which is 0x92340000. A size below 3 drops the low bytes of
    // the word, so 0x01123456 gives 0x12.
    std::vector<unsigned char> be(nSize, 0);
    for (size_t i = 0; i < nSize && i < 3; ++i) be[i] = top[i];
    const bool fNegative = (be[0] & 0x80) != 0;
    be[0] &= 0x7f;
    LoadBigEndian(bn.bn_.get(), be, fNegative);
    return bn;
}

uint32_t CBigNum::ToCompactTarget() const {
    std::vector<unsigned char> m = MagnitudeBigEndian(bn_.get());
    if (m.empty()) return 0;
    // The extra zero byte keeps a high top bit from being read as the sign, and it counts in the
    // size: 0x92340000 becomes 0x05009234.
    if (m[0] & 0x80) m.insert(m.begin(), 0x00);
    // The top bit of m[0] is clear by now, so setting it adds the sign without changing the
    // magnitude.
    if (IsNegative()) m[0] |= 0x80;
    // A magnitude longer than 255 bytes has no compact form; the size byte would wrap.
    if (m.size() > 0xFF) throw bignum_error("CBigNum::ToCompactTarget : number too large for compact form");
    uint32_t nCompact = static_cast<uint32_t>(m.size()) << 24;
    // Short numbers fill the word from the top, so 0x12 gives 0x01120000. Bytes after the third
    // are cut off, so 0x12345678 gives 0x04123456.
    if (m.size() >= 1) nCompact |= uint32_t{m[0]} << 16;
    if (m.size() >= 2) nCompact |= uint32_t{m[1]} << 8;
    if (m.size() >= 3) nCompact |= uint32_t{m[2]};
    return nCompact;
}

void CBigNum::SetHex(std::string_view str) {
    size_t pos = 0;
    while (pos < str.size() && IsSpace(str[pos])) ++pos;
    bool fNegative = false;
    if (pos < str.size() && str[pos] == '-') {
        fNegative = true;
        ++pos;
    }
    // The sign is accepted only before the prefix: "-0x5" is -5, but "0x-5" has no digit after the
    // prefix and gives zero.
    if (pos + 1 < str.size() && str[pos] == '0' && (str[pos + 1] == 'x' || str[pos + 1] == 'X')) pos += 2;
    const size_t begin = pos;
    while (pos < str.size() && IsHexDigit(str[pos])) ++pos;
    // Text without a digit sets zero and is not an error.
    if (pos == begin) {
        BN_zero(bn_.get());
        return;
    }
    // BN_hex2bn needs a null-terminated string, which a string_view does not promise.
    const std::string digits(str.substr(begin, pos - begin));
    // BN_hex2bn allocates a number only when p is null; here it writes into the one bn_ owns, so
    // ownership does not change.
    BIGNUM* p = bn_.get();
    if (BN_hex2bn(&p, digits.c_str()) == 0) throw bignum_error("CBigNum::SetHex : BN_hex2bn failed");
    BN_set_negative(bn_.get(), fNegative ? 1 : 0);
}

std::string CBigNum::GetHex() const {
    const std::vector<unsigned char> be = MagnitudeBigEndian(bn_.get());
    if (be.empty()) return "0";
    std::string strDigits = HexStr(be);
    // The top byte is never zero, but its high digit may be; it is not printed.
    if (strDigits[0] == '0') strDigits.erase(0, 1);
    return (IsNegative() ? "-" : "") + strDigits;
}

std::string CBigNum::ToString() const {
    char* psz = BN_bn2dec(bn_.get());
    if (psz == nullptr) throw bignum_error("CBigNum::ToString : BN_bn2dec failed");
    std::string str(psz);
    // OpenSSL allocated the text, so its own function must free it.
    OPENSSL_free(psz);
    return str;
}

int CBigNum::GetInt() const {
    // A magnitude of up to 31 bits is at most INT_MAX, so the cast and the negation below cannot
    // overflow. -2^31 needs 32 bits and takes this branch, which returns exactly that value.
    if (BN_num_bits(bn_.get()) > 31) return IsNegative() ? INT_MIN : INT_MAX;
    const int n = static_cast<int>(BN_get_word(bn_.get()));
    return IsNegative() ? -n : n;
}

uint64_t CBigNum::GetUint64() const {
    const std::vector<unsigned char> be = MagnitudeBigEndian(bn_.get());
    uint64_t n = 0;
    const size_t nTake = std::min<size_t>(be.size(), 8);
    // Counted from the end, byte i is worth 256^i: 01 02 gives 2 + 256 = 258. The byte is widened
    // before the shift because shifts reach 56 bits.
    for (size_t i = 0; i < nTake; ++i) n |= uint64_t{be[be.size() - 1 - i]} << (8 * i);
    return n;
}

bool CBigNum::IsZero() const {
    return BN_is_zero(bn_.get());
}
bool CBigNum::IsNegative() const {
    return BN_is_negative(bn_.get());
}

CBigNum& CBigNum::operator+=(const CBigNum& b) {
    if (!BN_add(bn_.get(), bn_.get(), b.bn_.get())) throw bignum_error("CBigNum::operator+= : BN_add failed");
    return *this;
}

// The difference is complete before it is assigned, so a failed subtraction leaves this number as
// it was.
CBigNum& CBigNum::operator-=(const CBigNum& b) {
    *this = *this - b;
    return *this;
}

CBigNum& CBigNum::operator*=(const CBigNum& b) {
    const UniqueBnCtx pctx = NewBnCtx();
    // BN_mul lets the result be one of its operands, so x *= x works as well.
    if (!BN_mul(bn_.get(), bn_.get(), b.bn_.get(), pctx.get())) {
        throw bignum_error("CBigNum::operator*= : BN_mul failed");
    }
    return *this;
}

// A zero divisor throws while the quotient is being built, before this number changes.
CBigNum& CBigNum::operator/=(const CBigNum& b) {
    *this = *this / b;
    return *this;
}

CBigNum& CBigNum::operator%=(const CBigNum& b) {
    *this = *this % b;
    return *this;
}

CBigNum& CBigNum::operator<<=(unsigned int shift) {
    // OpenSSL takes the shift as an int, so a count above INT_MAX is refused before the cast could
    // make it negative.
    if (shift > INT_MAX || !BN_lshift(bn_.get(), bn_.get(), static_cast<int>(shift))) {
        throw bignum_error("CBigNum:operator<<= : BN_lshift failed");
    }
    return *this;
}

CBigNum& CBigNum::operator>>=(unsigned int shift) {
    // The magnitude is shifted, so -1 >> 1 is 0, not -1 as in a two's complement shift.
    if (shift > INT_MAX || !BN_rshift(bn_.get(), bn_.get(), static_cast<int>(shift))) {
        throw bignum_error("CBigNum:operator>>= : BN_rshift failed");
    }
    return *this;
}

CBigNum& CBigNum::operator++() {
    if (!BN_add(bn_.get(), bn_.get(), BN_value_one()))
        throw bignum_error("CBigNum::operator++ : BN_add failed");
    return *this;
}

CBigNum CBigNum::operator++(int) {
    const CBigNum ret = *this;
    ++*this;
    return ret;
}

CBigNum& CBigNum::operator--() {
    CBigNum r;
    if (!BN_sub(r.bn_.get(), bn_.get(), BN_value_one()))
        throw bignum_error("CBigNum::operator-- : BN_sub failed");
    // The result is swapped in only after success; r then holds the old number and frees it.
    swap(*this, r);
    return *this;
}

CBigNum CBigNum::operator--(int) {
    const CBigNum ret = *this;
    --*this;
    return ret;
}

CBigNum operator+(const CBigNum& a, const CBigNum& b) {
    CBigNum r;
    if (!BN_add(r.bn_.get(), a.bn_.get(), b.bn_.get()))
        throw bignum_error("CBigNum::operator+ : BN_add failed");
    return r;
}

CBigNum operator-(const CBigNum& a, const CBigNum& b) {
    CBigNum r;
    if (!BN_sub(r.bn_.get(), a.bn_.get(), b.bn_.get()))
        throw bignum_error("CBigNum::operator- : BN_sub failed");
    return r;
}

CBigNum operator-(const CBigNum& a) {
    CBigNum r(a);
    // Flips the sign; zero stays unsigned, so there is no negative zero.
    BN_set_negative(r.bn_.get(), !BN_is_negative(r.bn_.get()));
    return r;
}

CBigNum operator*(const CBigNum& a, const CBigNum& b) {
    const UniqueBnCtx pctx = NewBnCtx();
    CBigNum r;
    if (!BN_mul(r.bn_.get(), a.bn_.get(), b.bn_.get(), pctx.get())) {
        throw bignum_error("CBigNum::operator* : BN_mul failed");
    }
    return r;
}

CBigNum operator/(const CBigNum& a, const CBigNum& b) {
    const UniqueBnCtx pctx = NewBnCtx();
    CBigNum r;
    // The null output discards the remainder. The quotient is cut toward zero: -7 / 2 is -3.
    if (!BN_div(r.bn_.get(), nullptr, a.bn_.get(), b.bn_.get(), pctx.get())) {
        throw bignum_error("CBigNum::operator/ : BN_div failed");
    }
    return r;
}

CBigNum operator%(const CBigNum& a, const CBigNum& b) {
    const UniqueBnCtx pctx = NewBnCtx();
    CBigNum r;
    // Here the quotient is discarded. The remainder matches the truncated quotient: -7 % 2 is -1,
    // and -3 * 2 - 1 is -7.
    if (!BN_div(nullptr, r.bn_.get(), a.bn_.get(), b.bn_.get(), pctx.get())) {
        throw bignum_error("CBigNum::operator% : BN_div failed");
    }
    return r;
}

CBigNum operator<<(const CBigNum& a, unsigned int shift) {
    CBigNum r;
    if (shift > INT_MAX || !BN_lshift(r.bn_.get(), a.bn_.get(), static_cast<int>(shift))) {
        throw bignum_error("CBigNum:operator<< : BN_lshift failed");
    }
    return r;
}

CBigNum operator>>(const CBigNum& a, unsigned int shift) {
    CBigNum r;
    if (shift > INT_MAX || !BN_rshift(r.bn_.get(), a.bn_.get(), static_cast<int>(shift))) {
        throw bignum_error("CBigNum:operator>> : BN_rshift failed");
    }
    return r;
}

bool operator==(const CBigNum& a, const CBigNum& b) {
    return BN_cmp(a.bn_.get(), b.bn_.get()) == 0;
}

std::strong_ordering operator<=>(const CBigNum& a, const CBigNum& b) {
    // BN_cmp takes the signs into account and returns a negative, zero or positive int; comparing
    // that with 0 turns it into an ordering.
    return BN_cmp(a.bn_.get(), b.bn_.get()) <=> 0;
}
