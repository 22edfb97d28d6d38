// What the peer network needs from Nostr discovery: resolving a .orv address to its meeting node and
// encryption key, the node's own descriptor text, the rendezvous relays to use, and starting the
// discovery thread. The Nostr client (src/nostr: relay connections, events) and the overlay sit below
// the peer network (overlay <- nostr <- net); discovery is built on all three, since it dials the peers
// it finds through the peer network, so it is above it and reaches down, while the peer network calls
// up to it through these seams (runtime/seam.h). Nostr discovery installs them when it is built; until
// then each keeps the default named at its declaration. Any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "overlay/schnorr.h"
#include "runtime/seam.h"

namespace nethooks {

// ---- Installed by Nostr discovery ----

// Looks up the newest verified descriptor of a .orv address: its meeting node "HOST:PORT" and its
// 32-byte encryption public key. Blocks on the network. False when none is found.
// Default: false (nothing can be resolved).
extern CSeam<bool(const std::string& strAddress, std::string& strMeetingNodeRet, OrvKey32& encKeyRet)>
    OrvResolve;
// The node's own signed descriptor as it would be published now; empty while the identity is not ready
// or no meeting node is registered. Default: BuildOwnOrvDescriptor of the registered meeting node
// (overlay/meetingnode.h).
extern CSeam<std::string()> OwnDescriptorText;
// The rendezvous relays ("HOST:PORT") to register at and to try seeds through, in order.
// Default: vRendezvousRelays.
extern CSeam<std::vector<std::string>()> ListRendezvousRelays;
// Starts the discovery thread (ThreadNostrSeed, net/nostrseed.h), which publishes the node's descriptor
// and dials the peers it discovers; StartNode calls it once. Defined in nostrseed.cpp. Default: starts
// the thread, logging "Error: _beginthread(ThreadNostrSeed) failed" when it cannot.
extern CSeam<void()> StartNostrSeed;

}  // namespace nethooks
