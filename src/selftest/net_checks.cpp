// The net-message group: raw bytes in the receive buffers of peers built in memory for 127.0.0.1 (no
// socket), cut into messages by ProcessMessages as the message thread does.
#include <memory>
#include <string>

#include "net/framing.h"
#include "net/peer.h"
#include "net/protocol.h"
#include "runtime/peeraddress.h"
#include "runtime/util.h"
#include "selftest/groups.h"
#include "selftest/selftest.h"

namespace {

// Payload size a header may announce without being refused, and one byte more.
constexpr uint32_t LARGEST_PAYLOAD = 33554432;
static_assert(LARGEST_PAYLOAD == MAX_MESSAGE_SIZE);

// A peer of 127.0.0.1 without a socket that has already said "version", so that every message is
// handled as from a peer in good standing.
std::unique_ptr<CPeer> MemoryPeer() {
    auto pPeer = std::make_unique<CPeer>(-1, CPeerAddress::FromBytes(127, 0, 0, 1, 8433, NODE_NETWORK), true);
    pPeer->nPeerVersion = PROTOCOL_VERSION;
    LOCK(pPeer->csSend);
    pPeer->ssSend.clear();  // the "version" the constructor queued goes nowhere
    return pPeer;
}

// Appends a message header of the selected network, and no payload, to the peer's receive buffer.
void ReceiveHeader(CPeer& peer, const std::string& strCommand, uint32_t nAnnouncedSize) {
    LOCK(peer.csRecv);
    peer.ssRecv << CMessageHeader(strCommand, nAnnouncedSize);
}

// One pass of the message-processing step, as the message thread runs it.
bool Process(CPeer& peer) {
    LOCK(peer.csRecv);
    return ProcessMessages(&peer);
}

size_t ReceiveBufferSize(CPeer& peer) {
    LOCK(peer.csRecv);
    return peer.ssRecv.size();
}

int64_t PartialSince(CPeer& peer) {
    LOCK(peer.csRecv);
    return peer.nPartialSince;
}

}  // namespace

void RunNetMessageChecks(CCheckReport& report) {
    {
        const std::unique_ptr<CPeer> pPeer = MemoryPeer();
        ReceiveHeader(*pPeer, "ping", 0);
        report.Check("a complete empty message processes", Process(*pPeer));
        report.Check("a complete message is consumed", ReceiveBufferSize(*pPeer) == 0);
        report.Check("a valid ping does not disconnect the peer", !pPeer->fCloseRequested);
    }
    {
        const std::unique_ptr<CPeer> pPeer = MemoryPeer();
        ReceiveHeader(*pPeer, "block", 100);
        report.Check("an incomplete message returns cleanly", Process(*pPeer));
        report.Check("an incomplete message keeps one header in the buffer",
                     ReceiveBufferSize(*pPeer) == MESSAGE_HEADER_SIZE);
        report.Check("an incomplete message starts a timeout clock", PartialSince(*pPeer) != 0);
        report.Check("a fresh incomplete message does not disconnect immediately", !pPeer->fCloseRequested);

        // The same message, first seen 121 seconds ago, is still incomplete.
        {
            LOCK(pPeer->csRecv);
            pPeer->nPartialSince = NowSeconds() - 121;
        }
        Process(*pPeer);
        report.Check("a stale incomplete message disconnects the peer", pPeer->fCloseRequested);
    }
    {
        const std::unique_ptr<CPeer> pPeer = MemoryPeer();
        ReceiveHeader(*pPeer, "block", LARGEST_PAYLOAD + 1);
        Process(*pPeer);
        report.Check("an oversized message header disconnects the peer", pPeer->fCloseRequested);
    }
}
