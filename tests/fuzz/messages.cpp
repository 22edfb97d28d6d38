// The receive side of a peer on a development chain: bytes in a peer's receive stream cut into messages
// (ProcessMessages) and handled by the protocol handler, then the peer's send pass and the write of
// merged peer descriptors, as the message thread runs them. The chain (three mined blocks) is opened
// once; every input gets a fresh peer without a socket.
//
// Input: byte 0 bit 0 chooses the form. Set: the rest is the raw receive stream. Clear: the rest is a
// list of messages the target frames itself, each a command index byte, a payload length byte and the
// payload, so that the fuzzer reaches the handlers without finding the message start first. Bit 1 makes
// the peer inbound.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "fuzz_chain.h"
#include "fuzz_util.h"
#include "market/review.h"
#include "net/framing.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/peercache.h"
#include "net/protocol.h"
#include "net/protocol_handler.h"
#include "runtime/util.h"

namespace {

const char* const COMMANDS[] = {"version", "inv",  "getdata", "getblocks",   "tx",       "block",   "ping",
                                "reply",   "review", "orvpeers", "checkorder", "submitorder", "verack", "addr"};
constexpr size_t COMMAND_COUNT = sizeof(COMMANDS) / sizeof(COMMANDS[0]);

std::vector<unsigned char> FrameMessages(const uint8_t* p, size_t n) {
    std::vector<unsigned char> vOut;
    size_t i = 0;
    while (i + 2 <= n) {
        const std::string strCommand = COMMANDS[p[i] % COMMAND_COUNT];
        const size_t nLen = std::min<size_t>(p[i + 1], n - i - 2);
        CDataStream ss(0, PROTOCOL_VERSION);
        ss << CMessageHeader(strCommand, static_cast<uint32_t>(nLen));
        vOut.insert(vOut.end(), ss.begin(), ss.end());
        vOut.insert(vOut.end(), p + i + 2, p + i + 2 + nLen);
        i += 2 + nLen;
    }
    return vOut;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::OpenDevnetChain(3);
    InstallNetSeams();
    InstallMarketSeams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1) return 0;
    const bool fRaw = pData[0] & 1;
    const bool fInbound = pData[0] & 2;
    const std::vector<unsigned char> vStream =
        fRaw ? std::vector<unsigned char>(pData + 1, pData + nSize) : FrameMessages(pData + 1, nSize - 1);

    auto pPeer = std::make_unique<CPeer>(-1, CPeerAddress::FromBytes(10, 1, 2, 3, 4567, 1), fInbound);
    {
        LOCK(pPeer->csRecv);
        pPeer->ssRecv.write(vStream);
        ProcessMessages(pPeer.get());
    }
    {
        LOCK(csChain);
        CTryLockGuard lockSend(pPeer->csSend);
        if (lockSend) SendPeerUpdates(pPeer.get());
    }
    WriteMergedPeers();
    // What one peer left behind must not steer the next input.
    ResetProtocolState();
    {
        LOCK(csChain);
        mapRequestTimes.clear();
    }
    return 0;
}
