/*
 * Finds the node's public IPv4 address by asking web services one after another. For each service
 * GetMyExternalIP connects, sends a small HTTP request, reads the answer, cuts the body off after
 * the blank line and has ParseExternalIpBody check it. A failure at any of these steps only moves
 * on to the next service, and the first valid address ends the search. The calls block, so a run
 * can last several time-outs.
 */
#include "net/externalip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <memory>

#include "runtime/sockets.h"
#include "runtime/util.h"

std::vector<CExternalIpService> vExternalIpServices = {
    {"checkip.orvalith.net", "80", "/"},
    {"myip.orvalith.net", "80", "/"},
    {"whoami.orvalith.net", "80", "/plain"},
    {"ipv4.orvalith.net", "80", "/"},
};

namespace {

constexpr int PROBE_TIMEOUT_SECONDS = 5;
constexpr size_t PROBE_READ_PIECE = 255;
constexpr size_t PROBE_READ_LIMIT = 4096;
constexpr size_t MAX_BODY_LENGTH = 100;

// Lets unique_ptr free the whole getaddrinfo list on every return path.
struct AddrInfoDeleter {
    void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A connected socket to the service, or an invalid handle.
CSocketHandle ConnectToService(const CExternalIpService& service) {
    addrinfo hints{};
    // IPv4 only, to match the AF_INET socket created below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (::getaddrinfo(service.strHost.c_str(), service.strPort.c_str(), &hints, &pResult) != 0 ||
        pResult == nullptr)
        return CSocketHandle();
    AddrInfoPtr result(pResult);

    CSocketHandle hSocket(
        RegisterSocket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), SocketSite::ExternalIpProbe));
    if (!hSocket.IsValid()) return CSocketHandle();
    // The send time-out also bounds connect, so a silent service costs at most a few seconds.
    const timeval tv{PROBE_TIMEOUT_SECONDS, 0};
    ::setsockopt(hSocket.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(hSocket.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Only the first address of the list is tried; if that fails, the caller goes on to the next
    // service.
    if (::connect(hSocket.Get(), result->ai_addr, result->ai_addrlen) != 0) return CSocketHandle();
    return hSocket;
}

// The whole answer, cut off once more than PROBE_READ_LIMIT bytes have arrived.
bool AskService(const CExternalIpService& service, std::string& strAnswer) {
    CSocketHandle hSocket = ConnectToService(service);
    if (!hSocket.IsValid()) return false;

    // HTTP/1.0 with "Connection: close" has the server end the answer by closing, so the reader
    // needs no length or chunk handling.
    const std::string strRequest =
        "GET " + service.strPath + " HTTP/1.0\r\nHost: " + service.strHost + "\r\nConnection: close\r\n\r\n";
    if (::send(hSocket.Get(), strRequest.data(), strRequest.size(), MSG_NOSIGNAL) <= 0) return false;

    strAnswer.clear();
    char buf[PROBE_READ_PIECE];
    // The size is checked before each read, so the last piece may pass the limit: 16 full pieces
    // make 4080 bytes, and a 17th brings 4335.
    while (strAnswer.size() <= PROBE_READ_LIMIT) {
        const ssize_t n = ::recv(hSocket.Get(), buf, sizeof(buf), 0);
        // End of stream, error and time-out all stop the loop, and whatever has arrived is still
        // judged by the caller.
        if (n <= 0) break;
        strAnswer.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool IsAllDigits(const std::string& str) {
    // Refusing an empty string is what rejects "1..2.3" and a colon with no port after it.
    if (str.empty()) return false;
    for (char c : str)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

bool ParseExternalIpBody(std::string strBody, uint32_t& nIPv4Ret) {
    while (!strBody.empty() && (strBody.back() == ' ' || strBody.back() == '\r' || strBody.back() == '\n'))
        strBody.pop_back();
    if (strBody.size() >= MAX_BODY_LENGTH) return false;

    // Four decimal fields, then nothing or ":port".
    std::string strDotted = strBody;
    if (const size_t nColon = strBody.find(':'); nColon != std::string::npos) {
        if (!IsAllDigits(strBody.substr(nColon + 1))) return false;
        strDotted = strBody.substr(0, nColon);
    }
    int nFields = 0;
    size_t nStart = 0;
    for (;;) {
        const size_t nDot = strDotted.find('.', nStart);
        const std::string strField =
            strDotted.substr(nStart, nDot == std::string::npos ? nDot : nDot - nStart);
        if (!IsAllDigits(strField) || strField.size() > 3) return false;
        ++nFields;
        if (nDot == std::string::npos) break;
        nStart = nDot + 1;
    }
    if (nFields != 4) return false;

    in_addr addr{};
    if (::inet_pton(AF_INET, strDotted.c_str(), &addr) != 1) return false;
    if (addr.s_addr == 0) return false;
    nIPv4Ret = addr.s_addr;
    return true;
}

bool GetMyExternalIP(uint32_t& nIPv4Ret) {
    IgnoreSigPipe();
    for (const CExternalIpService& service : vExternalIpServices) {
        std::string strAnswer;
        if (!AskService(service, strAnswer)) continue;

        // The search accepts bare LF line ends too. The offset added is the length of the
        // separator, so the body starts just after it.
        size_t nBody = strAnswer.find("\r\n\r\n");
        if (nBody != std::string::npos) {
            nBody += 4;
        } else if ((nBody = strAnswer.find("\n\n")) != std::string::npos) {
            nBody += 2;
        } else {
            continue;
        }
        // Trimmed here as well, although the parser trims its own copy, so that the log line below
        // does not carry the body's line break.
        std::string strBody = strAnswer.substr(nBody);
        while (!strBody.empty() &&
               (strBody.back() == ' ' || strBody.back() == '\r' || strBody.back() == '\n'))
            strBody.pop_back();

        uint32_t nIPv4 = 0;
        if (!ParseExternalIpBody(strBody, nIPv4)) continue;
        WriteLog("GetMyExternalIP() via %s: %s\n", service.strHost.c_str(), strBody.c_str());
        nIPv4Ret = nIPv4;
        return true;
    }
    LogError("GetMyExternalIP() : all services failed");
    return false;
}
