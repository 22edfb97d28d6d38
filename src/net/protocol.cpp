/*
 * Builds and checks the header that precedes a peer message, and turns inventory types into
 * command names. A new header copies its start bytes from the selected network's parameters, and
 * IsValid compares against those same parameters, so both follow the current selection.
 */
#include "net/protocol.h"

#include <algorithm>
#include <stdexcept>

#include "consensus/chainparams.h"
#include "runtime/util.h"

const std::array<unsigned char, MESSAGE_START_SIZE>& MessageStart() {
    return Params().pchMessageStart;
}

CMessageHeader::CMessageHeader() : pchMessageStart(MessageStart()) {}

CMessageHeader::CMessageHeader(const std::string& strCommand, uint32_t nMessageSizeIn)
    : pchMessageStart(MessageStart()), nMessageSize(nMessageSizeIn) {
    // The array starts zeroed, so "tx" fills two bytes and leaves ten NULs, the padding IsValid
    // insists on.
    std::copy_n(strCommand.begin(), std::min(strCommand.size(), MESSAGE_COMMAND_SIZE), pchCommand.begin());
}

std::string CMessageHeader::GetCommand() const {
    const auto itEnd = std::find(pchCommand.begin(), pchCommand.end(), '\0');
    return std::string(pchCommand.begin(), itEnd);
}

bool CMessageHeader::IsValid() const {
    if (pchMessageStart != MessageStart()) return false;

    // Printable up to the first NUL; nothing but NULs after it, so that one command has one byte form.
    auto it = pchCommand.begin();
    for (; it != pchCommand.end() && *it != '\0'; ++it) {
        const unsigned char c = static_cast<unsigned char>(*it);
        if (c < 0x20 || c > 0x7E) return false;
    }
    // When all 12 characters are used, the range is empty and passes; "tx", NUL, "x" fails here.
    if (!std::all_of(it, pchCommand.end(), [](char c) { return c == '\0'; })) return false;

    if (nMessageSize > MAX_MESSAGE_SIZE) {
        LOG_CATEGORY("net", "CMessageHeader::IsValid() : nMessageSize too large %u\n", nMessageSize);
        return false;
    }
    return true;
}

const char* CInv::GetCommand() const {
    switch (nType) {
        case MSG_TX:
            return "tx";
        case MSG_BLOCK:
            return "block";
        case MSG_REVIEW:
            return "review";
        case MSG_PRODUCT:
            return "product";
        case MSG_TABLE:
            return "table";
        default:
            // Deserialising does not check nType, so a peer can supply any value; ServeItem tests
            // IsKnownType before calling this.
            throw std::out_of_range(StrFormat("CInv::GetCommand() : type=%d unknown type", nType));
    }
}

std::string CInv::ToString() const {
    return StrFormat("%s %s", GetCommand(), ShortHex(hash, 14).c_str());
}
