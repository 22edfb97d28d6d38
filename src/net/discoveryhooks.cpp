#include "net/discoveryhooks.h"

#include "overlay/identity.h"
#include "overlay/meetingnode.h"
#include "runtime/options.h"
#include "runtime/sync.h"

namespace {

// The defaults, while Nostr discovery is not part of the build.
bool ResolveNothing(const std::string&, std::string&, OrvKey32&) {
    return false;
}
std::string DescriptorForRegisteredMeetingNode() {
    return BuildOwnOrvDescriptor(GetRegisteredMeetingNode());
}
std::vector<std::string> ConfiguredRendezvousRelays() {
    return vRendezvousRelays;
}

}  // namespace

namespace nethooks {

CSeam<bool(const std::string&, std::string&, OrvKey32&)> OrvResolve(ResolveNothing);
CSeam<std::string()> OwnDescriptorText(DescriptorForRegisteredMeetingNode);
CSeam<std::vector<std::string>()> ListRendezvousRelays(ConfiguredRendezvousRelays);

}  // namespace nethooks
