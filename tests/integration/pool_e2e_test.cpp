// A mining pool on 127.0.0.1: an operator node and two participant nodes that are given only a Nostr
// relay and a rendezvous relay. The participants find the pool through Nostr, open tunnels, get jobs and
// submit shares the pool accepts, while a plain peer reaches the operator at the same .orv address and
// syncs. The pool finds blocks and owes both participants their part; the operator restarts with payouts
// owed and keeps them; the plain peer carries the chain past maturity, and each participant's wallet
// then holds exactly what the pool owed it over the whole run: nothing lost, nothing paid twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/util.h"
#include "support/nostr_relay_process.h"
#include "support/overlay_node.h"

namespace {

constexpr int kTimeoutSeconds = 300;
// Blocks the operator mines to its own wallet first, so its coinbases can pay out when payouts fall due.
constexpr int kPremineBlocks = 125;
// What a pool block pays its miners on the development chain with /poolfee=2: 98% of 50 coins.
constexpr int64_t kMinersShare = 49 * UNITS_PER_COIN;

std::string ReadFileText(const std::string& strPath) {
    std::ifstream file(strPath);
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

// The lines of strOutput that hold strMark and end in strEnd.
size_t CountLines(const std::string& strOutput, const std::string& strMark, const std::string& strEnd) {
    size_t n = 0;
    for (size_t nPos = strOutput.find(strMark); nPos != std::string::npos;
         nPos = strOutput.find(strMark, nPos + 1)) {
        const size_t nEnd = strOutput.find('\n', nPos);
        if (nEnd != std::string::npos && nEnd >= nPos + strEnd.size() &&
            strOutput.compare(nEnd - strEnd.size(), strEnd.size(), strEnd) == 0)
            ++n;
    }
    return n;
}
// The transactions a node's wallet took in: its "AddToWallet HASH  new" lines.
size_t WalletArrivals(const std::string& strOutput) {
    return CountLines(strOutput, "AddToWallet ", "  new");
}
// The shares the pool accepted from a participant: its "share id=N ACCEPTED" lines.
size_t AcceptedShares(const std::string& strOutput) {
    return CountLines(strOutput, "share id=", " ACCEPTED");
}

// The text after strLabel up to the end of its line without the spaces around it, or "".
std::string ValueAfter(const std::string& strText, const std::string& strLabel) {
    const size_t nPos = strText.find(strLabel);
    if (nPos == std::string::npos) return "";
    const size_t nStart = strText.find_first_not_of(' ', nPos + strLabel.size());
    if (nStart == std::string::npos) return "";
    std::string strValue = strText.substr(nStart, strText.find('\n', nStart) - nStart);
    while (!strValue.empty() && strValue.back() == ' ') strValue.pop_back();
    return strValue;
}

// The best heights a node's output reported ("new best=... height=N"), the highest or -1.
int HighestBest(const std::string& strOutput) {
    int nHighest = -1;
    const std::string strHeight = "  height=";
    for (size_t nPos = strOutput.find("new best="); nPos != std::string::npos;
         nPos = strOutput.find("new best=", nPos + 1)) {
        const size_t nAt = strOutput.find(strHeight, nPos);
        if (nAt == std::string::npos || nAt > strOutput.find('\n', nPos)) continue;
        nHighest = std::max(nHighest, std::atoi(strOutput.c_str() + nAt + strHeight.size()));
    }
    return nHighest;
}

// One payout of the pool: the height it matures at and the address it pays.
using PayoutKey = std::pair<int, std::string>;

// Reads pending_payouts.json every 100 ms and remembers every amount it ever listed. An amount stays in the
// file from its block until its payment, at least 100 blocks, so none is missed.
class PendingPayoutWatcher {
public:
    explicit PendingPayoutWatcher(std::string strPath) : strPath_(std::move(strPath)) {
        thread_ = std::thread([this] {
            while (!fStop_) {
                Read();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~PendingPayoutWatcher() {
        fStop_ = true;
        thread_.join();
    }
    // Every amount seen so far.
    std::map<PayoutKey, int64_t> Seen() {
        Read();
        std::lock_guard<std::mutex> lock(mutex_);
        return mapSeen_;
    }
    // The amounts the file lists now; false while it cannot be read as the pool writes it.
    bool Current(std::map<PayoutKey, int64_t>& mapRet) {
        const nlohmann::json doc = nlohmann::json::parse(ReadFileText(strPath_), nullptr, false);
        if (!doc.is_array()) return false;
        mapRet.clear();
        for (const auto& entry : doc) {
            if (!entry.is_object() || !entry.contains("matureAtHeight") || !entry.contains("amounts"))
                return false;
            for (const auto& [strAddress, amount] : entry["amounts"].items())
                mapRet[{entry["matureAtHeight"].get<int>(), strAddress}] = amount.get<int64_t>();
        }
        return true;
    }

private:
    void Read() {
        std::map<PayoutKey, int64_t> mapNow;
        if (!Current(mapNow)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, nAmount] : mapNow) {
            EXPECT_TRUE(!mapSeen_.count(key) || mapSeen_[key] == nAmount)
                << "the amount owed for " << key.first << " to " << key.second << " changed";
            mapSeen_[key] = nAmount;
        }
    }

    const std::string strPath_;
    std::mutex mutex_;
    std::map<PayoutKey, int64_t> mapSeen_;
    std::atomic<bool> fStop_{false};
    std::thread thread_;
};

struct PoolNode {
    orvtest::TempDir dir;
    std::string strPort = orvtest::FreeLoopbackPort();
    std::vector<std::string> vExtraArgs;
    // A fresh process record per start; the output of earlier runs is kept in strEarlierOutput.
    std::unique_ptr<orvtest::ChildProcess> pProcess = std::make_unique<orvtest::ChildProcess>();
    std::string strEarlierOutput;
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
        return Run(vArgs);
    }
    bool Run(const std::vector<std::string>& vArgs) {
        if (pProcess->Running()) return false;
        strEarlierOutput += pProcess->Output();
        pProcess = std::make_unique<orvtest::ChildProcess>();
        return pProcess->Start(ORV_NODE_BINARY, vArgs);
    }
    // Every run's output so far (not from inside a wait on the running process, which holds its output).
    std::string AllOutput() const { return strEarlierOutput + pProcess->Output(); }
    void Stop() {
        if (!pProcess->Running()) return;
        EXPECT_EQ(orvtest::StopProcess(*pProcess, 60), 0) << orvtest::DescribeProcess(*pProcess);
    }
    // Runs /recoveryaudit on the stopped node and returns its "total spendable balance" text.
    std::string AuditedBalance() {
        std::vector<std::string> vArgs = BaseArgs();
        vArgs.push_back("/recoveryaudit");
        if (!Run(vArgs)) return "";
        pProcess->Wait(kTimeoutSeconds);
        return ValueAfter(pProcess->Output(), "total spendable balance:");
    }
};

class PoolNetwork : public ::testing::Test {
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

TEST_F(PoolNetwork, ParticipantsArePaidWhatTheyEarnedAcrossAnOperatorRestart) {
    const std::string strPool = orvtest::WriteOverlayIdentity(operatorNode.NetworkDir(), 0x51).Address();
    orvtest::WriteOverlayIdentity(participantA.NetworkDir(), 0x61);
    orvtest::WriteOverlayIdentity(participantB.NetworkDir(), 0x71);
    orvtest::WriteOverlayIdentity(solo.NetworkDir(), 0x81);

    {
        std::vector<std::string> vArgs = operatorNode.BaseArgs();
        vArgs.push_back("/generate=" + std::to_string(kPremineBlocks));
        ASSERT_TRUE(operatorNode.Run(vArgs));
        ASSERT_EQ(operatorNode.proc().Wait(kTimeoutSeconds), 0)
            << orvtest::DescribeProcess(operatorNode.proc());
    }
    PendingPayoutWatcher owed(operatorNode.NetworkDir() + "/pending_payouts.json");

    const std::string strNostr = nostrRelay.Url();
    operatorNode.vExtraArgs = {"/operator", "/gen", "/poolfee=2"};
    ASSERT_TRUE(operatorNode.Start(strNostr, strRvRelay));
    ASSERT_TRUE(operatorNode.proc().WaitForText("[pool] .orv address: " + strPool, kTimeoutSeconds))
        << orvtest::DescribeProcess(operatorNode.proc());
    for (PoolNode* pNode : {&participantA, &participantB}) {
        pNode->vExtraArgs = {"/gen", "/genproclimit=1", "/participant=" + strPool};
        ASSERT_TRUE(pNode->Start(strNostr, strRvRelay));
    }
    // A plain peer dials the same address while the pool serves its miners, and syncs.
    solo.vExtraArgs = {"/gen", "/solomine", "/genproclimit=1", "/connectorv=" + strPool};
    ASSERT_TRUE(solo.Start(strNostr, strRvRelay));

    // Both participants find the pool, get a job and have shares accepted.
    for (PoolNode* pNode : {&participantA, &participantB}) {
        EXPECT_TRUE(pNode->proc().WaitForText("[pool->worker] new job", kTimeoutSeconds))
            << orvtest::DescribeProcess(pNode->proc());
        EXPECT_TRUE(pNode->proc().WaitForOutput([](const std::string& s) { return AcceptedShares(s) > 0; },
                                                kTimeoutSeconds))
            << orvtest::DescribeProcess(pNode->proc());
    }
    const std::string strPayA = ValueAfter(participantA.proc().Output(), "payout address: ");
    const std::string strPayB = ValueAfter(participantB.proc().Output(), "payout address: ");
    ASSERT_FALSE(strPayA.empty());
    ASSERT_FALSE(strPayB.empty());
    ASSERT_NE(strPayA, strPayB);
    EXPECT_TRUE(solo.proc().WaitForOutput(
        [](const std::string& s) { return HighestBest(s) >= kPremineBlocks; }, kTimeoutSeconds))
        << "the plain peer synced the operator's chain while the pool served miners\n"
        << orvtest::DescribeProcess(solo.proc());

    // The pool finds blocks; on the development chain nearly every share is a block, so each round tends
    // to owe one participant. Once both are owed something, the participants stop: the pool owes what it
    // owes.
    auto owes = [&](const std::string& strAddress) {
        for (const auto& [key, nAmount] : owed.Seen())
            if (key.second == strAddress) return true;
        return false;
    };
    ASSERT_TRUE(operatorNode.proc().WaitForOutput(
        [&](const std::string&) { return owes(strPayA) && owes(strPayB); }, kTimeoutSeconds))
        << ReadFileText(operatorNode.NetworkDir() + "/pending_payouts.json")
        << orvtest::DescribeProcess(operatorNode.proc());
    participantA.Stop();
    participantB.Stop();

    // A restart keeps what is owed.
    solo.Stop();
    operatorNode.Stop();
    std::map<PayoutKey, int64_t> mapBeforeRestart;
    ASSERT_TRUE(owed.Current(mapBeforeRestart));
    EXPECT_FALSE(mapBeforeRestart.empty());
    ASSERT_TRUE(operatorNode.Start(strNostr, strRvRelay));
    ASSERT_TRUE(operatorNode.proc().WaitForText("pending payout(s) from disk", kTimeoutSeconds))
        << orvtest::DescribeProcess(operatorNode.proc());

    // The plain peer carries the chain past maturity, and the operator pays everything it owes.
    ASSERT_TRUE(solo.Start(strNostr, strRvRelay));
    ASSERT_TRUE(operatorNode.proc().WaitForOutput(
        [&](const std::string&) {
            std::map<PayoutKey, int64_t> mapNow;
            return owed.Current(mapNow) && mapNow.empty();
        },
        kTimeoutSeconds * 2))
        << ReadFileText(operatorNode.NetworkDir() + "/pending_payouts.json")
        << orvtest::DescribeProcess(operatorNode.proc());

    // What each block owed: the miners' part less rounding, split among its recipients.
    const std::map<PayoutKey, int64_t> mapSeen = owed.Seen();
    std::map<int, int64_t> mapPerBlock;
    std::map<std::string, int64_t> mapPerAddress;
    std::map<std::string, size_t> mapPayments;
    for (const auto& [key, nAmount] : mapSeen) {
        mapPerBlock[key.first] += nAmount;
        mapPerAddress[key.second] += nAmount;
        ++mapPayments[key.second];
    }
    for (const auto& [key, nAmount] : mapBeforeRestart) EXPECT_TRUE(mapSeen.count(key));
    for (const auto& [nHeight, nTotal] : mapPerBlock) {
        EXPECT_LE(nTotal, kMinersShare) << "block maturing at " << nHeight;
        EXPECT_GE(nTotal, kMinersShare - 2) << "block maturing at " << nHeight;
    }
    EXPECT_EQ(mapPerAddress.size(), 2u);

    // Each participant, started again without mining, syncs and receives one payment per amount owed;
    // its wallet then holds exactly the sum.
    for (auto [pNode, strAddress] : {std::pair{&participantA, strPayA}, std::pair{&participantB, strPayB}}) {
        SCOPED_TRACE(strAddress);
        pNode->vExtraArgs = {"/connectorv=" + strPool};
        ASSERT_TRUE(pNode->Start(strNostr, strRvRelay));
        const size_t nPayments = mapPayments[strAddress];
        EXPECT_TRUE(pNode->proc().WaitForOutput(
            [&](const std::string& s) { return WalletArrivals(pNode->strEarlierOutput + s) >= nPayments; },
            kTimeoutSeconds * 2))
            << nPayments << " payment(s) expected\n"
            << orvtest::DescribeProcess(pNode->proc());
        pNode->Stop();
        EXPECT_EQ(WalletArrivals(pNode->AllOutput()), nPayments);
        EXPECT_EQ(pNode->AuditedBalance(), FormatAmount(mapPerAddress[strAddress]) + " ORV")
            << orvtest::DescribeProcess(pNode->proc());
    }
}

}  // namespace
