/*
 * Converts a 32-byte public key to its .orv text and back. Encoding appends the two checksum bytes
 * to the key, writes the 34 bytes as base32 and adds the suffix. Parsing normalises the text, cuts
 * off the suffix, decodes the rest and computes the checksum again from the decoded key. Both
 * directions take it from OrvAddressChecksum, so a change there alters every address and rejects
 * the old ones.
 */
#include "overlay/address.h"

#include <algorithm>
#include <vector>

#include "runtime/hash.h"

namespace {

constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kSuffix = ".orv";
constexpr std::string_view kChecksumTag = ".orv-checksum-v1";
constexpr size_t kPayloadSize = 34;  // public key and checksum

bool IsTrimmedSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// RFC 4648 base32 in lower case without '=' fill; the last group is padded with zero bits on the right.
std::string Base32Encode(std::span<const unsigned char> bytes) {
    std::string str;
    // Rounds up to whole characters: 34 bytes are 272 bits, and (272 + 4) / 5 gives 55.
    str.reserve((bytes.size() * 8 + 4) / 5);
    unsigned int nBuffer = 0;
    int nBits = 0;
    for (unsigned char b : bytes) {
        nBuffer = (nBuffer << 8) | b;
        nBits += 8;
        while (nBits >= 5) {
            nBits -= 5;
            str.push_back(kBase32Alphabet[(nBuffer >> nBits) & 31]);
        }
        // At most 4 bits wait here, so the next byte makes no more than 12 and the buffer cannot
        // overflow.
        nBuffer &= (1u << nBits) - 1;
    }
    // For 272 bits, 54 characters take 270; the last 2 bits move left by 3 to fill the 55th.
    if (nBits > 0) str.push_back(kBase32Alphabet[(nBuffer << (5 - nBits)) & 31]);
    return str;
}

// Letters give 0 to 25 and the digits '2' to '7' give 26 to 31; -1 marks everything else, '='
// included.
int Base32Value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// Complete bytes of the bit string, most significant bits first; leftover bits are dropped.
bool Base32Decode(std::string_view str, std::vector<unsigned char>& bytes) {
    bytes.clear();
    bytes.reserve(str.size() * 5 / 8);
    unsigned int nBuffer = 0;
    int nBits = 0;
    for (char c : str) {
        const int nValue = Base32Value(c);
        if (nValue < 0) return false;
        nBuffer = (nBuffer << 5) | static_cast<unsigned int>(nValue);
        nBits += 5;
        if (nBits >= 8) {
            nBits -= 8;
            bytes.push_back(static_cast<unsigned char>(nBuffer >> nBits));
        }
        nBuffer &= (1u << nBits) - 1;  // keep only the bits not yet emitted
    }
    return true;
}

}  // namespace

std::string NormaliseOrvText(std::string_view str) {
    while (!str.empty() && IsTrimmedSpace(str.front())) str.remove_prefix(1);
    while (!str.empty() && IsTrimmedSpace(str.back())) str.remove_suffix(1);
    std::string strOut(str);
    // Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
    std::transform(strOut.begin(), strOut.end(), strOut.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return strOut;
}

bool HasOrvSuffix(std::string_view str) {
    return NormaliseOrvText(str).ends_with(kSuffix);
}

std::array<unsigned char, 2> OrvAddressChecksum(std::span<const unsigned char, 32> pubkey) {
    CSha256 hasher;
    hasher.Write(std::span(reinterpret_cast<const unsigned char*>(kChecksumTag.data()), kChecksumTag.size()));
    hasher.Write(pubkey);
    const Sha256Digest digest = hasher.Finalize();
    return {digest[0], digest[1]};
}

std::string OrvAddressFromKey(std::span<const unsigned char, 32> pubkey) {
    std::array<unsigned char, kPayloadSize> payload;
    std::copy(pubkey.begin(), pubkey.end(), payload.begin());
    const auto checksum = OrvAddressChecksum(pubkey);
    payload[32] = checksum[0];
    payload[33] = checksum[1];
    return Base32Encode(payload) + std::string(kSuffix);
}

bool ParseOrvAddress(std::string_view str, OrvKey32& pubkey) {
    const std::string strNorm = NormaliseOrvText(str);
    if (!strNorm.ends_with(kSuffix)) return false;
    std::vector<unsigned char> bytes;
    // The suffix test above keeps this subtraction from wrapping. The usual 55 characters carry
    // 275 bits: 34 bytes and 3 bits dropped.
    if (!Base32Decode(std::string_view(strNorm).substr(0, strNorm.size() - kSuffix.size()), bytes))
        return false;
    // Must precede the fixed-size span and the reads of bytes 32 and 33, which rely on this
    // length.
    if (bytes.size() < kPayloadSize) return false;
    const std::span<const unsigned char, 32> key(bytes.data(), 32);
    const auto checksum = OrvAddressChecksum(key);
    if (bytes[32] != checksum[0] || bytes[33] != checksum[1]) return false;
    std::copy(key.begin(), key.end(), pubkey.begin());
    return true;
}
