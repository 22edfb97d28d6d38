// The listening side of the overlay: ThreadOrvAccept keeps the node registered at one rendezvous relay
// at a time and turns each paired connection into an inbound CPeer. Touches shared state only through
// the registered meeting node (overlay/meetingnode.h), the churn statistics and vPeers (under csPeers).
// Run once by StartNode on a thread of its own; ends when fStopRequested is set.
#pragma once

#include <atomic>

// How long one registration waits for a dial before it is renewed.
constexpr int ORV_PAIR_WAIT_SECONDS = 300;
// Tests only: the wait used in place of ORV_PAIR_WAIT_SECONDS.
extern std::atomic<int> nOrvPairWaitSeconds;

// The accept loop: waits for the identity (5 s between tries), then registers, waits for a pairing,
// wraps the paired connection in the encrypted channel and routes it by the dialler's first bytes
// (net/orvroute.h): an inbound peer ("inbound", meeting node = the relay, one hold) or a miner for the
// pool server, and registers again at once. Failed registrations (or a relay text
// without a colon) move it to the next relay. Exceptions inside a pass are logged and the loop goes on.
void ThreadOrvAccept();
