// Hex text of overlay keys and signatures: lowercase out, either case in, exact lengths only, so a
// truncated or padded key in a descriptor, an event or a key file is refused rather than guessed at.
// No globals, no locks; any thread may call these.
#pragma once

#include <span>
#include <string>
#include <string_view>

// Lowercase hex of the bytes, two digits per byte, most significant nibble first.
std::string OrvHex(std::span<const unsigned char> bytes);

// Reads exactly 2 * out.size() hex digits (upper or lower case) into out. Fails (false) on any other
// length or on a pair that is not hexadecimal; out is then left unchanged.
bool OrvParseHex(std::string_view strHex, std::span<unsigned char> out);
