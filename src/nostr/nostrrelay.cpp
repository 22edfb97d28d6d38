#include "nostr/nostrrelay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <map>
#include <vector>

#include "runtime/neverdestroyed.h"
#include "runtime/sockets.h"
#include "runtime/util.h"

void SslDeleter::operator()(SSL* p) const {
    SSL_free(p);
}

void SslCtxDeleter::operator()(SSL_CTX* p) const {
    SSL_CTX_free(p);
}

namespace {

struct RelayRegistry {
    CRecursiveMutex cs{LockRank::RelayRegistry, "relay registry"};
    std::map<std::string, RelayConnection> mapConnections;  // guarded by cs; entries never removed
    std::string strExtraTrustAnchorFile;                    // guarded by cs; loopback tests only
};

// Constructed once and never destroyed: dial threads and the discovery thread may still hold a record's
// mutex while static destructors run at exit.
NeverDestroyed<RelayRegistry> registryHolder;
RelayRegistry& registry = registryHolder.Get();

constexpr unsigned char WS_OP_CLOSE = 0x8;
constexpr unsigned char WS_OP_PING = 0x9;
constexpr unsigned char WS_OP_PONG = 0xA;

bool IsHostOrPathByteOk(unsigned char c) {
    return c > 0x20 && c != 0x7F;
}

bool IsIpLiteral(const std::string& strHost) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, strHost.c_str(), buf) == 1 || inet_pton(AF_INET6, strHost.c_str(), buf) == 1;
}

// Moves all n bytes through fnTls (TLS) or fnPlain (the bare socket), in pieces as the calls allow;
// false when a call returns 0 or less (closed, failed or timed out).
template <typename Byte, typename TlsCall, typename PlainCall>
bool TransferAll(RelayConnection& conn, Byte* p, size_t n, TlsCall fnTls, PlainCall fnPlain) {
    if (conn.hSocket == -1 || (conn.fTls && !conn.pSsl)) return false;
    while (n > 0) {
        const long nDone = conn.fTls
                               ? fnTls(conn.pSsl.get(), p, static_cast<int>(std::min<size_t>(n, 1 << 30)))
                               : fnPlain(conn.hSocket, p, n);
        if (nDone <= 0) {
            ERR_clear_error();
            return false;
        }
        p += nDone;
        n -= static_cast<size_t>(nDone);
    }
    return true;
}

// Sends all n bytes over the connection (TLS or the bare socket); false as soon as one send returns 0 or
// less. Unlike WriteAll on a descriptor (runtime/util.h), an interrupted send ends the exchange like any
// other failure.
bool SendAll(RelayConnection& conn, const unsigned char* p, size_t n) {
    return TransferAll(
        conn, p, n,
        [](SSL* pSsl, const unsigned char* pb, int nb) { return static_cast<long>(SSL_write(pSsl, pb, nb)); },
        [](int h, const unsigned char* pb, size_t nb) {
            return static_cast<long>(send(h, pb, nb, MSG_NOSIGNAL));
        });
}

bool SendAll(RelayConnection& conn, const std::string& str) {
    return SendAll(conn, reinterpret_cast<const unsigned char*>(str.data()), str.size());
}

// Reads exactly n bytes; false when a read returns 0 or less (closed, failed or timed out).
bool ReadExact(RelayConnection& conn, unsigned char* p, size_t n) {
    return TransferAll(
        conn, p, n,
        [](SSL* pSsl, unsigned char* pb, int nb) { return static_cast<long>(SSL_read(pSsl, pb, nb)); },
        [](int h, unsigned char* pb, size_t nb) { return static_cast<long>(recv(h, pb, nb, 0)); });
}

// A client frame: FIN, the opcode, the mask bit with the shortest length form, four fresh masking bytes
// and the masked payload. Empty when no random bytes could be drawn.
std::vector<unsigned char> BuildMaskedFrame(unsigned char nOpcode, const unsigned char* pPayload, size_t n) {
    std::vector<unsigned char> vFrame;
    vFrame.reserve(n + 14);
    vFrame.push_back(0x80 | nOpcode);
    if (n < 126) {
        vFrame.push_back(static_cast<unsigned char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        vFrame.push_back(0xFE);
        vFrame.push_back(static_cast<unsigned char>(n >> 8));
        vFrame.push_back(static_cast<unsigned char>(n));
    } else {
        vFrame.push_back(0xFF);
        for (int nShift = 56; nShift >= 0; nShift -= 8)
            vFrame.push_back(static_cast<unsigned char>(static_cast<uint64_t>(n) >> nShift));
    }
    std::array<unsigned char, 4> mask;
    if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) return {};
    vFrame.insert(vFrame.end(), mask.begin(), mask.end());
    for (size_t i = 0; i < n; ++i) vFrame.push_back(pPayload[i] ^ mask[i % 4]);
    return vFrame;
}

bool ConnectTcp(RelayConnection& conn, const RelayUrl& url, int nTimeoutSeconds) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResults = nullptr;
    const std::string strPort = std::to_string(url.nPort);
    if (getaddrinfo(url.strHost.c_str(), strPort.c_str(), &hints, &pResults) != 0 || !pResults) {
        if (pResults) freeaddrinfo(pResults);
        return LogError("Nostr: getaddrinfo %s failed", url.strHost.c_str());
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(pResults, &freeaddrinfo);

    timeval tv{};
    tv.tv_sec = nTimeoutSeconds;
    for (const addrinfo* p = results.get(); p; p = p->ai_next) {
        const int hSocket =
            RegisterSocket(socket(p->ai_family, p->ai_socktype, p->ai_protocol), SocketSite::NostrRelay);
        if (hSocket == -1) continue;
        // Both timeouts stay on the socket for its whole life: connect, handshake and every later read and
        // write give up after nTimeoutSeconds.
        setsockopt(hSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(hSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        if (connect(hSocket, p->ai_addr, p->ai_addrlen) == 0) {
            conn.hSocket = hSocket;
            return true;
        }
        CloseSocket(hSocket);
    }
    return LogError("Nostr: connect %s:%d failed", url.strHost.c_str(), url.nPort);
}

bool StartTls(RelayConnection& conn, const RelayUrl& url) {
    conn.pSslCtx.reset(SSL_CTX_new(TLS_client_method()));
    if (!conn.pSslCtx) {
        ERR_clear_error();
        return false;
    }
    SSL_CTX* pCtx = conn.pSslCtx.get();
    SSL_CTX_set_default_verify_paths(pCtx);
    std::string strExtraAnchors;
    {
        LOCK(registry.cs);
        strExtraAnchors = registry.strExtraTrustAnchorFile;
    }
    // A file that cannot be read only means fewer trusted certificates: the handshake then fails.
    if (!strExtraAnchors.empty()) SSL_CTX_load_verify_locations(pCtx, strExtraAnchors.c_str(), nullptr);
    SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, nullptr);

    conn.pSsl.reset(SSL_new(pCtx));
    if (!conn.pSsl) {
        ERR_clear_error();
        return LogError("Nostr: TLS handshake with %s failed", url.strHost.c_str());
    }
    SSL* pSsl = conn.pSsl.get();
    bool fOk = SSL_set_fd(pSsl, conn.hSocket) == 1;
    // An address in the URL is matched against the certificate's IP entries; names against its DNS
    // entries. Server name indication carries names only: a literal address is not a valid server name.
    if (IsIpLiteral(url.strHost)) {
        fOk = fOk && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(pSsl), url.strHost.c_str()) == 1;
    } else {
        fOk = fOk && SSL_set1_host(pSsl, url.strHost.c_str()) == 1;
        fOk = fOk && SSL_set_tlsext_host_name(pSsl, url.strHost.c_str()) == 1;
    }
    if (!fOk || SSL_connect(pSsl) != 1) {
        ERR_clear_error();
        return LogError("Nostr: TLS handshake with %s failed", url.strHost.c_str());
    }
    return true;
}

bool Upgrade(RelayConnection& conn, const RelayUrl& url) {
    unsigned char keyBytes[16];
    if (RAND_bytes(keyBytes, sizeof(keyBytes)) != 1) return false;
    char szKey[25];  // Base64 of 16 bytes: 24 characters and the terminator
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(szKey), keyBytes, sizeof(keyBytes));

    // The Host header carries the host alone, whatever the port.
    const std::string strRequest =
        "GET " + url.strPath + " HTTP/1.1\r\nHost: " + url.strHost +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + szKey +
        "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!SendAll(conn, strRequest)) return false;

    // One byte at a time, so that frames the relay sends right after its answer stay unread.
    std::string strAnswer;
    for (;;) {
        if (strAnswer.ends_with("\r\n\r\n")) {
            const std::string strStatusLine = strAnswer.substr(0, strAnswer.find("\r\n"));
            if (strStatusLine.find(" 101 ") == std::string::npos)
                return LogError("Nostr: handshake refused by %s", url.strHost.c_str());
            return true;
        }
        unsigned char c;
        if (!ReadExact(conn, &c, 1))
            return LogError("Nostr: no handshake response from %s", url.strHost.c_str());
        strAnswer.push_back(static_cast<char>(c));
        if (strAnswer.size() > ORV_WS_MAX_UPGRADE_HEADER)
            return LogError("Nostr: handshake headers too large from %s", url.strHost.c_str());
    }
}

uint64_t ReadBigEndian(const unsigned char* p, int nBytes) {
    uint64_t n = 0;
    for (int i = 0; i < nBytes; ++i) n = (n << 8) | p[i];
    return n;
}

}  // namespace

bool ParseRelayUrl(const std::string& strUrl, RelayUrl& url) {
    RelayUrl parsed;
    std::string strRest;
    if (strUrl.starts_with("wss://")) {
        strRest = strUrl.substr(6);
        parsed.nPort = 443;
        parsed.fTls = true;
    } else if (strUrl.starts_with("ws://")) {
        strRest = strUrl.substr(5);
        parsed.nPort = 80;
        parsed.fTls = false;
    } else {
        return false;
    }
    for (const char c : strRest)
        if (!IsHostOrPathByteOk(static_cast<unsigned char>(c))) return false;

    parsed.strPath = "/";
    const size_t nSlash = strRest.find('/');
    std::string strHostPart = strRest.substr(0, nSlash);
    if (nSlash != std::string::npos) parsed.strPath = strRest.substr(nSlash);

    const size_t nColon = strHostPart.find(':');
    if (nColon != std::string::npos) {
        const std::string strPort = strHostPart.substr(nColon + 1);
        int nPort = 0;
        const auto [pEnd, ec] = std::from_chars(strPort.data(), strPort.data() + strPort.size(), nPort);
        if (strPort.empty() || ec != std::errc() || pEnd != strPort.data() + strPort.size() || nPort < 1 ||
            nPort > 65535)
            return false;
        parsed.nPort = nPort;
        strHostPart.resize(nColon);
    }
    if (strHostPart.empty()) return false;
    parsed.strHost = std::move(strHostPart);
    url = std::move(parsed);
    return true;
}

RelayConnection& GetRelayConnection(const std::string& strUrl) {
    LOCK(registry.cs);
    return registry.mapConnections.try_emplace(strUrl).first->second;
}

bool RelayConnect(RelayConnection& conn, const std::string& strUrl, int nTimeoutSeconds) {
    LOCK(conn.cs);
    RelayUrl url;
    if (!ParseRelayUrl(strUrl, url)) return false;
    IgnoreSigPipe();
    RelayTeardown(conn);
    conn.fTls = url.fTls;
    if (!ConnectTcp(conn, url, nTimeoutSeconds)) return false;
    if (url.fTls && !StartTls(conn, url)) return false;
    return Upgrade(conn, url);
}

void RelayTeardown(RelayConnection& conn) {
    LOCK(conn.cs);
    if (conn.pSsl) {
        // close_notify only on a finished handshake; after a failed one the library forbids it. The reply
        // is not waited for.
        if (SSL_is_init_finished(conn.pSsl.get())) SSL_shutdown(conn.pSsl.get());
        conn.pSsl.reset();
        ERR_clear_error();
    }
    conn.pSslCtx.reset();
    if (conn.hSocket != -1) {
        CloseSocket(conn.hSocket);
        conn.hSocket = -1;
    }
}

bool EnsureRelayConnected(RelayConnection& conn, const std::string& strUrl) {
    LOCK(conn.cs);
    if (conn.fConnected) return true;
    RelayTeardown(conn);
    conn.fConnected = RelayConnect(conn, strUrl, ORV_RELAY_TIMEOUT_SECONDS);
    if (!conn.fConnected) RelayTeardown(conn);
    return conn.fConnected;
}

bool WsSendText(RelayConnection& conn, const std::string& strText) {
    LOCK(conn.cs);
    const std::vector<unsigned char> vFrame =
        BuildMaskedFrame(0x1, reinterpret_cast<const unsigned char*>(strText.data()), strText.size());
    return !vFrame.empty() && SendAll(conn, vFrame.data(), vFrame.size());
}

bool WsReceiveMessage(RelayConnection& conn, std::string& strOut) {
    LOCK(conn.cs);
    strOut.clear();
    for (int nFrames = 0; nFrames < ORV_WS_MAX_FRAMES_PER_MESSAGE; ++nFrames) {
        unsigned char header[2];
        if (!ReadExact(conn, header, 2)) return false;
        const unsigned char nOpcode = header[0] & 0x0F;
        const bool fFin = (header[0] & 0x80) != 0;
        const bool fMasked = (header[1] & 0x80) != 0;
        uint64_t nLength = header[1] & 0x7F;
        if (nLength == 126) {
            unsigned char ext[2];
            if (!ReadExact(conn, ext, 2)) return false;
            nLength = ReadBigEndian(ext, 2);
        } else if (nLength == 127) {
            unsigned char ext[8];
            if (!ReadExact(conn, ext, 8)) return false;
            nLength = ReadBigEndian(ext, 8);
            if (nLength > ORV_WS_MAX_LONG_FRAME) return false;
        }
        const bool fControl = (nOpcode & 0x8) != 0;
        // A control frame is short and whole; a longer one could not be answered in a one-byte length
        // and would leave the stream out of step.
        if (fControl && (nLength > ORV_WS_MAX_CONTROL_PAYLOAD || !fFin)) return false;
        // Refused before the payload is read, so an oversized message never takes its memory.
        if (!fControl && strOut.size() + nLength > ORV_WS_MAX_MESSAGE) return false;

        unsigned char mask[4] = {0, 0, 0, 0};
        if (fMasked && !ReadExact(conn, mask, 4)) return false;
        std::vector<unsigned char> vPayload(static_cast<size_t>(nLength));
        if (!ReadExact(conn, vPayload.data(), vPayload.size())) return false;
        if (fMasked)
            for (size_t i = 0; i < vPayload.size(); ++i) vPayload[i] ^= mask[i % 4];

        if (nOpcode == WS_OP_CLOSE) return false;
        if (nOpcode == WS_OP_PING) {
            // A failed answer is not this receive's failure; the next read will tell.
            const std::vector<unsigned char> vPong =
                BuildMaskedFrame(WS_OP_PONG, vPayload.data(), vPayload.size());
            if (!vPong.empty()) SendAll(conn, vPong.data(), vPong.size());
            continue;
        }
        if (nOpcode == WS_OP_PONG) continue;
        strOut.append(reinterpret_cast<const char*>(vPayload.data()), vPayload.size());
        if (fFin) return true;
    }
    return false;
}

NostrTransport MakeRelayTransport(RelayConnection& conn) {
    NostrTransport transport;
    transport.sendText = [&conn](const std::string& strText) { return WsSendText(conn, strText); };
    transport.receiveMessage = [&conn](std::string& strText) { return WsReceiveMessage(conn, strText); };
    return transport;
}

RelayConnectionLock::RelayConnectionLock(RelayConnection& conn, const CSourceLocation& where)
    : conn_(conn), lock_(conn.cs, where), nUncaught_(std::uncaught_exceptions()) {}

RelayConnectionLock::~RelayConnectionLock() {
    if (!fKeep_ || std::uncaught_exceptions() > nUncaught_) {
        RelayTeardown(conn_);
        conn_.fConnected = false;
    }
}

void SetRelayExtraTrustAnchorFile(const std::string& strPath) {
    LOCK(registry.cs);
    registry.strExtraTrustAnchorFile = strPath;
}
