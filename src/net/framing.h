// Cutting a peer's receive stream back into messages (ProcessMessages) and handing each one to the
// protocol handler (ProcessMessage). Called by the message thread with the peer's csRecv held; the
// handler runs under csChain. No globals of its own beyond the handler's seam. The socket thread asks
// HasWholeMessage (under the peer's csRecv) to pace its reading.
#pragma once

#include <string>

#include "runtime/seam.h"
#include "runtime/serialize.h"

class CPeer;

namespace nethooks {
// Handles one complete message: false refuses it (logged as a failure); exceptions are reported and
// count as failure. Runs with csChain held. A seam (runtime/seam.h) for tests, which install a stand-in
// to see which messages the framing hands on; production installs nothing. Default: ProcessMessage
// (protocol_handler.h).
extern CSeam<bool(CPeer* pPeer, const std::string& strCommand, CDataStream& vRecv)> ProcessMessage;
}  // namespace nethooks

// Consumes every complete message in pPeer->ssRecv, skipping garbage and invalid headers; keeps an
// incomplete message (header included) for the next call and disconnects a peer whose same incomplete
// message has waited over 120 s, or whose header declares more than MAX_MESSAGE_SIZE. While the peer is
// send-backlogged (IsSendBacklogged, protocol_handler.h) its messages stay unread and fRequestsPaused
// is set; any other pass clears it. Always true; faults only set fCloseRequested or are logged.
// Requires pPeer->csRecv.
bool ProcessMessages(CPeer* pPeer);

// Whether ProcessMessages has something to consume at the front of a receive stream: a complete message,
// or bytes that are not a valid header (garbage it skips). Requires the owning peer's csRecv.
bool HasWholeMessage(const CDataStream& ssRecv);
