#include "net/discoveryhooks.h"

#include <utility>

#include "overlay/identity.h"
#include "runtime/options.h"
#include "runtime/sync.h"

namespace {

CMutex csDiscoveryHooks{LockRank::HookSlot, "csDiscoveryHooks"};
CDiscoveryHooks discoveryHooks;  // guarded by csDiscoveryHooks

CMutex csRegisteredMeetingNode{LockRank::HookSlot, "csRegisteredMeetingNode"};
std::string strRegisteredMeetingNode;  // guarded by csRegisteredMeetingNode

void StoreRegisteredMeetingNode(const std::string& strRelay) {
    LOCK(csRegisteredMeetingNode);
    strRegisteredMeetingNode = strRelay;
}

}  // namespace

void SetDiscoveryHooks(CDiscoveryHooks hooks) {
    LOCK(csDiscoveryHooks);
    discoveryHooks = std::move(hooks);
}

CDiscoveryHooks CurrentDiscoveryHooks() {
    CDiscoveryHooks hooks;
    {
        LOCK(csDiscoveryHooks);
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
    LOCK(csRegisteredMeetingNode);
    return strRegisteredMeetingNode;
}
