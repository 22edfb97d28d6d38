// .orv addresses: the text form of a node's 32-byte x-only public key with a 2-byte checksum,
// base32 in lower case and the suffix ".orv" (59 characters in all). No globals, no locks; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "overlay/schnorr.h"

constexpr size_t ORV_ADDRESS_LENGTH = 59;  // 55 base32 characters and ".orv"

// The address text with leading and trailing spaces, tabs, carriage returns and line feeds removed
// and every letter in lower case: the form addresses are compared and parsed in.
std::string NormaliseOrvText(std::string_view str);

// True when the normalised text ends with ".orv". Says nothing about whether the rest is valid.
bool HasOrvSuffix(std::string_view str);

// The first 2 bytes of SHA-256(".orv-checksum-v1" || pubkey), as the address carries them.
std::array<unsigned char, 2> OrvAddressChecksum(std::span<const unsigned char, 32> pubkey);

// The 59-character address of a public key.
std::string OrvAddressFromKey(std::span<const unsigned char, 32> pubkey);

// Reads an address in any letter case, with surrounding white space allowed. False (pubkey
// unchanged) without the ".orv" suffix, with a character outside the base32 alphabet, when fewer
// than 34 bytes decode, or when the checksum does not match. Bytes decoded beyond the 34th are
// ignored. Never logs.
bool ParseOrvAddress(std::string_view str, OrvKey32& pubkey);
