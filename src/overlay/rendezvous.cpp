/*
 * Reaches a relay over IPv4 TCP, sends it a register or connect request and turns a paired socket
 * into an encrypted tunnel. The accepting side calls RvServiceRegister, RvWaitForPair and
 * OrvServiceWrap in that order on one socket; the dialling side does everything in OrvServiceDial,
 * which goes through RvDial. The dialler's ephemeral public key follows the pairing answer, and
 * from it both ends derive the channel key. A CSocketHandle holds the socket through the steps
 * that can fail, and Release hands it on at the end.
 */
#include "overlay/rendezvous.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstring>
#include <memory>

#include "overlay/echan.h"
#include "runtime/sockets.h"

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};
using CAddrInfo = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Zero seconds removes a limit, which is how callers return a socket to plain blocking once a
// bounded step is over.
bool SetTimeouts(int hSocket, int nSeconds, bool fReceive, bool fSend) {
    const timeval tv{nSeconds, 0};
    if (fReceive && setsockopt(hSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return false;
    if (fSend && setsockopt(hSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) return false;
    return true;
}

// Sends all of the bytes, carrying on after partial sends and interruptions.
bool SendAll(int hSocket, const unsigned char* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of raising
        // SIGPIPE.
        const ssize_t r = send(hSocket, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads exactly n bytes; false at end-of-stream, on an error or when the receive time-out expires.
bool RecvAll(int hSocket, unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = recv(hSocket, p, n, 0);
        // Only an interruption is retried; an expired time-out also arrives as -1, but with
        // EAGAIN, and ends the read.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A request is the kind byte at offset 0 with the key right behind it, built in one buffer and
// sent together.
bool SendRequest(int hSocket, unsigned char chKind, std::span<const unsigned char, RV_KEY_BYTES> key) {
    std::array<unsigned char, RV_REQUEST_BYTES> abRequest;
    abRequest[0] = chKind;
    std::memcpy(abRequest.data() + 1, key.data(), RV_KEY_BYTES);
    return SendAll(hSocket, abRequest.data(), abRequest.size());
}

// Connects to the relay and sends one request; the socket, or -1 with it closed.
int ConnectAndRequest(const std::string& strHost, int nPort, unsigned char chKind,
                      std::span<const unsigned char, RV_KEY_BYTES> key) {
    CSocketHandle hSocket(RvConnect(strHost, nPort));
    if (!hSocket.IsValid()) return -1;
    if (!SendRequest(hSocket.Get(), chKind, key)) return -1;
    return hSocket.Release();
}

}  // namespace

// Splits at the last colon, so "a:b:80" gives host "a:b" and port 80. Both outputs are written
// only after the checks pass; a false return leaves them as they were.
bool RvSplitHostPort(const std::string& strRelay, std::string& strHost, uint16_t& nPort) {
    const size_t nColon = strRelay.rfind(':');
    if (nColon == std::string::npos || nColon == 0) return false;
    const std::string strPort = strRelay.substr(nColon + 1);
    // Five digits keep nValue at 99999 or less, so the sum cannot overflow before the range check.
    // Leading zeros pass: "00080" is port 80.
    if (strPort.empty() || strPort.size() > 5) return false;
    unsigned nValue = 0;
    for (const char c : strPort) {
        if (c < '0' || c > '9') return false;
        nValue = nValue * 10 + static_cast<unsigned>(c - '0');
    }
    if (nValue == 0 || nValue > 65535) return false;
    strHost = strRelay.substr(0, nColon);
    nPort = static_cast<uint16_t>(nValue);
    return true;
}

int RvConnect(const std::string& strHost, int nPort) {
    IgnoreSigPipe();
    if (nPort <= 0 || nPort > 65535 || strHost.empty()) return -1;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(strHost.c_str(), std::to_string(nPort).c_str(), &hints, &pResult) != 0 || !pResult) {
        if (pResult) freeaddrinfo(pResult);
        return -1;
    }
    const CAddrInfo pInfo(pResult);

    CSocketHandle hSocket(
        RegisterSocket(socket(pInfo->ai_family, pInfo->ai_socktype | SOCK_CLOEXEC, pInfo->ai_protocol),
                       SocketSite::RendezvousDial));
    if (!hSocket.IsValid()) return -1;
    // Linux bounds a blocking connect by the send time-out; an unreachable relay must not hold the
    // caller for the minutes the kernel would otherwise keep retrying.
    if (!SetTimeouts(hSocket.Get(), RV_CONNECT_TIMEOUT_SECONDS, true, true)) return -1;
    if (connect(hSocket.Get(), pInfo->ai_addr, pInfo->ai_addrlen) != 0) return -1;
    // The connect limit must not outlive the connect, or a later quiet spell on the socket would
    // look like an error.
    if (!SetTimeouts(hSocket.Get(), 0, true, true)) return -1;
    return hSocket.Release();
}

// Returns once the request is sent, without reading an answer; RvWaitForPair reads that from the
// same socket.
int RvServiceRegister(const std::string& strHost, int nPort,
                      std::span<const unsigned char, RV_KEY_BYTES> pubkey) {
    return ConnectAndRequest(strHost, nPort, RV_REQUEST_REGISTER, pubkey);
}

// Borrows the socket: the caller still owns it after a false return. With nSeconds zero or
// negative no limit is set here, so the wait lasts as long as the socket's present setting allows.
bool RvWaitForPair(int hSocket, int nSeconds) {
    IgnoreSigPipe();
    if (hSocket < 0) return false;
    if (nSeconds > 0 && !SetTimeouts(hSocket, nSeconds, true, false)) return false;
    unsigned char chAnswer = 0;
    // Exactly one byte is taken, because the dialler's public key may already be queued behind it
    // for OrvServiceWrap.
    if (!RecvAll(hSocket, &chAnswer, 1) || chAnswer != RV_ANSWER_PAIRED) return false;
    return SetTimeouts(hSocket, 0, true, false);
}

int RvDial(const std::string& strHost, int nPort, std::span<const unsigned char, RV_KEY_BYTES> targetPubkey) {
    CSocketHandle hSocket(ConnectAndRequest(strHost, nPort, RV_REQUEST_CONNECT, targetPubkey));
    if (!hSocket.IsValid()) return -1;
    // A relay answers at once, joined or not; one that stays silent must not hold the dialler for ever.
    if (!SetTimeouts(hSocket.Get(), RV_CONNECT_TIMEOUT_SECONDS, true, false)) return -1;
    unsigned char chAnswer = RV_ANSWER_UNKNOWN;
    if (!RecvAll(hSocket.Get(), &chAnswer, 1) || chAnswer != RV_ANSWER_PAIRED) return -1;
    if (!SetTimeouts(hSocket.Get(), 0, true, false)) return -1;
    return hSocket.Release();
}

// targetPubkey tells the relay which node to join, while targetEncPubkey goes only into the key
// agreement and is not sent.
int OrvServiceDial(const std::string& strHost, int nPort,
                   std::span<const unsigned char, RV_KEY_BYTES> targetPubkey,
                   std::span<const unsigned char, RV_KEY_BYTES> targetEncPubkey) {
    if (!EchanReady()) return -1;
    CSocketHandle hSocket(RvDial(strHost, nPort, targetPubkey));
    if (!hSocket.IsValid()) return -1;
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> abEphemeral;
    CEchanKey sharedKey;
    if (!EchanInitiate(targetEncPubkey, abEphemeral, sharedKey)) return -1;
    // These must be the first bytes after pairing: the answering side reads exactly this many
    // before it can derive the key and open frames.
    if (!SendAll(hSocket.Get(), abEphemeral.data(), abEphemeral.size())) return -1;
    // StartTunnel owns the socket even when it fails, so the handle lets go first; otherwise it
    // would be closed twice.
    return orv::StartTunnel(hSocket.Release(), sharedKey.Span());
}

// Takes ownership of hSocket at once, so the caller must not use or close it afterwards, even when
// -1 comes back.
int OrvServiceWrap(int hSocket, std::span<const unsigned char, RV_KEY_BYTES> ownEncSecret) {
    CSocketHandle hOwned(hSocket);
    if (!hOwned.IsValid() || !EchanReady()) return -1;
    // The accept side holds one registration at a time: a dialler that pairs and then stays silent
    // would otherwise keep the node unreachable for as long as it likes.
    if (!SetTimeouts(hOwned.Get(), RV_CONNECT_TIMEOUT_SECONDS, true, false)) return -1;
    std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES> abEphemeral;
    if (!RecvAll(hOwned.Get(), abEphemeral.data(), abEphemeral.size())) return -1;
    // Left in place, the limit would make an idle channel look like a socket error to the tunnel,
    // which shuts down on one.
    if (!SetTimeouts(hOwned.Get(), 0, true, false)) return -1;
    CEchanKey sharedKey;
    if (!EchanRespond(abEphemeral, ownEncSecret, sharedKey)) return -1;
    return orv::StartTunnel(hOwned.Release(), sharedKey.Span());
}
