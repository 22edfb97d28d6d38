// Connections to Nostr relays: one persistent WebSocket connection per relay URL, over TLS for wss://
// and plain TCP for ws://, with the HTTP upgrade and the framing of messages in both directions. The
// registry (private to nostrrelay.cpp) is guarded by its own mutex, taken alone and briefly; each record
// has a recursive mutex held by whoever uses the connection for one whole exchange. Called by the
// discovery thread, the pool announcer and any thread that resolves an overlay address.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

#include "nostr/exchange.h"
#include "runtime/sync.h"

// Timeout every relay operation passes to RelayConnect; it also bounds every later read and write.
constexpr int ORV_RELAY_TIMEOUT_SECONDS = 10;

// Limits of the framing layer.
constexpr size_t ORV_WS_MAX_UPGRADE_HEADER = 8192;   // upgrade answer up to its blank line
constexpr uint64_t ORV_WS_MAX_LONG_FRAME = 1048576;  // payload announced with the 64-bit length form
constexpr size_t ORV_WS_MAX_MESSAGE = 4194304;       // one assembled received message
constexpr size_t ORV_WS_MAX_CONTROL_PAYLOAD = 125;   // ping, pong and close payloads
// Frames (pings, pongs and data fragments, empty ones included) one received message may take. Each
// read has its own timeout, but a relay sending pings or empty fragments without end would keep the
// receive, and the relay's lock, busy forever; relays send a message in one frame or a few.
constexpr int ORV_WS_MAX_FRAMES_PER_MESSAGE = 64;

struct SslDeleter {
    void operator()(SSL* p) const;
};
struct SslCtxDeleter {
    void operator()(SSL_CTX* p) const;
};

// One relay URL's connection. Created by GetRelayConnection and never destroyed; not connected means
// hSocket -1 and both handles null. Every field but cs is guarded by cs.
struct RelayConnection {
    int hSocket = -1;                                 // registered under the "nostr relay" site
    std::unique_ptr<SSL_CTX, SslCtxDeleter> pSslCtx;  // owned; null when none
    std::unique_ptr<SSL, SslDeleter> pSsl;            // owned, reads and writes hSocket; null when none
    bool fTls = false;                                // wss://: all I/O goes through pSsl
    CRecursiveMutex cs{LockRank::RelayConnection, "relay connection"};  // held for the whole of one exchange
    bool fConnected = false;  // set from RelayConnect's result, cleared on teardown
};

// A relay URL taken apart: "wss://host[:port][/path]" or "ws://host[:port][/path]".
struct RelayUrl {
    std::string strHost;
    int nPort = 0;
    std::string strPath;  // "/" when the URL has none; query text included
    bool fTls = false;
};

// Parses a relay URL: the scheme decides fTls and the default port (443 or 80); the host ends at the
// first '/' or ':'; a port must be decimal from 1 to 65535. False, logging nothing, for an empty URL,
// another scheme, an empty host, a bad port, or a URL with spaces or control characters (they would
// end up inside the upgrade request's lines).
bool ParseRelayUrl(const std::string& strUrl, RelayUrl& url);

// The record of the URL (compared byte for byte), made empty on first use. The reference stays valid for
// the life of the process.
RelayConnection& GetRelayConnection(const std::string& strUrl);

// Connects the record to the URL: TCP with send and receive timeouts of nTimeoutSeconds, TLS for wss://
// (system trust store, peer verification, host-name check, server name indication) and the WebSocket
// upgrade. True when the relay accepted the upgrade; the caller stores the result in fConnected. On
// failure logs "ERROR: Nostr: ..." (nothing for a URL that does not parse or a TLS context that cannot
// be made) and returns false; whatever was already opened stays in the record for RelayTeardown.
// Leftovers of an earlier connection are torn down first. Requires conn.cs.
bool RelayConnect(RelayConnection& conn, const std::string& strUrl, int nTimeoutSeconds);

// Closes the TLS connection (close_notify when its handshake had finished), frees the TLS handles and
// closes the socket through CloseSocket. Leaves fConnected to the caller. Never throws. Requires conn.cs.
void RelayTeardown(RelayConnection& conn);

// The ensure-connected step every relay operation starts with: when not connected, drops leftovers and
// connects with ORV_RELAY_TIMEOUT_SECONDS. False, with the record torn down, when that fails.
// Requires conn.cs.
bool EnsureRelayConnected(RelayConnection& conn, const std::string& strUrl);

// Sends strText as one masked text frame. False when a write fails or the record has no connection.
// Requires conn.cs.
bool WsSendText(RelayConnection& conn, const std::string& strText);

// Reads frames until one whole data message is assembled in strOut (cleared first), answering pings and
// skipping pongs on the way. False on a failed or timed-out read, a close frame, a control frame over
// 125 bytes or in fragments, a 64-bit length over ORV_WS_MAX_LONG_FRAME, a message over
// ORV_WS_MAX_MESSAGE or more than ORV_WS_MAX_FRAMES_PER_MESSAGE frames without a whole message (the
// caller then drops the connection as after any failed receive). Leaves fConnected as it is. Requires
// conn.cs.
bool WsReceiveMessage(RelayConnection& conn, std::string& strOut);

// The NostrTransport of a connection. conn must outlive it; the caller holds conn.cs while using it.
NostrTransport MakeRelayTransport(RelayConnection& conn);

// Holds a record's mutex for one exchange. On release, unless SetKeep(true) was called, tears the
// connection down and clears fConnected; when an exception is passing it tears down even with keep set,
// so a connection in an unknown state is never reused.
class RelayConnectionLock {
public:
    explicit RelayConnectionLock(RelayConnection& conn,
                                 const CSourceLocation& where = CSourceLocation::current());
    ~RelayConnectionLock();
    RelayConnectionLock(const RelayConnectionLock&) = delete;
    RelayConnectionLock& operator=(const RelayConnectionLock&) = delete;

    void SetKeep(bool fKeep) { fKeep_ = fKeep; }

private:
    RelayConnection& conn_;
    CUniqueLock<CRecursiveMutex> lock_;
    bool fKeep_ = false;
    int nUncaught_;
};

// For loopback tests only: a PEM file of extra certificates trusted besides the system's store, so a
// test relay's own certificate verifies. Verification itself stays on. "" removes it.
void SetRelayExtraTrustAnchorFile(const std::string& strPath);
