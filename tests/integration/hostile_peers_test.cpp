// A development-chain node on 127.0.0.1 under the attacks one peer (or one host) can make on it, one
// after the other, while a clean peer keeps asking it for a block: a peer that repeats "getdata" for a
// block and reads nothing, a peer flooding "inv" with random hashes, 200 connections from distinct
// loopback addresses announcing clocks three hours ahead, and a 150,000-byte transaction. The node's
// resident memory stays within a stated bound of where it started, its clock is not moved, the big
// transaction is not relayed, and the clean peer gets every answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/util.h"
#include "support/child_process.h"
#include "support/overlay_node.h"
#include "support/peer_attacks.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "support/wire_peer.h"

namespace {

constexpr int kTimeoutSeconds = 120;
constexpr int kAttackSeconds = 10;
constexpr int64_t kClockAheadSeconds = 3 * 60 * 60;
constexpr int64_t kClockBoundSeconds = 70 * 60;
constexpr size_t kOversizeTxBytes = 150'000;

// What the attacks together may add to the node's resident memory: a send backlog of 4 MiB, a receive
// stream paused at 4 MiB, the bounded inventory bookkeeping (about 40 MB at its caps) and 200 links fit;
// unbounded queues pass it within seconds.
constexpr size_t kMemoryGrowthBound = 96 * 1024 * 1024;
// AddressSanitizer's redzones around every allocation and its quarantine of freed memory (256 MiB), and
// ThreadSanitizer's shadow of every byte touched, change what memory costs; the bound is held in builds
// without them, which the test still runs through.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
#else
constexpr bool kMemoryMeasured = true;
#endif

using orvtest::DescribeProcess;

class HostilePeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        const int nRelayPort = orvtest::StartRendezvousRelay(relay_, ORV_RVRELAY_BINARY, kTimeoutSeconds);
        ASSERT_GT(nRelayPort, 0) << DescribeProcess(relay_);
        ASSERT_EQ(
            orvtest::RunNode({"/devnet", "/datadir=" + dir_.path(), "/generate=5"}, kTimeoutSeconds).exitCode,
            0);
        const std::string strPort = orvtest::FreeLoopbackPort();
        nPort_ = static_cast<uint16_t>(std::stoi(strPort));
        ASSERT_TRUE(node_.Start(ORV_NODE_BINARY,
                                {"/devnet", "/datadir=" + dir_.path(), "/bind=127.0.0.1", "/port=" + strPort,
                                 "/rvrelay=127.0.0.1:" + std::to_string(nRelayPort)}));
        ASSERT_TRUE(node_.WaitForText("Running headless.", kTimeoutSeconds)) << DescribeProcess(node_);
    }

    void TearDown() override {
        clean_.Stop();
        if (node_.Running()) {
            EXPECT_EQ(orvtest::StopProcess(node_, kTimeoutSeconds), 0) << DescribeProcess(node_);
        }
        relay_.Signal(SIGTERM);
        relay_.Wait(kTimeoutSeconds);
    }

    // Samples the node's memory every 100 ms for nSeconds; the largest sample.
    size_t PeakMemoryOver(int nSeconds) {
        size_t nPeak = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
        while (std::chrono::steady_clock::now() < end) {
            nPeak = std::max(nPeak, orvtest::ResidentBytes(node_.Pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nPeak;
    }

    // Every request of the clean peer since the last call was answered.
    void ExpectCleanPeerServed(const std::string& strDuring) {
        const std::vector<double> vAnswers = clean_.TakeAnswerTimes();
        EXPECT_FALSE(vAnswers.empty()) << strDuring;
        for (double nMs : vAnswers) EXPECT_GE(nMs, 0) << "a request went unanswered during " << strDuring;
    }

    orvtest::TempDir dir_;
    orvtest::ChildProcess relay_;
    orvtest::ChildProcess node_;
    uint16_t nPort_ = 0;
    orvtest::CleanPeer clean_;
};

TEST_F(HostilePeersTest, AttacksOneAfterAnotherLeaveTheNodeBoundedTrueAndServing) {
    ASSERT_TRUE(clean_.Start(nPort_, "127.0.0.1", 250)) << DescribeProcess(node_);
    ASSERT_EQ(clean_.ChainHashes().size(), 5u);
    const size_t nMemoryBefore = PeakMemoryOver(2);
    ASSERT_GT(nMemoryBefore, 0u);
    ExpectCleanPeerServed("the quiet start");

    {
        // Every block of this chain is its coinbase alone, so the tip is as large as any.
        const auto attack = orvtest::StartGetDataFlood(nPort_, clean_.ChainHashes().back(), "127.0.0.2");
        const size_t nPeak = PeakMemoryOver(kAttackSeconds);
        EXPECT_EQ(attack->Counts().nLinksUp.load(), 1);
        if (kMemoryMeasured) {
            EXPECT_LT(nPeak, nMemoryBefore + kMemoryGrowthBound)
                << "getdata flood: " << attack->Counts().nMessages << " requests, resident " << nMemoryBefore
                << " -> " << nPeak;
        }
        ExpectCleanPeerServed("the getdata flood");
    }
    {
        const auto attack = orvtest::StartInvFlood(nPort_, "127.0.0.3");
        const size_t nPeak = PeakMemoryOver(kAttackSeconds);
        EXPECT_EQ(attack->Counts().nLinksUp.load(), 1);
        EXPECT_GT(attack->Counts().nItems.load(), 100'000u);
        if (kMemoryMeasured) {
            EXPECT_LT(nPeak, nMemoryBefore + kMemoryGrowthBound)
                << "inv flood: " << attack->Counts().nItems << " hashes, resident " << nMemoryBefore << " -> "
                << nPeak;
        }
        ExpectCleanPeerServed("the inv flood");
    }
    {
        const auto attack = orvtest::StartClockCrowd(nPort_, 200, 10, kClockAheadSeconds);
        ASSERT_TRUE(orvtest::WaitUntil([&] {
            return attack->Counts().nLinksUp + attack->Counts().nLinksRefused == 200;
        })) << DescribeProcess(node_);
        // The node lists at most 125 peers, the clean one among them.
        EXPECT_LE(attack->Counts().nLinksUp.load(), 124);
        EXPECT_GT(attack->Counts().nLinksRefused.load(), 0);
        const size_t nPeak = PeakMemoryOver(2);
        if (kMemoryMeasured) {
            EXPECT_LT(nPeak, nMemoryBefore + kMemoryGrowthBound) << "clock crowd";
        }
        ExpectCleanPeerServed("the clock crowd");
    }
    // The crowd is gone once the node has seen its links close; a new link reads the node's clock.
    orvtest::WirePeer probe;
    ASSERT_TRUE(orvtest::WaitUntil([&] { return probe.Connect(nPort_, "127.0.0.250", 2'000); },
                                   orvtest::kTestWait, std::chrono::milliseconds(200)))
        << DescribeProcess(node_);
    const int64_t nOffset = probe.NodeTime() - NowSeconds();
    EXPECT_LE(nOffset, kClockBoundSeconds);
    EXPECT_GE(nOffset, -kClockBoundSeconds);
    probe.Close();

    uint256 hashBigTx;
    const std::vector<unsigned char> vchBigTx = orvtest::OversizeTransaction(kOversizeTxBytes, hashBigTx);
    ASSERT_GE(vchBigTx.size(), kOversizeTxBytes);
    orvtest::WirePeer sender;
    ASSERT_TRUE(sender.Handshake(nPort_, "127.0.0.4", NowSeconds(), orvtest::kPeerWaitMs));
    ASSERT_TRUE(sender.Send("tx", vchBigTx, orvtest::kPeerWaitMs));
    EXPECT_TRUE(node_.WaitForText("bytes, more than 100000", kTimeoutSeconds)) << DescribeProcess(node_);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(clean_.TransactionAnnounced(hashBigTx));
    ExpectCleanPeerServed("the oversize transaction");
}

}  // namespace
