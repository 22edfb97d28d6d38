#include "net/framing.h"

#include <algorithm>
#include <exception>

#include "chain/chainstate.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/protocol.h"
#include "net/protocol_handler.h"
#include "runtime/options.h"
#include "runtime/util.h"

namespace {

// An incomplete message may wait this long for its remaining bytes.
constexpr int64_t PARTIAL_MESSAGE_SECONDS = 120;

// The header at the front of the unread bytes (at least MESSAGE_HEADER_SIZE of them), not consumed.
CMessageHeader PeekHeader(const CDataStream& vRecv) {
    CDataStream ssHeader(std::span<const unsigned char>(vRecv.data(), MESSAGE_HEADER_SIZE), vRecv.GetType(),
                         vRecv.GetVersion());
    CMessageHeader hdr;
    ssHeader >> hdr;
    return hdr;
}

void ClearPartial(CPeer* pPeer) {
    pPeer->nPartialSince = 0;
    pPeer->nPartialSize = 0;
    pPeer->strPartialCommand.clear();
}

using MessageHandler = decltype(nethooks::ProcessMessage)::Function;

// Runs the handler; false when it refused the message or threw. A malformed payload throws, and a peer
// sends those at will, so the report goes through the rate limit. Requires csChain.
bool DispatchMessage(const MessageHandler& handler, CPeer* pPeer, const std::string& strCommand,
                     CDataStream& vMsg) {
    try {
        return handler(pPeer, strCommand, vMsg);
    } catch (const std::exception& e) {
        LOG_EXCEPTION_RATE_LIMITED(&e, "ProcessMessage()");
    } catch (...) {
        LOG_EXCEPTION_RATE_LIMITED(nullptr, "ProcessMessage()");
    }
    return false;
}

}  // namespace

bool HasWholeMessage(const CDataStream& ssRecv) {
    if (ssRecv.size() < MESSAGE_HEADER_SIZE) return false;
    const CMessageHeader hdr = PeekHeader(ssRecv);
    // Bytes that start no message, or a header declaring too much, are skipped by the next pass. (Not
    // IsValid: its log line would be repeated on every pass of the socket thread.)
    if (hdr.pchMessageStart != MessageStart() || hdr.nMessageSize > MAX_MESSAGE_SIZE) return true;
    return ssRecv.size() - MESSAGE_HEADER_SIZE >= hdr.nMessageSize;
}

namespace nethooks {
CSeam<bool(CPeer*, const std::string&, CDataStream&)> ProcessMessage(::ProcessMessage);
}  // namespace nethooks

bool ProcessMessages(CPeer* pPeer) {
    CDataStream& vRecv = pPeer->ssRecv;
    if (vRecv.empty()) return true;
    LOG_RATE_LIMITED("net", "ProcessMessages(%d bytes)\n", static_cast<int>(vRecv.size()));

    // One copy for the whole pass: calling the seam for each message would take its mutex every time.
    const MessageHandler handler = nethooks::ProcessMessage.Installed();
    const auto& pchStart = MessageStart();
    bool fStartNotFound = false;
    bool fPaused = false;
    for (;;) {
        // At shut-down the rest stays unread rather than half-handled.
        if (fStopRequested || vRecv.empty()) break;

        const auto itStart = std::search(vRecv.begin(), vRecv.end(), pchStart.begin(), pchStart.end());
        if (vRecv.end() - itStart < static_cast<std::ptrdiff_t>(MESSAGE_HEADER_SIZE)) {
            fStartNotFound = true;
            break;
        }
        const size_t nSkipped = static_cast<size_t>(itStart - vRecv.begin());
        if (nSkipped > 0) {
            LOG_CATEGORY("net", "\n\nPROCESSMESSAGE SKIPPED %d BYTES\n\n", static_cast<int>(nSkipped));
            vRecv.ignore(nSkipped);
        }

        const CMessageHeader hdr = PeekHeader(vRecv);
        const std::string strCommand = hdr.GetCommand();
        if (!hdr.IsValid()) {
            LOG_CATEGORY("net", "\n\nPROCESSMESSAGE: ERRORS IN HEADER %s\n\n\n", strCommand.c_str());
            if (hdr.nMessageSize > MAX_MESSAGE_SIZE) pPeer->fCloseRequested = true;
            ClearPartial(pPeer);
            vRecv.ignore(MESSAGE_HEADER_SIZE);
            continue;
        }

        const size_t nHave = vRecv.size() - MESSAGE_HEADER_SIZE;
        if (nHave < hdr.nMessageSize) {
            const int64_t nNow = NowSeconds();
            if (pPeer->nPartialSince == 0 || pPeer->nPartialSize != hdr.nMessageSize ||
                pPeer->strPartialCommand != strCommand) {
                pPeer->nPartialSince = nNow;
                pPeer->nPartialSize = hdr.nMessageSize;
                pPeer->strPartialCommand = strCommand;
            } else if (nNow - pPeer->nPartialSince > PARTIAL_MESSAGE_SECONDS) {
                LOG_RATE_LIMITED(
                    "net", "disconnecting %s: incomplete %s message, %u of %u bytes after %d seconds\n",
                    pPeer->addrPeer.ToString().c_str(), strCommand.c_str(), static_cast<unsigned int>(nHave),
                    hdr.nMessageSize, static_cast<int>(PARTIAL_MESSAGE_SECONDS));
                pPeer->fCloseRequested = true;
            }
            // The header stays at the front until the rest arrives.
            pPeer->fRequestsPaused = false;
            vRecv.Compact();
            return true;
        }

        ClearPartial(pPeer);
        bool fRet = false;
        {
            LOCK(csChain);
            if (fStopRequested) break;
            // A peer that has not taken what it was sent waits with its further messages, which stay in
            // ssRecv: asking faster than it reads queues nothing more for it.
            if (IsSendBacklogged(pPeer)) {
                fPaused = true;
                break;
            }
            vRecv.ignore(MESSAGE_HEADER_SIZE);
            CDataStream vMsg(std::span<const unsigned char>(vRecv.data(), hdr.nMessageSize), vRecv.GetType(),
                             vRecv.GetVersion());
            vRecv.ignore(hdr.nMessageSize);
            fRet = DispatchMessage(handler, pPeer, strCommand, vMsg);
        }
        if (!fRet)
            LOG_CATEGORY("net", "ProcessMessage(%s, %d bytes) from %s to %s FAILED\n", strCommand.c_str(),
                         static_cast<int>(hdr.nMessageSize), pPeer->addrPeer.ToString().c_str(),
                         LocalHostAddress().ToString().c_str());
    }

    pPeer->fRequestsPaused = fPaused;
    // A header may be arriving in pieces: keep the tail that could hold its beginning.
    if (fStartNotFound && vRecv.size() > MESSAGE_HEADER_SIZE) {
        LOG_CATEGORY("net", "\n\nPROCESSMESSAGE MESSAGESTART NOT FOUND\n\n");
        vRecv.ignore(vRecv.size() - MESSAGE_HEADER_SIZE);
    }
    vRecv.Compact();
    return true;
}
