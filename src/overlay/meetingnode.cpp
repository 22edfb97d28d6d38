/*
 * Keeps one relay string behind a mutex; the setter replaces it whole and the getter returns a
 * copy made under the lock.
 */
#include "overlay/meetingnode.h"

#include "runtime/sync.h"

namespace {

CMutex csRegisteredMeetingNode{LockRank::HookSlot, "csRegisteredMeetingNode"};
std::string strRegisteredMeetingNode;  // guarded by csRegisteredMeetingNode

}  // namespace

void SetRegisteredMeetingNode(const std::string& strRelay) {
    LOCK(csRegisteredMeetingNode);
    strRegisteredMeetingNode = strRelay;
}

std::string GetRegisteredMeetingNode() {
    LOCK(csRegisteredMeetingNode);
    return strRegisteredMeetingNode;
}
