// Recovery phrases: entropy <-> BIP39 English words with their checksum, and the 64-byte seed a
// phrase stands for. Pure functions over the compiled-in word list; no globals, no locks, any thread.
// Every secret they touch (entropy, phrase text, seed, hash of the entropy) is kept in SecureBytes,
// and each failure comes back as an error text with a false result; nothing here throws.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "runtime/secure.h"

constexpr int BIP39_WORD_COUNT = 2048;

// Word number nIndex (0 .. 2047) of the English list; nullptr outside that range.
const char* Bip39Word(int nIndex);
// The index of an exact lower-case list word, or -1.
int Bip39WordIndex(std::string_view strWord);

// Phrase text kept in a SecureBytes (ASCII, no terminating zero) seen as text.
inline std::string_view PhraseText(const SecureBytes& vchPhrase) {
    return std::string_view(reinterpret_cast<const char*>(vchPhrase.data()), vchPhrase.size());
}

// nEntropyBytes (16, 20, 24, 28 or 32) fresh random bytes turned into a phrase: 16 bytes give the
// twelve words of a new wallet phrase. False with "entropy must be 16, 20, 24, 28, or 32 bytes" or
// "RAND_bytes failed" (the phrase is then empty).
bool NewMnemonic(size_t nEntropyBytes, SecureBytes& vchPhraseOut, std::string& strError);

// The words for the entropy (16 to 32 bytes in steps of 4), joined by single spaces; the last
// word carries the leading bits of SHA-256(entropy) as its checksum. False with "entropy must be
// 128, 160, 192, 224, or 256 bits".
bool EntropyToMnemonic(std::span<const unsigned char> entropy, SecureBytes& vchPhraseOut,
                       std::string& strError);

// Normalises the phrase (letters lower-cased, white-space runs collapsed to one space, none at the
// ends) into vchNormalisedOut, then checks it: 12, 15, 18, 21 or 24 words, every word on the list,
// the checksum bits right. False with "mnemonic must contain 12, 15, 18, 21, or 24 words",
// "mnemonic contains a word outside the BIP39 English list" or "mnemonic checksum failed"; the
// normalised text is returned in every case.
bool CheckMnemonic(std::string_view strPhrase, SecureBytes& vchNormalisedOut, std::string& strError);

// The 64-byte seed of a valid phrase: PBKDF2-HMAC-SHA512 of the normalised phrase with the salt
// "mnemonic" + passphrase, 2,048 rounds. The wallet always passes an empty passphrase. False with
// CheckMnemonic's error or "PBKDF2-HMAC-SHA512 failed", and an empty seed.
bool MnemonicToSeed(std::string_view strPhrase, std::string_view strPassphrase, SecureBytes& vchSeedOut,
                    std::string& strError);
