/*
 * Keeps one file-local record of overlay events and logs dials, registrations and pairings under a
 * rate limit. Each reporting function changes the record under csOrvChurn, and GetOrvChurnStats
 * hands out a copy, so a reader works on its numbers without the lock. Nothing here ties a result
 * to its attempt: the callers must report both, and between the two calls the attempt counter runs
 * ahead.
 */
#include "net/churn.h"

#include "runtime/sync.h"
#include "runtime/util.h"

namespace {

CMutex csOrvChurn{LockRank::ChurnStats, "csOrvChurn"};
COrvChurnStats orvChurn;  // guarded by csOrvChurn

}  // namespace

COrvChurnStats GetOrvChurnStats() {
    LOCK(csOrvChurn);
    // The copy is complete before the lock is released, because the return value is built before
    // locals are destroyed.
    return orvChurn;
}

void ChurnResolveAttempt() {
    LOCK(csOrvChurn);
    ++orvChurn.nResolveAttempts;
}

void ChurnResolveResult(bool fResolved) {
    LOCK(csOrvChurn);
    ++(fResolved ? orvChurn.nResolved : orvChurn.nNoDescriptor);
}

void ChurnDialAttempt(const std::string& strAddress, const std::string& strMeetingNode) {
    {
        LOCK(csOrvChurn);
        ++orvChurn.nDialAttempts;
    }
    // Logged after the inner block has released csOrvChurn, so formatting and output do not hold
    // up other threads' counters.
    LOG_RATE_LIMITED("net", "orvchurn: dial attempt addr=%s meeting=%s\n", strAddress.c_str(),
                     strMeetingNode.c_str());
}

void ChurnDialResult(const std::string& strAddress, const std::string& strMeetingNode, bool fOk) {
    {
        LOCK(csOrvChurn);
        if (fOk) {
            ++orvChurn.nDialsOk;
        } else {
            ++orvChurn.nDialsFailed;
            orvChurn.strLastDialFailure = strAddress + " via " + strMeetingNode;
        }
    }
    LOG_RATE_LIMITED("net", "orvchurn: dial %s addr=%s meeting=%s\n", fOk ? "ok" : "failed",
                     strAddress.c_str(), strMeetingNode.c_str());
}

void ChurnRegister(const std::string& strRelay, bool fOk) {
    {
        LOCK(csOrvChurn);
        ++(fOk ? orvChurn.nRegisterOk : orvChurn.nRegisterFailed);
    }
    LOG_RATE_LIMITED("net", "orvchurn: register %s meeting=%s\n", fOk ? "ok" : "failed", strRelay.c_str());
}

void ChurnPair(const std::string& strRelay, bool fOk) {
    {
        LOCK(csOrvChurn);
        ++(fOk ? orvChurn.nPairOk : orvChurn.nPairDropped);
    }
    LOG_RATE_LIMITED("net", "orvchurn: pair %s meeting=%s\n", fOk ? "ok" : "timeout-or-drop",
                     strRelay.c_str());
}

void ChurnHandshakeGrace(const std::string& strOverlayAddress, const std::string& strMeetingNode,
                         bool fReceived, bool fSent) {
    if (fReceived && fSent) return;
    const std::string strText = StrFormat(
        "%s via %s recv=%d send=%d", strOverlayAddress.empty() ? "unknown" : strOverlayAddress.c_str(),
        strMeetingNode.empty() ? "unknown" : strMeetingNode.c_str(), fReceived ? 1 : 0, fSent ? 1 : 0);
    // Counter and text change within one hold, so a copy cannot show one without the other. Sent
    // but not received, for example, raises nGraceNoRecv and stores a text ending in "recv=0
    // send=1".
    LOCK(csOrvChurn);
    if (!fReceived && !fSent)
        ++orvChurn.nGraceSilent;
    else if (fSent)
        ++orvChurn.nGraceNoRecv;
    else
        ++orvChurn.nGraceNoSend;
    orvChurn.strLastHandshake = strText;
}
