// A mining pool on 127.0.0.1: an operator node and two participant nodes that are given only a Nostr
// relay and a rendezvous relay. The participants find the pool through Nostr, open tunnels, get jobs and
// submit shares the pool accepts; the pool finds blocks and owes both participants their part. The
// operator restarts with payouts owed and keeps them; a plain peer that mines alone reaches the operator
// at the same .orv address the miners use, syncs with it and carries the chain past maturity, and both
// participants' wallets then receive their payouts, each owed amount paid once.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "integration/node_network.h"
#include "support/nostr_relay_process.h"

namespace {

constexpr int kTimeoutSeconds = 300;
// Blocks the operator mines to its own wallet first, so its coinbases can pay out when payouts fall due.
constexpr int kPremineBlocks = 125;

std::string ReadFileText(const std::string& strPath) {
    std::ifstream file(strPath);
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

struct PoolNode {
    orvtest::TempDir dir;
    std::string strPort = orvtest::FreeLoopbackPort();
    std::vector<std::string> vExtraArgs;
    // A fresh process record per start: a record whose process has ended reads no further output.
    std::unique_ptr<orvtest::ChildProcess> pProcess = std::make_unique<orvtest::ChildProcess>();
    orvtest::ChildProcess& proc() { return *pProcess; }

    std::string NetworkDir() const { return dir.file("devnet"); }
    std::vector<std::string> BaseArgs() const {
        return {"/devnet", "/datadir=" + dir.path(), "/bind=127.0.0.1", "/port=" + strPort,
                "/debug",  "/checkblocks=2"};
    }
    bool Start(const std::string& strNostrRelay, const std::string& strRvRelay) {
        std::vector<std::string> vArgs = BaseArgs();
        vArgs.push_back("/nostrrelay=" + strNostrRelay);
        vArgs.push_back("/rvrelay=" + strRvRelay);
        vArgs.insert(vArgs.end(), vExtraArgs.begin(), vExtraArgs.end());
        if (pProcess->Running()) return false;
        pProcess = std::make_unique<orvtest::ChildProcess>();
        return pProcess->Start(ORV_NODE_BINARY, vArgs);
    }
    void Stop() {
        if (!pProcess->Running()) return;
        pProcess->Signal(SIGTERM);
        EXPECT_EQ(pProcess->Wait(60), 0) << orvtest::DescribeProcess(*pProcess);
    }
    std::string Log() const { return ReadFileText(NetworkDir() + "/debug.log"); }
};

// The payout address a participant announced ("[worker] payout address: B...").
std::string PayoutAddress(const std::string& strLog) {
    static const std::regex re("payout address: (B[1-9A-HJ-NP-Za-km-z]+)");
    std::smatch m;
    return std::regex_search(strLog, m, re) ? m[1].str() : std::string();
}

class PoolNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string strMissing = orvtest::NostrRelayToolsMissing();
        if (!strMissing.empty()) GTEST_SKIP() << strMissing;
        ASSERT_TRUE(nostrRelay.Start({})) << nostrRelay.Log();
        ASSERT_TRUE(orvtest::StartRendezvousRelay(rvRelay, strRvRelay, kTimeoutSeconds))
            << orvtest::DescribeProcess(rvRelay);
    }
    void TearDown() override {
        for (PoolNode* pNode : {&solo, &participantA, &participantB, &operatorNode}) pNode->Stop();
        if (rvRelay.Running()) {
            rvRelay.Signal(SIGTERM);
            rvRelay.Wait(30);
        }
        nostrRelay.Stop();
    }

    orvtest::NostrRelayProcess nostrRelay;
    orvtest::ChildProcess rvRelay;
    std::string strRvRelay;
    PoolNode operatorNode, participantA, participantB, solo;
};

TEST_F(PoolNetwork, ParticipantsFindThePoolAndArePaidAcrossAnOperatorRestart) {
    const std::string strPool = orvtest::WriteNodeIdentity(operatorNode.NetworkDir(), 0x51).strAddress;
    orvtest::WriteNodeIdentity(participantA.NetworkDir(), 0x61);
    orvtest::WriteNodeIdentity(participantB.NetworkDir(), 0x71);
    orvtest::WriteNodeIdentity(solo.NetworkDir(), 0x81);

    {
        std::vector<std::string> vArgs = operatorNode.BaseArgs();
        vArgs.push_back("/generate=" + std::to_string(kPremineBlocks));
        ASSERT_TRUE(operatorNode.proc().Start(ORV_NODE_BINARY, vArgs));
        ASSERT_EQ(operatorNode.proc().Wait(kTimeoutSeconds), 0)
            << orvtest::DescribeProcess(operatorNode.proc());
    }

    const std::string strNostr = nostrRelay.Url();
    operatorNode.vExtraArgs = {"/operator", "/gen", "/poolfee=2"};
    ASSERT_TRUE(operatorNode.Start(strNostr, strRvRelay));
    ASSERT_TRUE(operatorNode.proc().WaitForText("[pool] .orv address: " + strPool, kTimeoutSeconds))
        << orvtest::DescribeProcess(operatorNode.proc());
    for (PoolNode* pNode : {&participantA, &participantB}) {
        pNode->vExtraArgs = {"/gen", "/genproclimit=1", "/participant=" + strPool};
        ASSERT_TRUE(pNode->Start(strNostr, strRvRelay));
    }

    // Both find the pool, get a job and have shares accepted.
    for (PoolNode* pNode : {&participantA, &participantB}) {
        EXPECT_TRUE(pNode->proc().WaitForText("[pool->worker] new job", kTimeoutSeconds))
            << orvtest::DescribeProcess(pNode->proc());
        EXPECT_TRUE(pNode->proc().WaitForOutput(
            [](const std::string& s) { return std::regex_search(s, std::regex("share id=[0-9]+ ACCEPTED")); },
            kTimeoutSeconds))
            << orvtest::DescribeProcess(pNode->proc());
    }
    const std::string strPayA = PayoutAddress(participantA.proc().Output());
    const std::string strPayB = PayoutAddress(participantB.proc().Output());
    ASSERT_FALSE(strPayA.empty());
    ASSERT_FALSE(strPayB.empty());

    // The pool finds blocks; on the development chain nearly every share is a block, so each round
    // tends to owe one participant. Wait until both are owed something.
    const std::string strPending = operatorNode.NetworkDir() + "/pending_payouts.json";
    ASSERT_TRUE(operatorNode.proc().WaitForOutput(
        [&](const std::string&) {
            const std::string strOwedNow = ReadFileText(strPending);
            return strOwedNow.find(strPayA) != std::string::npos &&
                   strOwedNow.find(strPayB) != std::string::npos;
        },
        kTimeoutSeconds))
        << ReadFileText(strPending) << orvtest::DescribeProcess(operatorNode.proc());

    // A restart keeps what is owed.
    operatorNode.Stop();
    const std::string strOwed = ReadFileText(operatorNode.NetworkDir() + "/pending_payouts.json");
    EXPECT_NE(strOwed.find(strPayA), std::string::npos) << strOwed;
    EXPECT_NE(strOwed.find(strPayB), std::string::npos) << strOwed;
    ASSERT_TRUE(operatorNode.Start(strNostr, strRvRelay));
    ASSERT_TRUE(operatorNode.proc().WaitForText("pending payout(s) from disk", kTimeoutSeconds))
        << orvtest::DescribeProcess(operatorNode.proc());

    // A plain peer dials the same address, syncs and mines the chain past maturity.
    solo.vExtraArgs = {"/gen", "/solomine", "/genproclimit=1", "/connectorv=" + strPool};
    ASSERT_TRUE(solo.Start(strNostr, strRvRelay));
    EXPECT_TRUE(solo.proc().WaitForOutput(
        [&](const std::string& s) {
            return s.find("height=" + std::to_string(kPremineBlocks)) != std::string::npos;
        },
        kTimeoutSeconds))
        << "the peer synced the operator's chain\n"
        << orvtest::DescribeProcess(solo.proc());

    // Both wallets receive their payouts, and everything owed is paid.
    for (PoolNode* pNode : {&participantA, &participantB}) {
        EXPECT_TRUE(pNode->proc().WaitForOutput(
            [](const std::string& s) {
                return std::regex_search(s, std::regex("AddToWallet [0-9a-f]+  new"));
            },
            kTimeoutSeconds * 2))
            << orvtest::DescribeProcess(pNode->proc());
    }
    solo.Stop();
    participantA.Stop();
    participantB.Stop();
    EXPECT_TRUE(operatorNode.proc().WaitForText("[payout] paid", kTimeoutSeconds));
    // The payments left pending_payouts.json: the block owed before the restart is no longer listed.
    const std::string strAfter = ReadFileText(operatorNode.NetworkDir() + "/pending_payouts.json");
    EXPECT_EQ(strAfter.find(strOwed.substr(
                  strOwed.find("matureAtHeight"),
                  strOwed.find('\n', strOwed.find("matureAtHeight")) - strOwed.find("matureAtHeight"))),
              std::string::npos)
        << strOwed << "\n"
        << strAfter;
}

}  // namespace
