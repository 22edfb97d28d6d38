#include "net/discoveryhooks.h"

#include "nostr/discovery.h"

namespace {

// The default while no discovery thread is installed.
void NoDiscoveryThread() {}

}  // namespace

namespace nethooks {

CSeam<bool(const std::string&, std::string&, OrvKey32&)> OrvResolve(::OrvResolve);
CSeam<std::string()> OwnDescriptorText(::OwnDescriptorText);
CSeam<std::vector<std::string>()> ListRendezvousRelays(::ListRendezvousRelays);
CSeam<void()> StartNostrSeed(NoDiscoveryThread);

}  // namespace nethooks
