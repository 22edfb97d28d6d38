// Three development-chain nodes that are given nothing but a Nostr relay and a rendezvous relay on
// 127.0.0.1 (no seeds, no remembered peers): each publishes its descriptor, discovers the others' on the
// Nostr relay, dials them through the rendezvous relay, and all three follow the chain the first one
// mines. Then a node keeping another with /connectorv finds it again after that node restarts, and the
// diagnostics report lists the overlay peers with their relay.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/nostr_relay_process.h"
#include "support/overlay_node.h"

namespace {

constexpr int kTimeoutSeconds = 180;

std::string ReadFileText(const std::string& strPath) {
    std::ifstream file(strPath);
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

// "new best=HASH  height=N" lines of a node's output: height -> short hash.
std::map<int, std::string> BestChainLines(const std::string& strOutput) {
    std::map<int, std::string> mapBest;
    const std::string strBest = "new best=", strHeight = "  height=";
    for (size_t nPos = strOutput.find(strBest); nPos != std::string::npos;
         nPos = strOutput.find(strBest, nPos + 1)) {
        const size_t nHash = nPos + strBest.size();
        const size_t nHeight = strOutput.find(strHeight, nHash);
        const size_t nEnd = strOutput.find('\n', nHash);
        if (nHeight == std::string::npos || nEnd == std::string::npos || nHeight > nEnd) continue;
        const std::string strNumber =
            strOutput.substr(nHeight + strHeight.size(), nEnd - nHeight - strHeight.size());
        if (strNumber.empty() || strNumber.find_first_not_of("0123456789") != std::string::npos) continue;
        mapBest[std::stoi(strNumber)] = strOutput.substr(nHash, nHeight - nHash);
    }
    return mapBest;
}

// One node process of the test network.
struct TestNode {
    orvtest::TempDir dir;
    std::string strAddress;
    std::string strPort = orvtest::FreeLoopbackPort();
    std::vector<std::string> vExtraArgs;
    orvtest::ChildProcess process;

    bool Start(const std::string& strNostrRelay, const std::string& strRvRelay) {
        std::vector<std::string> vArgs = {"/devnet",
                                          "/datadir=" + dir.path(),
                                          "/bind=127.0.0.1",
                                          "/port=" + strPort,
                                          "/nostrrelay=" + strNostrRelay,
                                          "/rvrelay=" + strRvRelay,
                                          "/debug",
                                          "/checkblocks=2"};
        vArgs.insert(vArgs.end(), vExtraArgs.begin(), vExtraArgs.end());
        return process.Start(ORV_NODE_BINARY, vArgs);
    }
    void Stop() {
        if (!process.Running()) return;
        EXPECT_EQ(orvtest::StopProcess(process, 60), 0) << orvtest::DescribeProcess(process);
    }
};

class DiscoveryNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string strMissing = orvtest::NostrRelayToolsMissing();
        if (!strMissing.empty()) GTEST_SKIP() << strMissing;
        ASSERT_TRUE(nostrRelay.Start({})) << nostrRelay.Log();
        const int nRelayPort = orvtest::StartRendezvousRelay(rvRelay, ORV_RVRELAY_BINARY, kTimeoutSeconds);
        ASSERT_GT(nRelayPort, 0) << orvtest::DescribeProcess(rvRelay);
        strRvRelay = "127.0.0.1:" + std::to_string(nRelayPort);
    }
    void TearDown() override {
        for (TestNode* pNode : {&nodeA, &nodeB, &nodeC}) pNode->Stop();
        if (rvRelay.Running()) {
            rvRelay.Signal(SIGTERM);
            rvRelay.Wait(30);
        }
        nostrRelay.Stop();
    }

    orvtest::NostrRelayProcess nostrRelay;
    orvtest::ChildProcess rvRelay;
    std::string strRvRelay;
    TestNode nodeA, nodeB, nodeC;
};

TEST_F(DiscoveryNetwork, NodesSharingOnlyTheRelaysFindEachOtherAndFollowOneChain) {
    nodeA.strAddress = orvtest::WriteOverlayIdentity(nodeA.dir.file("devnet"), 0x21).Address();
    nodeB.strAddress = orvtest::WriteOverlayIdentity(nodeB.dir.file("devnet"), 0x31).Address();
    nodeC.strAddress = orvtest::WriteOverlayIdentity(nodeC.dir.file("devnet"), 0x41).Address();
    nodeA.vExtraArgs = {"/gen", "/solomine", "/genproclimit=1"};
    nodeC.vExtraArgs = {"/connectorv=" + nodeB.strAddress};
    const std::string strNostr = nostrRelay.Url();
    for (TestNode* pNode : {&nodeA, &nodeB, &nodeC}) ASSERT_TRUE(pNode->Start(strNostr, strRvRelay));

    // Everyone publishes its descriptor and finds it again on the relay.
    for (TestNode* pNode : {&nodeA, &nodeB, &nodeC}) {
        EXPECT_TRUE(
            pNode->process.WaitForText("Nostr: .orv self-resolve OK via " + strNostr, kTimeoutSeconds))
            << orvtest::DescribeProcess(pNode->process);
    }

    // A mines once it has a peer; B and C follow its chain block for block.
    ASSERT_TRUE(nodeA.process.WaitForOutput(
        [](const std::string& strOut) { return BestChainLines(strOut).count(3) > 0; }, kTimeoutSeconds))
        << orvtest::DescribeProcess(nodeA.process);
    const std::string strHashAt3 = BestChainLines(nodeA.process.Output())[3];
    for (TestNode* pNode : {&nodeB, &nodeC}) {
        EXPECT_TRUE(pNode->process.WaitForText("new best=" + strHashAt3 + "  height=3", kTimeoutSeconds))
            << orvtest::DescribeProcess(pNode->process);
    }

    // About a minute after its start the diagnostics report lists the overlay peers with their relay.
    ASSERT_TRUE(nodeC.process.WaitForText("Orvalith node diagnostics", kTimeoutSeconds))
        << orvtest::DescribeProcess(nodeC.process);
    ASSERT_TRUE(nodeC.process.WaitForText("  .orv churn", 10)) << orvtest::DescribeProcess(nodeC.process);
    const std::string strLog = ReadFileText(nodeC.dir.file("devnet") + "/debug.log");
    const size_t nReport = strLog.find("Orvalith node diagnostics\n");
    ASSERT_NE(nReport, std::string::npos) << strLog;
    const size_t nTable = strLog.find(
        "  peer                          dir  height   last recv   last send   unsent  via\n", nReport);
    ASSERT_NE(nTable, std::string::npos) << strLog.substr(nReport);
    // C discovered both others and holds a link to each through the rendezvous relay.
    const std::string strTable = strLog.substr(nTable, strLog.find("\n\n", nTable) + 1 - nTable);
    size_t nOverlayRows = 0;
    for (size_t nPos = strTable.find(" " + strRvRelay + "\n"); nPos != std::string::npos;
         nPos = strTable.find(" " + strRvRelay + "\n", nPos + 1))
        ++nOverlayRows;
    EXPECT_GE(nOverlayRows, 2u) << strLog.substr(nReport);

    // C keeps B: after B restarts, C's connect thread resolves it again and they are connected again.
    nodeB.Stop();
    const size_t nCBefore = nodeC.process.Output().size();
    const size_t nBBefore = nodeB.process.Output().size();  // the output of both runs is kept, in order
    ASSERT_TRUE(nodeB.Start(strNostr, strRvRelay));
    auto sinceRestart = [nBBefore](const std::string& strText) {
        return [nBBefore, strText](const std::string& strOut) {
            return strOut.find(strText, nBBefore) != std::string::npos;
        };
    };
    ASSERT_TRUE(nodeB.process.WaitForOutput(sinceRestart("Running headless."), kTimeoutSeconds))
        << orvtest::DescribeProcess(nodeB.process);
    EXPECT_TRUE(nodeC.process.WaitForOutput(
        [&](const std::string& strOut) {
            return strOut.find("trying " + nodeB.strAddress, nCBefore) != std::string::npos;
        },
        kTimeoutSeconds))
        << orvtest::DescribeProcess(nodeC.process);
    EXPECT_TRUE(nodeB.process.WaitForOutput(
        [&](const std::string& strOut) {
            return sinceRestart("accepted .orv connection via rendezvous " + strRvRelay)(strOut) ||
                   sinceRestart("connected " + nodeC.strAddress + " via rendezvous")(strOut);
        },
        kTimeoutSeconds))
        << orvtest::DescribeProcess(nodeB.process);
}

}  // namespace
