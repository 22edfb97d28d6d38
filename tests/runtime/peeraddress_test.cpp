// CPeerAddress: wire and disk forms byte for byte, text forms, and what names an endpoint.
#include "runtime/peeraddress.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"

namespace {

using orvtest::ToHex;

CPeerAddress Sample() {
    CPeerAddress addr = CPeerAddress::FromBytes(10, 3, 250, 7, 2571, NODE_NETWORK);
    addr.nTime = 0x11223344;
    return addr;
}

TEST(PeerAddress, WireAndDiskForms) {
    const CPeerAddress addr = Sample();
    const std::string strWire =
        "0100000000000000"
        "00000000000000000000ffff"
        "0a03fa07"
        "0a0b";

    CDataStream ssNet(0);
    ssNet << addr;
    EXPECT_EQ(ssNet.size(), 26u);
    EXPECT_EQ(ToHex(ssNet), strWire);

    // Disk streams put the stream version and the time first.
    CDataStream ssDisk(STREAM_DISK);
    ssDisk << addr;
    EXPECT_EQ(ToHex(ssDisk),
              "65000000"
              "44332211" +
                  strWire);

    CPeerAddress back;
    ssDisk >> back;
    EXPECT_TRUE(ssDisk.empty());
    EXPECT_EQ(back, addr);
    EXPECT_EQ(back.nServiceBits, NODE_NETWORK);
    EXPECT_EQ(back.nTime, 0x11223344u);

    // The wire form carries no time: it stays as it was.
    CPeerAddress fromWire;
    ssNet >> fromWire;
    EXPECT_EQ(fromWire, addr);
    EXPECT_EQ(fromWire.nTime, 0u);

    CDataStream ssShort(STREAM_DISK);
    ssShort << int32_t{101};
    CPeerAddress partial;
    EXPECT_THROW(ssShort >> partial, std::ios_base::failure);
}

TEST(PeerAddress, TextFormsAndEndpointIdentity) {
    const CPeerAddress addr = Sample();
    EXPECT_EQ(addr.ToString(), "10.3.250.7:2571");
    EXPECT_EQ(addr.ToStringIP(), "10.3.250.7");
    EXPECT_EQ(addr.GetPort(), 2571);
    EXPECT_EQ(CPeerAddress().ToString(), "0.0.0.0:0");
    EXPECT_TRUE(CPeerAddress().IsNullAddress());

    CPeerAddress other = addr;
    other.nServiceBits = 0;
    other.nTime = 1;
    EXPECT_EQ(other, addr);  // services and times do not name the endpoint
    other.nPort = CPeerAddress::FromBytes(10, 3, 250, 7, 2572).nPort;
    EXPECT_NE(other, addr);
    EXPECT_LT(addr, other);
    EXPECT_LT(CPeerAddress::FromBytes(9, 255, 255, 255, 65535), addr);  // address bytes compare in order
}

}  // namespace
