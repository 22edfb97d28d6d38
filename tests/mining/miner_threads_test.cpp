// How many mining threads start, and the bookkeeping StopNode and the diagnostics report rely on: the
// count and the activity flag rise before any thread runs and fall when the last one ends, whatever each
// thread did, and the peer network sees both through the seams the miners install.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mining/miner.h"
#include "net/netthreads.h"
#include "runtime/options.h"
#include "runtime/sync.h"
#include "runtime/util.h"
#include "support/console_capture.h"
#include "support/log_capture.h"
#include "support/seam_util.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace {

TEST(MiningThreadCount, FollowsTheLimitElseEveryCoreButOne) {
    struct Case {
        int32_t nLimit;
        unsigned int nHardware;
        int nExpected;
    };
    const Case cases[] = {
        {0, 8, 7},  {0, 2, 1}, {0, 1, 1},   {0, 0, 1},  // hardware count unknown
        {3, 8, 3},  {1, 1, 1}, {16, 2, 16},             // an explicit limit wins either way
        {-2, 8, 7},  // a negative limit never reaches here, but is no limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nLimit) + " / " + std::to_string(c.nHardware));
        EXPECT_EQ(GetMiningThreadCount(c.nLimit, c.nHardware), c.nExpected);
    }
}

// Waits up to 30 s for every mining thread to finish.
bool AllMinersDone() {
    return orvtest::WaitUntil(
        [] {
            LOCK(csMinerThreads);
            return nMinerThreads == 0 && !fMinerThreadsActive;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10));
}

class MiningThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        strDataDir = tmp.path();  // the threads' log lines land here, not under HOME
        fGenerateQuorins = 1;
    }
    void TearDown() override {
        fStopRequested = true;
        EXPECT_TRUE(AllMinersDone());
        mininghooks::PoolParticipantMiner.Install({});
        ResetSettings();
    }
    orvtest::TempDir tmp;
};

TEST_F(MiningThreadsTest, OperatorModeThreadsEndAtOnceAndGiveTheirCountBack) {
    nMineMode = MINE_OPERATOR;
    nGenProcLimit = 3;
    orvtest::LogCapture log;
    EXPECT_EQ(StartMiningThreads(), 3);
    EXPECT_TRUE(AllMinersDone());
    const std::string strLog = log.Text();
    EXPECT_NE(strLog.find(
                  StrFormat("Mining with 3 thread(s) of %u core(s) -- about 2086 MB (~2080 MB shared RandomX "
                            "dataset + ~2 MB per thread)\n",
                            HardwareThreadCount())),
              std::string::npos);
    for (int i = 1; i <= 3; ++i)
        EXPECT_NE(strLog.find(StrFormat("QuorinMiner thread %d returned true\n", i)), std::string::npos) << i;
}

std::atomic<int> nParticipantSessions{0};

TEST_F(MiningThreadsTest, ThreadsCountAsActiveBeforeTheyRunAndUntilTheLastEnds) {
    // A participant session that holds its thread until released, so the count can be watched.
    static std::atomic<bool> fRelease;
    fRelease = false;
    nParticipantSessions = 0;
    mininghooks::PoolParticipantMiner.Install([] {
        ++nParticipantSessions;
        while (!fRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fGenerateQuorins = 0;  // ends the reconnect loop without its 10 s pause
        return true;
    });
    nMineMode = MINE_PARTICIPANT;
    nGenProcLimit = 2;
    orvtest::SeamsRestorer restoreSeams{nethooks::MinersActive, nethooks::MinerThreadCount};
    InstallMiningSeams();
    orvtest::ConsoleCapture out(STDOUT_FILENO);  // keeps the miners' lines off the console
    ASSERT_EQ(StartMiningThreads(), 2);
    {
        // Counted before the threads had a chance to run: a stop right now still waits for them.
        LOCK(csMinerThreads);
        EXPECT_EQ(nMinerThreads, 2);
        EXPECT_TRUE(fMinerThreadsActive);
    }
    // What the peer network sees through the seams: StopNode's wait and the diagnostics report's count.
    EXPECT_TRUE(nethooks::MinersActive());
    EXPECT_EQ(nethooks::MinerThreadCount(), 2);
    ASSERT_TRUE(orvtest::WaitUntil([] { return nParticipantSessions >= 2; }, orvtest::kTestWait,
                                   std::chrono::milliseconds(1)));
    EXPECT_TRUE(fMinerThreadsActive);
    fRelease = true;
    EXPECT_TRUE(AllMinersDone());
    out.Text();
    EXPECT_EQ(nParticipantSessions, 2);  // cleared mining: no reconnect
    EXPECT_FALSE(nethooks::MinersActive());
    EXPECT_EQ(nethooks::MinerThreadCount(), 0);
}

TEST_F(MiningThreadsTest, ParticipantLoopReconnectsUntilShutDown) {
    nParticipantSessions = 0;
    mininghooks::PoolParticipantMiner.Install([] {
        ++nParticipantSessions;
        return false;
    });
    nMineMode = MINE_PARTICIPANT;
    nGenProcLimit = 1;
    orvtest::LogCapture log;
    ASSERT_EQ(StartMiningThreads(), 1);
    ASSERT_TRUE(orvtest::WaitUntil([] { return nParticipantSessions >= 1; }, orvtest::kTestWait,
                                   std::chrono::milliseconds(1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    fStopRequested = true;  // ends the 10 s pause within a second
    EXPECT_TRUE(AllMinersDone());
    const std::string strLog = log.Text();
    EXPECT_EQ(nParticipantSessions, 1);
    EXPECT_NE(strLog.find("[worker] PoolParticipantMiner: reconnecting in 10s\n"), std::string::npos);
    EXPECT_NE(strLog.find("QuorinMiner thread 1 returned true\n"), std::string::npos);
}

}  // namespace
