// CPeerAddress: the IPv4 address record that names a peer, the node itself, and the remembered
// external address (the wallet setting "addrIncoming"). A plain value with its wire form (26 bytes)
// and, in disk streams, its stored form (stream version and time first). No globals, no locks.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "runtime/serialize.h"

// Bit 0 of the service bits: a full node that serves blocks.
constexpr uint64_t NODE_NETWORK = 1;

class CPeerAddress {
public:
    // Ten zero bytes and 0xFF 0xFF: the IPv4-mapped prefix every address carries.
    static constexpr std::array<unsigned char, 12> IPV4_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

    uint64_t nServiceBits = 0;
    std::array<unsigned char, 12> reserved = IPV4_PREFIX;
    uint32_t nIPv4 = 0;  // network byte order: its memory bytes are the dotted address in order
    uint16_t nPort = 0;  // network byte order
    uint32_t nTime = 0;
    uint32_t nFailedAt = 0;  // memory only; never stored or sent

    // The null address: no services, address 0.0.0.0, port 0, time 0.
    CPeerAddress() = default;
    // nIPv4In and nPortIn in network byte order; the time is the network-adjusted time now.
    CPeerAddress(uint32_t nIPv4In, uint16_t nPortIn, uint64_t nServiceBitsIn = 0);
    // From the four dotted-address bytes and a port in host byte order; time as above.
    static CPeerAddress FromBytes(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                                  uint16_t nHostPort, uint64_t nServiceBitsIn = 0);

    // The four address bytes in stored (dotted) order.
    std::array<unsigned char, 4> IPv4Bytes() const {
        std::array<unsigned char, 4> ab;
        std::memcpy(ab.data(), &nIPv4, 4);
        return ab;
    }
    uint16_t GetPort() const;  // host byte order
    bool IsNullAddress() const { return nIPv4 == 0; }

    std::string ToStringIP() const;  // "%u.%u.%u.%u"
    std::string ToString() const;    // "%u.%u.%u.%u:%u", the port in host byte order

    // Two records name the same endpoint when prefix, address and port agree; services and times
    // are not part of the name.
    friend bool operator==(const CPeerAddress& a, const CPeerAddress& b) {
        return a.reserved == b.reserved && a.nIPv4 == b.nIPv4 && a.nPort == b.nPort;
    }
    friend std::strong_ordering operator<=>(const CPeerAddress& a, const CPeerAddress& b) {
        if (auto c = a.reserved <=> b.reserved; c != 0) return c;
        if (auto c = std::memcmp(&a.nIPv4, &b.nIPv4, 4); c != 0) return c <=> 0;
        return std::memcmp(&a.nPort, &b.nPort, 2) <=> 0;
    }

    // Wire form: services (8), prefix (12), address (4, as stored), port (2, as stored). A disk stream
    // puts the stream version (int32) and nTime (u32) in front; the version read back is not kept.
    static constexpr size_t WIRE_SIZE = 26;

    template <typename Stream>
    void Serialize(Stream& s) const {
        if (s.GetType() & STREAM_DISK) {
            ::Serialize(s, static_cast<int32_t>(s.GetVersion()));
            ::Serialize(s, nTime);
        }
        std::array<unsigned char, WIRE_SIZE> buf;
        for (size_t i = 0; i < 8; ++i) buf[i] = static_cast<unsigned char>(nServiceBits >> (8 * i));
        std::memcpy(buf.data() + 8, reserved.data(), 12);
        std::memcpy(buf.data() + 20, &nIPv4, 4);
        std::memcpy(buf.data() + 24, &nPort, 2);
        s.write(std::span<const unsigned char>(buf));
    }
    template <typename Stream>
    void Unserialize(Stream& s) {
        if (s.GetType() & STREAM_DISK) {
            int32_t nStoredVersion = 0;
            ::Unserialize(s, nStoredVersion);
            ::Unserialize(s, nTime);
        }
        std::array<unsigned char, WIRE_SIZE> buf;
        s.read(std::span<unsigned char>(buf));
        nServiceBits = 0;
        for (size_t i = 0; i < 8; ++i) nServiceBits |= uint64_t{buf[i]} << (8 * i);
        std::memcpy(reserved.data(), buf.data() + 8, 12);
        std::memcpy(&nIPv4, buf.data() + 20, 4);
        std::memcpy(&nPort, buf.data() + 24, 2);
        nFailedAt = 0;
    }
};
