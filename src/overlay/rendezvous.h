// The node's side of a rendezvous relay: connecting to a relay, registering to wait under a public key,
// waiting for the pair byte, dialling a registered key, and the encrypted tunnel on either end of a
// paired connection. No globals and no locks of the node; blocking calls any thread may make, each on
// its own socket. Every socket made here is tagged "rendezvous dial" and closed through CloseSocket. The
// wire protocol itself is in runtime/rvwire.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/rvwire.h"

// Connecting to a relay, the relay's answer to a dial and the dialler's first 32 bytes on a paired
// connection must each arrive within this many seconds; afterwards the sockets have no time-out.
constexpr int RV_CONNECT_TIMEOUT_SECONDS = 10;

// Splits a relay text "HOST:PORT" at its last colon. The port must be 1 to 5 decimal digits (no sign,
// no spaces) with a value of 1..65535, and the host must not be empty. False (outputs untouched) otherwise.
bool RvSplitHostPort(const std::string& strRelay, std::string& strHost, uint16_t& nPort);

// A blocking IPv4 TCP connection to the relay (the first address the host resolves to), or -1. The
// connection attempt is bounded by RV_CONNECT_TIMEOUT_SECONDS; the time-outs are cleared once connected.
// Ports outside 1..65535 fail. Every failure closes the socket it made.
int RvConnect(const std::string& strHost, int nPort);

// Connects and sends the registration for pubkey; returns the waiting socket as soon as it is sent
// (without waiting for a dial), or -1 with the socket closed.
int RvServiceRegister(const std::string& strHost, int nPort,
                      std::span<const unsigned char, RV_KEY_BYTES> pubkey);

// Waits for the relay's pair byte on a registered socket: up to nSeconds when nSeconds > 0, otherwise
// without limit. True only when one byte arrived and it is 0x01; the receive time-out is cleared then.
// False on anything else (another byte, end-of-stream, an error, the time-out). Never closes the socket.
bool RvWaitForPair(int hSocket, int nSeconds);

// Connects and asks the relay to join this connection to the one waiting under targetPubkey. Returns the
// joined socket once the relay answered 0x01, or -1 with the socket closed (connection failure, 0x00 for
// an unknown key, end-of-stream, or no answer within RV_CONNECT_TIMEOUT_SECONDS).
int RvDial(const std::string& strHost, int nPort, std::span<const unsigned char, RV_KEY_BYTES> targetPubkey);

// Dials the target through the relay and runs the channel handshake with its encryption public key.
// Returns the tunnel's application end (the caller owns and closes it), or -1; every failure before the
// tunnel starts closes the relay socket, and from then on the tunnel owns it.
int OrvServiceDial(const std::string& strHost, int nPort,
                   std::span<const unsigned char, RV_KEY_BYTES> targetPubkey,
                   std::span<const unsigned char, RV_KEY_BYTES> targetEncPubkey);

// The answering side of a paired socket whose pair byte RvWaitForPair has already consumed: reads the
// dialler's 32-byte ephemeral key (within RV_CONNECT_TIMEOUT_SECONDS), agrees the channel key with the
// node's encryption secret key and starts the tunnel. Takes hSocket in every case. Returns the tunnel's
// application end, or -1 with hSocket closed.
int OrvServiceWrap(int hSocket, std::span<const unsigned char, RV_KEY_BYTES> ownEncSecret);
