// Programs of this project on 127.0.0.1 for tests and benchmarks: a free loopback port, and the
// rendezvous relay program started on a port of the kernel's choice. Header only, without the test
// framework.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/child_process.h"

namespace orvtest {

// A port nothing listens on right now, from the kernel's choice for a socket bound to port 0.
inline std::string FreeLoopbackPort() {
    const int h = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(addr);
    std::string strPort;
    if (h >= 0 && ::bind(h, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(h, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0)
        strPort = std::to_string(ntohs(addr.sin_port));
    if (h >= 0) ::close(h);
    return strPort;
}

// Starts orvalith-rvrelay on 127.0.0.1 with a port of the kernel's choice and returns the port it
// announced, or 0.
inline int StartRendezvousRelay(ChildProcess& relay, const std::string& strBinary, int nTimeoutSeconds) {
    if (!relay.Start(strBinary, {"--listen=127.0.0.1:0"}) || !relay.WaitForText("\n", nTimeoutSeconds))
        return 0;
    const std::string strLine = relay.Output().substr(0, relay.Output().find('\n'));
    const size_t nColon = strLine.rfind(':');
    return nColon == std::string::npos ? 0 : std::atoi(strLine.c_str() + nColon + 1);
}

}  // namespace orvtest
