/*
 * Converts byte strings to and from Base58 text, and builds checksummed addresses on top of that.
 * Encoding puts a version byte before the key hash, appends four checksum bytes and writes the
 * whole as one large base 58 number; decoding undoes these steps in reverse order. Leading zero
 * bytes vanish in a number, so both directions carry them separately as "1" digits.
 */
#include "consensus/address.h"

#include <openssl/bn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "runtime/bignum.h"
#include "runtime/hash.h"

namespace {

// A character's position is its digit value: "1" is 0 and "z" is 57. Both directions index this
// string, so its order must not change.
const char* const pszBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The cast matters because std::isspace is undefined for negative values, which a plain char can
// hold.
bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// Divides by 58 repeatedly, which yields the lowest digit first, hence the reversal at the end.
// Bytes 00 01 3A are 314 = 5 * 58 + 24, giving "R", then "6", then "1" for the zero byte, which
// reversed is "16R".
std::string EncodeBase58(const unsigned char* pbegin, const unsigned char* pend) {
    auto ctx = NewBnCtx();
    const CBigNum bn58 = 58;
    const CBigNum bn0 = 0;

    // Little-endian with a trailing zero byte, so the top bit of the input never reads as a sign.
    std::vector<unsigned char> vchTmp(pend - pbegin + 1, 0);
    std::reverse_copy(pbegin, pend, vchTmp.begin());
    CBigNum bn = CBigNum::FromScriptBytes(vchTmp);

    std::string str;
    // A byte needs about 1.37 base 58 digits (log 256 / log 58), so 138/100 leaves a little room.
    str.reserve((pend - pbegin) * 138 / 100 + 1);
    CBigNum dv;
    CBigNum rem;
    while (bn > bn0) {
        if (!BN_div(dv.get(), rem.get(), bn.get(), bn58.get(), ctx.get()))
            throw bignum_error("EncodeBase58 : BN_div failed");
        swap(bn, dv);
        str += pszBase58[BN_get_word(rem.get())];
    }

    for (const unsigned char* p = pbegin; p < pend && *p == 0; p++) str += pszBase58[0];

    std::reverse(str.begin(), str.end());
    return str;
}

std::string EncodeBase58(const std::vector<unsigned char>& vch) {
    return EncodeBase58(vch.data(), vch.data() + vch.size());
}

bool DecodeBase58(const char* psz, std::vector<unsigned char>& vchRet) {
    vchRet.clear();
    auto ctx = NewBnCtx();
    const CBigNum bn58 = 58;
    CBigNum bn = 0;

    while (IsSpace(*psz)) psz++;
    const char* pbegin = psz;

    for (const char* p = psz; *p; p++) {
        // strchr would also match the terminating NUL, but the loop condition has already ruled
        // that out.
        const char* pch = std::strchr(pszBase58, *p);
        if (pch == nullptr) {
            while (IsSpace(*p)) p++;
            // White space may only trail: once some is met, everything up to the end must be white
            // space too.
            if (*p != '\0') return false;
            break;
        }
        if (!BN_mul(bn.get(), bn.get(), bn58.get(), ctx.get()))
            throw bignum_error("DecodeBase58 : BN_mul failed");
        bn += CBigNum(static_cast<int>(pch - pszBase58));
    }

    // Little-endian magnitude; a top byte of 0x80 or more carries a zero sign byte that is not data.
    std::vector<unsigned char> vchTmp = bn.ToScriptBytes();
    // For example, "3D" is 2 * 58 + 12 = 128, held as 80 00; the 00 is dropped and the single byte
    // 80 remains.
    if (vchTmp.size() >= 2 && vchTmp.back() == 0 && vchTmp[vchTmp.size() - 2] >= 0x80) vchTmp.pop_back();

    size_t nLeadingZeros = 0;
    // Leading "1" digits add nothing to the number, so they are counted from the text and restored
    // as zero bytes in front.
    for (const char* p = pbegin; *p == pszBase58[0]; p++) nLeadingZeros++;

    vchRet.assign(nLeadingZeros + vchTmp.size(), 0);
    std::reverse_copy(vchTmp.begin(), vchTmp.end(), vchRet.begin() + nLeadingZeros);
    return true;
}

bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vchRet) {
    // A NUL inside the text would end the C string early and let the rest pass unread.
    if (str.find('\0') != std::string::npos) {
        vchRet.clear();
        return false;
    }
    return DecodeBase58(str.c_str(), vchRet);
}

std::string EncodeBase58Check(const std::vector<unsigned char>& vchIn) {
    std::vector<unsigned char> vch(vchIn);
    // Hashed before the insertion below, so the checksum covers the payload only.
    const uint256 hash = Hash256(vch);
    vch.insert(vch.end(), hash.begin(), hash.begin() + 4);
    return EncodeBase58(vch);
}

namespace {

bool StripChecksum(std::vector<unsigned char>& vchRet) {
    // This test keeps the subtraction below from wrapping around. Exactly four bytes pass it and
    // are treated as the checksum of an empty payload.
    if (vchRet.size() < 4) {
        vchRet.clear();
        return false;
    }
    const size_t nPayload = vchRet.size() - 4;
    const uint256 hash = Hash256(std::span<const unsigned char>(vchRet.data(), nPayload));
    if (std::memcmp(hash.begin(), vchRet.data() + nPayload, 4) != 0) {
        vchRet.clear();
        return false;
    }
    vchRet.resize(nPayload);
    return true;
}

}  // namespace

bool DecodeBase58Check(const char* psz, std::vector<unsigned char>& vchRet) {
    if (!DecodeBase58(psz, vchRet)) return false;
    return StripChecksum(vchRet);
}

bool DecodeBase58Check(const std::string& str, std::vector<unsigned char>& vchRet) {
    if (!DecodeBase58(str, vchRet)) return false;
    return StripChecksum(vchRet);
}

std::string AddressFromKeyHash(const uint160& hash160) {
    // One version byte and 20 hash bytes make 21; EncodeBase58Check brings that to 25 before
    // encoding.
    std::vector<unsigned char> vch(1 + uint160::size());
    vch[0] = ADDRESS_VERSION;
    std::copy(hash160.begin(), hash160.end(), vch.begin() + 1);
    return EncodeBase58Check(vch);
}

std::string AddressFromPubKey(const std::vector<unsigned char>& vchPubKey) {
    return AddressFromKeyHash(Hash160(vchPubKey));
}

bool KeyHashFromAddress(const std::string& strAddress, uint160& hash160Ret) {
    std::vector<unsigned char> vch;
    if (!DecodeBase58Check(strAddress, vch)) return false;
    // The exact length must be settled before the copy, which reads 20 bytes after the version
    // byte.
    if (vch.size() != 1 + uint160::size()) return false;
    std::memcpy(hash160Ret.begin(), vch.data() + 1, uint160::size());
    return vch[0] == ADDRESS_VERSION;
}
