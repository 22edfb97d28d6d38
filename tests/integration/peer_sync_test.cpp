// Two development-chain nodes that find each other only through a rendezvous relay on 127.0.0.1: the
// first mines a short chain and registers its overlay key at the relay; the second is given the first
// as its seed (address and encryption key), dials it through the relay and the encrypted channel, and
// catches up with its chain through the version handshake, block requests and block transfers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "overlay/address.h"
#include "overlay/schnorr.h"
#include "runtime/hex.h"
#include "support/child_process.h"
#include "support/test_support.h"

#ifndef ORV_RVRELAY_BINARY
#define ORV_RVRELAY_BINARY "orvalith-rvrelay"
#endif
#ifndef ORV_NODE_BINARY
#define ORV_NODE_BINARY "orvalith-node"
#endif

namespace {

constexpr int kTimeoutSeconds = 120;

// A node's overlay identity written into its data directory before its first start, so the test knows
// the address and the encryption key others need to dial it.
struct NodeIdentity {
    std::string strAddress;
    std::string strEncPubkeyHex;
};

NodeIdentity WriteIdentity(const std::string& strNetworkDir, unsigned char chSeed) {
    OrvKey32 secret, encSecret, pubkey, encPubkey;
    secret.fill(chSeed);
    encSecret.fill(static_cast<unsigned char>(chSeed + 1));
    EXPECT_EQ(sodium_init() >= 0, true);
    const CSecpContext ctx = MakeOrvSigningContext();
    EXPECT_TRUE(OrvXOnlyFromSecret(ctx.get(), secret, pubkey));
    EXPECT_EQ(crypto_scalarmult_base(encPubkey.data(), encSecret.data()), 0);
    EXPECT_TRUE(orvtest::WriteFile(strNetworkDir + "/nostr.key", HexStr(secret)));
    EXPECT_TRUE(orvtest::WriteFile(strNetworkDir + "/orv_enc.key", HexStr(encSecret)));
    return {OrvAddressFromKey(pubkey), HexStr(encPubkey)};
}

// A port nothing listens on right now, from the kernel's choice for a socket bound to port 0.
std::string FreePort() {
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

std::string Describe(const orvtest::ChildProcess& process) {
    return "--- stdout ---\n" + process.Output() + "\n--- stderr ---\n" + process.Errors();
}

TEST(PeerSync, ASecondNodeCatchesUpThroughARendezvousRelay) {
    orvtest::TempDir dirA, dirB;

    orvtest::ChildProcess relay;
    ASSERT_TRUE(relay.Start(ORV_RVRELAY_BINARY, {"--listen=127.0.0.1:0"}));
    ASSERT_TRUE(relay.WaitForText("\n", kTimeoutSeconds)) << Describe(relay);
    const std::string strListening = relay.Output();
    const size_t nColon = strListening.rfind(':');
    ASSERT_NE(nColon, std::string::npos) << strListening;
    const std::string strRelay =
        "127.0.0.1:" + strListening.substr(nColon + 1, strListening.find('\n') - nColon - 1);

    // A: five blocks of its own, then running, reachable through the relay.
    ASSERT_EQ(
        orvtest::RunNode({"/devnet", "/datadir=" + dirA.path(), "/generate=5"}, kTimeoutSeconds).exitCode, 0);
    const NodeIdentity idA = WriteIdentity(dirA.file("devnet"), 0x11);
    orvtest::ChildProcess nodeA;
    ASSERT_TRUE(nodeA.Start(ORV_NODE_BINARY,
                            {"/devnet", "/datadir=" + dirA.path(), "/bind=127.0.0.1", "/port=" + FreePort(),
                             "/rvrelay=" + strRelay, "/debug", "/checkblocks=2"}));
    ASSERT_TRUE(nodeA.WaitForText("rendezvous: registered at " + strRelay, kTimeoutSeconds))
        << Describe(nodeA);

    // B: an empty chain whose only way in is A as its seed.
    orvtest::ChildProcess nodeB;
    ASSERT_TRUE(nodeB.Start(ORV_NODE_BINARY, {"/devnet", "/datadir=" + dirB.path(), "/bind=127.0.0.1",
                                              "/port=" + FreePort(), "/rvrelay=" + strRelay, "/debug",
                                              "/orvseed=" + idA.strAddress + ":" + idA.strEncPubkeyHex}));
    EXPECT_TRUE(
        nodeB.WaitForText("connected " + idA.strAddress + " via rendezvous " + strRelay, kTimeoutSeconds))
        << Describe(nodeB);
    EXPECT_TRUE(nodeB.WaitForText("  height=5\n", kTimeoutSeconds)) << Describe(nodeB);
    EXPECT_TRUE(nodeA.WaitForText("accepted .orv connection via rendezvous " + strRelay, kTimeoutSeconds))
        << Describe(nodeA);

    for (orvtest::ChildProcess* pNode : {&nodeB, &nodeA}) {
        pNode->Signal(SIGTERM);
        EXPECT_EQ(pNode->Wait(kTimeoutSeconds), 0) << Describe(*pNode);
    }
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(kTimeoutSeconds), 0);
}

}  // namespace
