// Overlay connection statistics ("churn") for the diagnostics report: how many .orv addresses were
// resolved, how many overlay dials, rendezvous registrations and pairings worked or failed, and how
// relayed peers that never got going were dropped. Defines the statistics record, guarded by a private
// mutex taken alone and briefly. Fed by the overlay dialler, the accept thread, the discovery thread and
// the socket thread; read by the report. The counters only grow; nothing resets them.
#pragma once

#include <cstdint>
#include <string>

struct COrvChurnStats {
    int64_t nResolveAttempts = 0;
    int64_t nResolved = 0;
    int64_t nNoDescriptor = 0;
    int64_t nDialAttempts = 0;
    int64_t nDialsOk = 0;
    int64_t nDialsFailed = 0;
    int64_t nRegisterOk = 0;
    int64_t nRegisterFailed = 0;
    int64_t nPairOk = 0;
    int64_t nPairDropped = 0;        // timed out, or the relay dropped the waiting connection
    int64_t nGraceSilent = 0;        // neither received nor sent in its first minute
    int64_t nGraceNoRecv = 0;        // sent but never received
    int64_t nGraceNoSend = 0;        // received but never sent
    std::string strLastDialFailure;  // "ADDRESS via MEETING"
    std::string strLastHandshake;    // "OVERLAY via MEETING recv=0|1 send=0|1"
};

// A consistent copy of every counter and both texts.
COrvChurnStats GetOrvChurnStats();

// A .orv address is about to be resolved; then whether a usable descriptor was found.
void ChurnResolveAttempt();
void ChurnResolveResult(bool fResolved);

// An overlay dial starts, and how it ended. A failure also becomes the last dial failure text.
void ChurnDialAttempt(const std::string& strAddress, const std::string& strMeetingNode);
void ChurnDialResult(const std::string& strAddress, const std::string& strMeetingNode, bool fOk);

// The accept thread registered at a relay (or failed to), and its registration was paired (or timed
// out or was dropped).
void ChurnRegister(const std::string& strRelay, bool fOk);
void ChurnPair(const std::string& strRelay, bool fOk);

// A relayed peer dropped after its grace period: counted by which directions carried traffic and kept
// as the last handshake text. A peer that both received and sent is not a grace drop and is ignored.
// Empty texts are written as "unknown".
void ChurnHandshakeGrace(const std::string& strOverlayAddress, const std::string& strMeetingNode,
                         bool fReceived, bool fSent);
