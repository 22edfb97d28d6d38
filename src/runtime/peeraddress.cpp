/*
 * Builds address records and renders them as dotted text. The record holds its port in network
 * byte order; FromBytes and GetPort convert from and to host order.
 */
#include "runtime/peeraddress.h"

#include <arpa/inet.h>

#include "runtime/util.h"

CPeerAddress::CPeerAddress(uint32_t nIPv4In, uint16_t nPortIn, uint64_t nServiceBitsIn)
    : nServiceBits(nServiceBitsIn),
      nIPv4(nIPv4In),
      nPort(nPortIn),
      nTime(static_cast<uint32_t>(NetworkTime())) {}

CPeerAddress CPeerAddress::FromBytes(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                                     uint16_t nHostPort, uint64_t nServiceBitsIn) {
    const unsigned char ab[4] = {a, b, c, d};
    uint32_t nIPv4Net;
    std::memcpy(&nIPv4Net, ab, 4);
    return CPeerAddress(nIPv4Net, htons(nHostPort), nServiceBitsIn);
}

uint16_t CPeerAddress::GetPort() const {
    return ntohs(nPort);
}

std::string CPeerAddress::ToStringIP() const {
    const auto ab = IPv4Bytes();
    return StrFormat("%u.%u.%u.%u", ab[0], ab[1], ab[2], ab[3]);
}

std::string CPeerAddress::ToString() const {
    const auto ab = IPv4Bytes();
    return StrFormat("%u.%u.%u.%u:%u", ab[0], ab[1], ab[2], ab[3], GetPort());
}
