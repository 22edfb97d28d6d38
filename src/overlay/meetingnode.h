// The node's meeting node: the rendezvous relay ("HOST:PORT") the accept thread is registered at now,
// which the node's descriptor names for others to dial it through. Defines the registered meeting node,
// guarded by a private mutex taken alone and briefly. Written by the accept thread after each
// registration; read wherever the node's own descriptor is built (the peer list, Nostr publishing).
#pragma once

#include <string>

// Records the relay the node just registered at, for the next descriptor built or published.
void SetRegisteredMeetingNode(const std::string& strRelay);

// The relay last recorded; empty until the first registration.
std::string GetRegisteredMeetingNode();
