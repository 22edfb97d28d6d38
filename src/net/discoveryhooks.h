// What the overlay connections of the peer network need from Nostr discovery, which lives above the
// peer network's reach: resolving a .orv address to its meeting node and encryption key, the node's own
// descriptor text, the rendezvous relays to use, and where the node is registered. Start-up installs
// the real operations; until then each slot keeps a safe default (resolving fails, the configured
// relays, the registered meeting node kept here). The slots share one small mutex, taken alone and only
// to copy them; the registered meeting node has its own, likewise. Any thread may call these.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "overlay/schnorr.h"

// A member left empty keeps its default.
struct CDiscoveryHooks {
    // Looks up the newest verified descriptor of a .orv address: its meeting node "HOST:PORT" and its
    // 32-byte encryption public key. Blocks on the network. False when none is found.
    // Default: false (nothing can be resolved).
    std::function<bool(const std::string& strAddress, std::string& strMeetingNodeRet, OrvKey32& encKeyRet)>
        OrvResolve;
    // The node's own signed descriptor as it would be published now; empty while the identity is not
    // ready or no meeting node is registered. Default: BuildOwnOrvDescriptor of the registered meeting
    // node kept here.
    std::function<std::string()> OwnDescriptorText;
    // The rendezvous relays ("HOST:PORT") to register at and to try seeds through, in order.
    // Default: vRendezvousRelays.
    std::function<std::vector<std::string>()> ListRendezvousRelays;
    // Records the relay the node just registered at, for the next descriptor publication.
    // Default: stores it here (GetRegisteredMeetingNode reads it back).
    std::function<void(const std::string& strRelay)> SetRegisteredMeetingNode;
};

// Replaces the installed hooks as a whole; an object built with no members restores every default.
void SetDiscoveryHooks(CDiscoveryHooks hooks);

// The installed hooks with every empty member replaced by its default, so callers may call each one.
CDiscoveryHooks CurrentDiscoveryHooks();

// The meeting node stored by the default SetRegisteredMeetingNode; empty until a registration.
std::string GetRegisteredMeetingNode();
