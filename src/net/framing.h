// Cutting a peer's receive stream back into messages (ProcessMessages) and handing each one to the
// installed per-command handler. Called by the message thread with the peer's csRecv held; the handler
// runs under csChain. The handler slot has its own small mutex, taken alone and briefly.
#pragma once

#include <functional>
#include <string>

#include "runtime/serialize.h"

class CPeer;

// Handles one complete message: false refuses it (logged as a failure); exceptions are reported and
// count as failure. Runs with csChain held.
using MessageHandler = std::function<bool(CPeer* pPeer, const std::string& strCommand, CDataStream& vRecv)>;

// Installs the handler every later ProcessMessages call uses; an empty one restores the default, which
// logs the command (category "net") and accepts it.
void SetMessageHandler(MessageHandler handler);

// Consumes every complete message in pPeer->ssRecv, skipping garbage and invalid headers; keeps an
// incomplete message (header included) for the next call and disconnects a peer whose same incomplete
// message has waited over 120 s, or whose header declares more than MAX_MESSAGE_SIZE. Always true;
// faults only set fCloseRequested or are logged. Requires pPeer->csRecv.
bool ProcessMessages(CPeer* pPeer);
