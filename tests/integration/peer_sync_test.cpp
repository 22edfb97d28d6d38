// Two development-chain nodes that find each other only through a rendezvous relay on 127.0.0.1: the
// first mines a short chain and registers its overlay key at the relay; the second is given the first
// as its seed (address and encryption key), dials it through the relay and the encrypted channel, and
// catches up with its chain through the version handshake, block requests and block transfers.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/child_process.h"
#include "support/overlay_node.h"
#include "support/test_support.h"

namespace {

constexpr int kTimeoutSeconds = 120;

using orvtest::DescribeProcess;

TEST(PeerSync, ASecondNodeCatchesUpThroughARendezvousRelay) {
    orvtest::TempDir dirA, dirB;

    orvtest::ChildProcess relay;
    const int nRelayPort = orvtest::StartRendezvousRelay(relay, ORV_RVRELAY_BINARY, kTimeoutSeconds);
    ASSERT_GT(nRelayPort, 0) << DescribeProcess(relay);
    const std::string strRelay = "127.0.0.1:" + std::to_string(nRelayPort);

    // A: five blocks of its own, then running, reachable through the relay.
    ASSERT_EQ(
        orvtest::RunNode({"/devnet", "/datadir=" + dirA.path(), "/generate=5"}, kTimeoutSeconds).exitCode, 0);
    const orvtest::OverlayIdentity idA = orvtest::WriteOverlayIdentity(dirA.file("devnet"), 0x11);
    orvtest::ChildProcess nodeA;
    ASSERT_TRUE(nodeA.Start(ORV_NODE_BINARY, {"/devnet", "/datadir=" + dirA.path(), "/bind=127.0.0.1",
                                              "/port=" + orvtest::FreeLoopbackPort(), "/rvrelay=" + strRelay,
                                              "/debug", "/checkblocks=2"}));
    ASSERT_TRUE(nodeA.WaitForText("rendezvous: registered at " + strRelay, kTimeoutSeconds))
        << DescribeProcess(nodeA);

    // B: an empty chain whose only way in is A as its seed.
    orvtest::ChildProcess nodeB;
    ASSERT_TRUE(nodeB.Start(ORV_NODE_BINARY, {"/devnet", "/datadir=" + dirB.path(), "/bind=127.0.0.1",
                                              "/port=" + orvtest::FreeLoopbackPort(), "/rvrelay=" + strRelay,
                                              "/debug", "/orvseed=" + idA.SeedValue()}));
    EXPECT_TRUE(
        nodeB.WaitForText("connected " + idA.Address() + " via rendezvous " + strRelay, kTimeoutSeconds))
        << DescribeProcess(nodeB);
    EXPECT_TRUE(nodeB.WaitForText("  height=5\n", kTimeoutSeconds)) << DescribeProcess(nodeB);
    EXPECT_TRUE(nodeA.WaitForText("accepted .orv connection via rendezvous " + strRelay, kTimeoutSeconds))
        << DescribeProcess(nodeA);

    for (orvtest::ChildProcess* pNode : {&nodeB, &nodeA}) {
        pNode->Signal(SIGTERM);
        EXPECT_EQ(pNode->Wait(kTimeoutSeconds), 0) << DescribeProcess(*pNode);
    }
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(kTimeoutSeconds), 0);
}

}  // namespace
