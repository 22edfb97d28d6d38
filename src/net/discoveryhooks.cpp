/*
 * Binds three seams to the discovery functions of the same name; the leading :: tells those from
 * the seams.
 */
#include "net/discoveryhooks.h"

#include "nostr/discovery.h"

namespace nethooks {

CSeam<bool(const std::string&, std::string&, OrvKey32&)> OrvResolve(::OrvResolve);
CSeam<std::string()> OwnDescriptorText(::OwnDescriptorText);
CSeam<std::vector<std::string>()> ListRendezvousRelays(::ListRendezvousRelays);

}  // namespace nethooks
