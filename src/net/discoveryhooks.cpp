#include "net/discoveryhooks.h"

#include <mutex>
#include <utility>

#include "overlay/identity.h"
#include "runtime/options.h"

namespace {

std::mutex csDiscoveryHooks;
CDiscoveryHooks discoveryHooks;  // guarded by csDiscoveryHooks

std::mutex csRegisteredMeetingNode;
std::string strRegisteredMeetingNode;  // guarded by csRegisteredMeetingNode

void StoreRegisteredMeetingNode(const std::string& strRelay) {
    std::lock_guard<std::mutex> lock(csRegisteredMeetingNode);
    strRegisteredMeetingNode = strRelay;
}

}  // namespace

void SetDiscoveryHooks(CDiscoveryHooks hooks) {
    std::lock_guard<std::mutex> lock(csDiscoveryHooks);
    discoveryHooks = std::move(hooks);
}

CDiscoveryHooks CurrentDiscoveryHooks() {
    CDiscoveryHooks hooks;
    {
        std::lock_guard<std::mutex> lock(csDiscoveryHooks);
        hooks = discoveryHooks;
    }
    if (!hooks.OrvResolve)
        hooks.OrvResolve = [](const std::string&, std::string&, OrvKey32&) { return false; };
    if (!hooks.OwnDescriptorText)
        hooks.OwnDescriptorText = [] { return BuildOwnOrvDescriptor(GetRegisteredMeetingNode()); };
    if (!hooks.ListRendezvousRelays) hooks.ListRendezvousRelays = [] { return vRendezvousRelays; };
    if (!hooks.SetRegisteredMeetingNode) hooks.SetRegisteredMeetingNode = StoreRegisteredMeetingNode;
    return hooks;
}

std::string GetRegisteredMeetingNode() {
    std::lock_guard<std::mutex> lock(csRegisteredMeetingNode);
    return strRegisteredMeetingNode;
}
