// Text forms of keys: Base58, Base58Check (payload + 4-byte double-SHA-256 checksum) and addresses,
// the Base58Check of ADDRESS_VERSION followed by a 20-byte key hash (34 characters, starting with
// "B"). No globals, no locks; any thread may call them. Decoding never throws for bad text: it
// returns false. Big-number failures inside the library throw bignum_error.
#pragma once

#include <string>
#include <vector>

#include "runtime/uint256.h"

// First byte of every address payload.
constexpr unsigned char ADDRESS_VERSION = 25;

// The bytes as a big-endian number in base 58, one "1" per leading zero byte. Empty in, empty out.
// Throws bignum_error "EncodeBase58 : BN_div failed".
std::string EncodeBase58(const unsigned char* pbegin, const unsigned char* pend);
std::string EncodeBase58(const std::vector<unsigned char>& vch);

// Inverse of EncodeBase58. White space before and after the digits is skipped; false for any other
// character outside the alphabet (0, O, I and l included), white space between digits, or an
// embedded NUL. Throws bignum_error "DecodeBase58 : BN_mul failed".
bool DecodeBase58(const char* psz, std::vector<unsigned char>& vchRet);
bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vchRet);

// EncodeBase58 of the bytes followed by the first 4 bytes of their Hash256.
std::string EncodeBase58Check(const std::vector<unsigned char>& vchIn);
// DecodeBase58, then checks and strips the 4 checksum bytes. False (and vchRet empty) when the text
// does not decode, is shorter than a checksum, or the checksum does not match.
bool DecodeBase58Check(const char* psz, std::vector<unsigned char>& vchRet);
bool DecodeBase58Check(const std::string& str, std::vector<unsigned char>& vchRet);

// The address of a key hash (Hash160 of a public key, bytes in RIPEMD-160 order).
std::string AddressFromKeyHash(const uint160& hash160);
// The address of a public key: AddressFromKeyHash(Hash160(vchPubKey)).
std::string AddressFromPubKey(const std::vector<unsigned char>& vchPubKey);

// The key hash of an address. False when the text fails Base58Check or the payload is not 21 bytes;
// also false, with hash160Ret filled nonetheless, when the payload's version byte is not
// ADDRESS_VERSION.
bool KeyHashFromAddress(const std::string& strAddress, uint160& hash160Ret);
