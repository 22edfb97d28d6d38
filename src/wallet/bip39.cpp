/*
 * Converts entropy to word phrases, and phrases to seeds, by treating a phrase as one bit string
 * cut into 11-bit word indices. New phrases run from NewMnemonic into EntropyToMnemonic;
 * MnemonicToSeed goes through CheckMnemonic first, so a seed is made only from normalised text
 * with a matching checksum. The phrase and seed functions wipe their output buffer on entry, so an
 * input view must not point into it.
 */
#include "wallet/bip39.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace {

// A word's position is the 11-bit value it encodes, so the order is part of the phrase format. A
// short list would leave null pointers at the end.
const char* const WORDS[BIP39_WORD_COUNT] = {
#include "wallet/bip39_words.inc"
};

// Longest word is eight letters; twenty-four of them with their spaces fit without regrowth.
constexpr size_t MAX_PHRASE_LENGTH = 24 * 9;

// clear() alone would leave an earlier secret in the spare capacity until the block is released.
void WipeAndClear(SecureBytes& vch) {
    // Wiping must come first: after clear() the size is 0 and nothing would be overwritten.
    WipeMemory(vch.data(), vch.size());
    vch.clear();
}

bool IsEntropySize(size_t n) {
    // Steps of 4 bytes make the bits divide evenly into words: 20 bytes give 160 + 5 checksum bits
    // = 165, or 15 words of 11.
    return n >= 16 && n <= 32 && n % 4 == 0;
}

bool IsAsciiSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool GetBit(const SecureBytes& vch, size_t nBit) {
    // Bit 0 is the top bit of the first byte; bit 10 is in byte 1, shifted down by 5.
    return (vch[nBit / 8] >> (7 - nBit % 8)) & 1;
}

void SetBit(SecureBytes& vch, size_t nBit) {
    // This can only turn bits on, so the buffer must start zeroed.
    vch[nBit / 8] |= static_cast<unsigned char>(0x80 >> (nBit % 8));
}

SecureBytes Sha256Secure(const unsigned char* p, size_t n) {
    SecureBytes vchHash(SHA256_DIGEST_LENGTH);
    SHA256(p, n, vchHash.data());
    return vchHash;
}

}  // namespace

const char* Bip39Word(int nIndex) {
    if (nIndex < 0 || nIndex >= BIP39_WORD_COUNT) return nullptr;
    return WORDS[nIndex];
}

int Bip39WordIndex(std::string_view strWord) {
    // The list is in byte order, so a binary search finds any word.
    const auto it =
        std::lower_bound(std::begin(WORDS), std::end(WORDS), strWord,
                         [](const char* psz, std::string_view s) { return std::string_view(psz) < s; });
    // lower_bound gives the first word not below strWord, which may be a different word or the
    // end, so both are tested, the end before it is dereferenced.
    if (it == std::end(WORDS) || std::string_view(*it) != strWord) return -1;
    return static_cast<int>(it - std::begin(WORDS));
}

bool NewMnemonic(size_t nEntropyBytes, SecureBytes& vchPhraseOut, std::string& strError) {
    WipeAndClear(vchPhraseOut);
    if (!IsEntropySize(nEntropyBytes)) {
        strError = "entropy must be 16, 20, 24, 28, or 32 bytes";
        return false;
    }
    SecureBytes vchEntropy(nEntropyBytes);
    if (RAND_bytes(vchEntropy.data(), static_cast<int>(vchEntropy.size())) != 1) {
        strError = "RAND_bytes failed";
        return false;
    }
    return EntropyToMnemonic(vchEntropy, vchPhraseOut, strError);
}

bool EntropyToMnemonic(std::span<const unsigned char> entropy, SecureBytes& vchPhraseOut,
                       std::string& strError) {
    WipeAndClear(vchPhraseOut);
    if (!IsEntropySize(entropy.size())) {
        strError = "entropy must be 128, 160, 192, 224, or 256 bits";
        return false;
    }
    // Entropy bits, then one checksum bit per 32 entropy bits: at most 8, so the first hash byte
    // holds them all.
    const size_t nEntropyBits = entropy.size() * 8;
    const size_t nTotalBits = nEntropyBits + nEntropyBits / 32;
    SecureBytes vchBits(entropy.begin(), entropy.end());
    vchBits.reserve(entropy.size() + 1);
    // The whole hash byte is appended, but the loop below stops at nTotalBits: 16 bytes of entropy
    // give 132 bits, so only the top 4 bits of this byte are used.
    vchBits.push_back(Sha256Secure(entropy.data(), entropy.size())[0]);

    vchPhraseOut.reserve(MAX_PHRASE_LENGTH);
    for (size_t nBit = 0; nBit < nTotalBits; nBit += 11) {
        int nIndex = 0;
        // Eleven bits, highest first, give 0 to 2047, so WORDS needs no range check.
        for (size_t j = 0; j < 11; ++j) nIndex = (nIndex << 1) | static_cast<int>(GetBit(vchBits, nBit + j));
        if (!vchPhraseOut.empty()) vchPhraseOut.push_back(' ');
        const char* pszWord = WORDS[nIndex];
        vchPhraseOut.insert(vchPhraseOut.end(), pszWord, pszWord + std::strlen(pszWord));
    }
    return true;
}

bool CheckMnemonic(std::string_view strPhrase, SecureBytes& vchNormalisedOut, std::string& strError) {
    WipeAndClear(vchNormalisedOut);
    vchNormalisedOut.reserve(strPhrase.size());
    bool fPendingSpace = false;
    for (const char ch : strPhrase) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAsciiSpace(c)) {
            // The space is held back until another character arrives, so leading and trailing runs
            // leave nothing: "  Zoo  ZOO " becomes "zoo zoo".
            fPendingSpace = !vchNormalisedOut.empty();
            continue;
        }
        if (fPendingSpace) vchNormalisedOut.push_back(' ');
        fPendingSpace = false;
        vchNormalisedOut.push_back(c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c);
    }

    const std::string_view strNormalised = PhraseText(vchNormalisedOut);
    const size_t nWords =
        strNormalised.empty() ? 0 : std::count(strNormalised.begin(), strNormalised.end(), ' ') + 1;
    if (nWords < 12 || nWords > 24 || nWords % 3 != 0) {
        strError = "mnemonic must contain 12, 15, 18, 21, or 24 words";
        return false;
    }

    // The words' 11-bit indices packed back into entropy bits followed by checksum bits.
    const size_t nTotalBits = nWords * 11;
    // Exact because a multiple of three words is a multiple of 33 bits: 12 words give 132 bits,
    // 128 of entropy and 4 of checksum.
    const size_t nEntropyBits = nTotalBits * 32 / 33;
    SecureBytes vchBits((nTotalBits + 7) / 8, 0);
    size_t nBit = 0;
    size_t nStart = 0;
    // The last word sets nEnd to the text size, so nStart ends one past it and the loop stops.
    while (nStart <= strNormalised.size()) {
        size_t nEnd = strNormalised.find(' ', nStart);
        if (nEnd == std::string_view::npos) nEnd = strNormalised.size();
        const int nIndex = Bip39WordIndex(strNormalised.substr(nStart, nEnd - nStart));
        if (nIndex < 0) {
            strError = "mnemonic contains a word outside the BIP39 English list";
            return false;
        }
        for (int j = 10; j >= 0; --j, ++nBit) {
            if ((nIndex >> j) & 1) SetBit(vchBits, nBit);
        }
        nStart = nEnd + 1;
    }

    // Entropy is a whole number of bytes, so the hash input leaves out the checksum bits packed
    // after it.
    const SecureBytes vchHash = Sha256Secure(vchBits.data(), nEntropyBits / 8);
    for (size_t j = 0; j < nTotalBits - nEntropyBits; ++j) {
        if (GetBit(vchHash, j) != GetBit(vchBits, nEntropyBits + j)) {
            strError = "mnemonic checksum failed";
            return false;
        }
    }
    return true;
}

bool MnemonicToSeed(std::string_view strPhrase, std::string_view strPassphrase, SecureBytes& vchSeedOut,
                    std::string& strError) {
    WipeAndClear(vchSeedOut);
    SecureBytes vchNormalised;
    if (!CheckMnemonic(strPhrase, vchNormalised, strError)) return false;

    static constexpr std::string_view SALT_PREFIX = "mnemonic";
    SecureBytes vchSalt(SALT_PREFIX.begin(), SALT_PREFIX.end());
    // The passphrase enters byte for byte and nothing here can tell a wrong one: it simply yields
    // another seed.
    vchSalt.insert(vchSalt.end(), strPassphrase.begin(), strPassphrase.end());

    vchSeedOut.resize(64);
    // The normalised text is the password, so case and spacing in the typed phrase do not change
    // the seed.
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(vchNormalised.data()),
                          static_cast<int>(vchNormalised.size()), vchSalt.data(),
                          static_cast<int>(vchSalt.size()), 2048, EVP_sha512(),
                          static_cast<int>(vchSeedOut.size()), vchSeedOut.data()) != 1) {
        WipeAndClear(vchSeedOut);
        strError = "PBKDF2-HMAC-SHA512 failed";
        return false;
    }
    return true;
}
