// Routing of paired overlay connections. The pool server's accept threads and the node's peer accept
// thread register the same key, so at a shared relay either of them may receive a dialler meant for the
// other service. Each paired and decrypted connection is therefore routed by what the dialler sends
// first: a stratum line begins with "{", a peer message with the network's message-start bytes. Both
// services thus work behind one .orv address and the wire formats stay as they are.
// No globals; each routing runs on a detached thread of its own, so a silent dialler holds up no
// accept thread.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/seam.h"
#include "runtime/sockets.h"

// The dialler's first bytes must arrive within this many seconds, or the connection is closed.
constexpr int ORV_ROUTE_FIRST_BYTES_SECONDS = 30;

enum class OverlayService {
    NEED_MORE,  // a prefix of the message start: wait for more bytes
    PEER,       // the message-start bytes of this network
    POOL,       // a stratum line
    UNKNOWN,    // neither: the connection is closed
};

// Which service the first bytes of a connection ask for.
OverlayService ClassifyFirstBytes(const unsigned char* pData, size_t nLen);

// Waits up to nSeconds for the dialler's first bytes on the application end hApp (peeking, so nothing
// is consumed) and hands the connection to the pool (nethooks::AcceptPoolConnection) or lists it as an
// inbound peer met at strRelay. Closes it when nothing usable arrives or no pool takes it. Blocks.
void RouteOverlayConnection(CSocketHandle hApp, const std::string& strRelay,
                            int nSeconds = ORV_ROUTE_FIRST_BYTES_SECONDS);
// The same on a detached thread of its own.
void RouteOverlayConnectionDetached(CSocketHandle hApp, const std::string& strRelay);

// Lists an inbound peer on a paired tunnel's application end (meeting node strRelay, one hold).
void AddInboundOverlayPeer(CSocketHandle hApp, const std::string& strRelay);

namespace nethooks {
// Takes a stratum connection (the tunnel's application end) into the pool server; false when no pool
// server runs (the caller then closes it). Installed by the pool server; default: false.
extern CSeam<bool(int hSocket, const std::string& strRelay)> AcceptPoolConnection;
}  // namespace nethooks
