// Hierarchical key derivation over secp256k1: the master key and chain code of a seed, and
// hardened private-to-private child keys. Pure functions; no globals, no locks, any thread.
// Keys and chain codes are 32-byte big-endian values in SecureBytes; every intermediate (HMAC
// input and output, the left half IL) is wiped once used. Failures come back as an error text with
// a false result and cleared outputs; nothing here throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "runtime/secure.h"

// Child numbers from this value up are hardened; DeriveHardenedChild adds it itself.
constexpr uint32_t BIP32_HARDENED = 0x80000000U;

// True when k is exactly 32 bytes, not zero and below the secp256k1 group order: a usable private
// scalar.
bool IsValidSecretScalar(std::span<const unsigned char> k);

// Master key and chain code of a 16- to 64-byte seed. False with "BIP32 seed must be between 128
// and 512 bits", "HMAC-SHA512 failed" or "BIP32 master key is invalid".
bool MasterKeyFromSeed(std::span<const unsigned char> seed, SecureBytes& vchKeyOut,
                       SecureBytes& vchChainCodeOut, std::string& strError);

// The hardened child nChild' (nChild below 2^31; the hardened bit is set here) of a parent private
// key and chain code. False with "parent private key or chain code is invalid", "child index must
// be non-hardened; hardening is applied here", "HMAC-SHA512 failed" or "BIP32 child derivation
// produced an invalid key".
bool DeriveHardenedChild(std::span<const unsigned char> vchParentKey,
                         std::span<const unsigned char> vchParentChainCode, uint32_t nChild,
                         SecureBytes& vchChildKeyOut, SecureBytes& vchChildChainCodeOut,
                         std::string& strError);
