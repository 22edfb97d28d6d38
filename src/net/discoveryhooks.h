// What the peer network needs from Nostr discovery: resolving a .orv address to its meeting node and
// encryption key, the node's own descriptor text, the rendezvous relays to use, and starting the
// discovery thread. The first three are Nostr discovery's own operations (nostr/discovery.h, in a
// library below the peer network), reached through seams (runtime/seam.h) only so that tests can
// install stand-ins: their defaults are the real functions and production installs nothing. The same
// holds for StartNostrSeed, whose default starts the discovery thread of the peer network
// (net/nostrseed.h). Any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "overlay/schnorr.h"
#include "runtime/seam.h"

namespace nethooks {

// ---- Tests install stand-ins; the defaults are Nostr discovery's functions ----

// Looks up the newest verified descriptor of a .orv address: its meeting node "HOST:PORT" and its
// 32-byte encryption public key. Blocks on the network. False when none is found.
// Default: ::OrvResolve (nostr/discovery.h), which asks the relays of vNostrRelays in turn.
extern CSeam<bool(const std::string& strAddress, std::string& strMeetingNodeRet, OrvKey32& encKeyRet)>
    OrvResolve;
// The node's own signed descriptor as it would be published now; empty while the identity is not ready
// or no meeting node is registered. Default: ::OwnDescriptorText (nostr/discovery.h).
extern CSeam<std::string()> OwnDescriptorText;
// The rendezvous relays ("HOST:PORT") to register at and to try seeds through, in order.
// Default: ::ListRendezvousRelays (nostr/discovery.h): vRendezvousRelays, then the relays others
// announced on Nostr.
extern CSeam<std::vector<std::string>()> ListRendezvousRelays;
// Starts the discovery thread (ThreadNostrSeed, net/nostrseed.h), which publishes the node's descriptor
// and dials the peers it discovers; StartNode calls it once. Defined in nostrseed.cpp. Default: starts
// the thread, logging "Error: _beginthread(ThreadNostrSeed) failed" when it cannot.
extern CSeam<void()> StartNostrSeed;

}  // namespace nethooks
