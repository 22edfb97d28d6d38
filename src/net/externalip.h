// The node's external-address probe: the plain-HTTP services that answer with the caller's IPv4
// address, asked in order, and the check of their answers. Defines vExternalIpServices (no lock: set
// before the network starts, read-only afterwards). Runs on the external-address thread and in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A plain-HTTP service answering with the caller's IPv4 address as text.
struct CExternalIpService {
    std::string strHost;
    std::string strPort;  // "80" for the built-in services
    std::string strPath;
};
// Asked in order by GetMyExternalIP. Built-in services under orvalith.net; tests replace them with
// loopback endpoints or clear the list (the probe then asks no one). Set before StartNode; read-only
// while the probe runs.
extern std::vector<CExternalIpService> vExternalIpServices;

// Asks each service in turn (5-second send and receive time-outs, at most 4096 bytes read) and takes
// the first answer whose body is a valid, non-zero dotted IPv4 address, optionally followed by ":port".
// On success stores it in nIPv4Ret (network byte order) and returns true; when every service fails,
// logs "ERROR: GetMyExternalIP() : all services failed" and returns false with nIPv4Ret untouched.
bool GetMyExternalIP(uint32_t& nIPv4Ret);

// Parses a service's answer body (trailing spaces, CR and LF already removed or not). True with the
// address in nIPv4Ret (network byte order) for "a.b.c.d" or "a.b.c.d:port" under 100 characters;
// 0.0.0.0 and anything else is refused.
bool ParseExternalIpBody(std::string strBody, uint32_t& nIPv4Ret);
