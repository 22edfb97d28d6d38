// The byte-level vocabulary of the peer protocol: the 20-byte message header (message start of the
// selected network, command, payload size) and the inventory vector CInv that names a transaction,
// block, review, product or table in announcements and requests. Plain values; no globals, no locks.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "chain/chainhooks.h"
#include "runtime/serialize.h"
#include "runtime/uint256.h"

constexpr size_t MESSAGE_START_SIZE = 4;
constexpr size_t MESSAGE_COMMAND_SIZE = 12;
constexpr size_t MESSAGE_HEADER_SIZE = 20;
// Largest payload a header may declare; a peer declaring more is disconnected.
constexpr uint32_t MAX_MESSAGE_SIZE = 0x2000000;

// Protocol version this node speaks; also the version of every peer stream until "version" lowers it.
constexpr int PROTOCOL_VERSION = STREAM_VERSION;

// The four bytes that open every message on the selected network. Nodes of different networks never
// parse each other's traffic, because each skips the other's bytes as garbage.
const std::array<unsigned char, MESSAGE_START_SIZE>& MessageStart();

class CMessageHeader {
public:
    std::array<unsigned char, MESSAGE_START_SIZE> pchMessageStart{};
    std::array<char, MESSAGE_COMMAND_SIZE> pchCommand{};  // NUL-padded; 12 characters have no terminator
    uint32_t nMessageSize = 0;

    // The selected network's message start, an empty command and size 0.
    CMessageHeader();
    // strCommand is cut to 12 characters.
    CMessageHeader(const std::string& strCommand, uint32_t nMessageSizeIn);

    // All 12 bytes when the last is not NUL, else the bytes before the first NUL.
    std::string GetCommand() const;

    // The message start matches the selected network, the command is printable ASCII up to its first
    // NUL and only NULs follow, and the size is at most MAX_MESSAGE_SIZE (an oversize is logged in
    // category "net").
    bool IsValid() const;

    SERIALIZE_METHODS(obj) { READWRITE(obj.pchMessageStart, obj.pchCommand, obj.nMessageSize); }
};

// Inventory types; their command names are those of the messages that carry the items.
enum InvType : int32_t {
    MSG_TX = 1,
    MSG_BLOCK = 2,
    MSG_REVIEW = 3,
    MSG_PRODUCT = 4,
    MSG_TABLE = 5,
};
static_assert(MSG_BLOCK == INV_KIND_BLOCK, "the chain announces blocks with the block inventory type");

class CInv {
public:
    int32_t nType = 0;
    uint256 hash;

    CInv() = default;
    CInv(int32_t nTypeIn, const uint256& hashIn) : nType(nTypeIn), hash(hashIn) {}

    bool IsKnownType() const { return nType >= MSG_TX && nType <= MSG_TABLE; }

    // "tx", "block", "review", "product" or "table". Any other type throws std::out_of_range with the
    // text "CInv::GetCommand() : type=<type> unknown type".
    const char* GetCommand() const;

    // The command name and the first 14 hex digits of the hash; throws as GetCommand does.
    std::string ToString() const;

    // By type, then by hash as a 256-bit unsigned number.
    friend bool operator==(const CInv& a, const CInv& b) = default;
    friend std::strong_ordering operator<=>(const CInv& a, const CInv& b) {
        if (auto c = a.nType <=> b.nType; c != 0) return c;
        return a.hash <=> b.hash;
    }

    SERIALIZE_METHODS(obj) { READWRITE(obj.nType, obj.hash); }
};
