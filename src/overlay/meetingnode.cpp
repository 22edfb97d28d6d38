#include "overlay/meetingnode.h"

#include <mutex>

namespace {

std::mutex csRegisteredMeetingNode;
std::string strRegisteredMeetingNode;  // guarded by csRegisteredMeetingNode

}  // namespace

void SetRegisteredMeetingNode(const std::string& strRelay) {
    std::lock_guard<std::mutex> lock(csRegisteredMeetingNode);
    strRegisteredMeetingNode = strRelay;
}

std::string GetRegisteredMeetingNode() {
    std::lock_guard<std::mutex> lock(csRegisteredMeetingNode);
    return strRegisteredMeetingNode;
}
