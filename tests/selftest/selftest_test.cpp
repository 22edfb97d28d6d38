// The pieces every self-check group shares: the report's lines and summary, and the throw-away data
// directory, which is gone again however the group ended and never takes anything outside it along.
#include "selftest/selftest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/options.h"
#include "support/console_capture.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Check gives back the verdict it was handed and prints its line straight away, while SummaryLine
// only counts failures. A report with no checks therefore counts as passed.
TEST(CheckReportTest, LinesAndSummary) {
    struct Case {
        std::vector<bool> vResults;
        std::string strLines;
        std::string strSummary;
    };
    // The word "failure" is singular for exactly one and plural otherwise, zero included, so the
    // cases cover 0, 1 and 2.
    const Case cases[] = {
        {{}, "", "ALL TESTS PASSED (0 failures)"},
        {{true, true}, "  ok   check\n  ok   check\n", "ALL TESTS PASSED (0 failures)"},
        {{true, false}, "  ok   check\n  FAIL check\n", "TESTS FAILED (1 failure)"},
        {{false, true, false}, "  FAIL check\n  ok   check\n  FAIL check\n", "TESTS FAILED (2 failures)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strSummary + " after " + std::to_string(c.vResults.size()));
        CCheckReport report;
        orvtest::ConsoleCapture console(STDOUT_FILENO);
        for (const bool fPassed : c.vResults) EXPECT_EQ(report.Check("check", fPassed), fPassed);
        EXPECT_EQ(console.Text(), c.strLines);
        EXPECT_EQ(report.SummaryLine(), c.strSummary);
    }
}

// The working directory and strDataDir of the test, restored whatever a test does to them.
class ThrowAwayDataDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvtest::UseTestDataDir();
        LogFilePath();  // fixed in the suite's directory, never in a throw-away one
        // Saved only after UseTestDataDir has run, so TearDown goes back to the suite's directory
        // and not to whatever was set before it.
        strCwd = fs::current_path().string();
        strSavedDataDir = strDataDir;
    }
    // Runs after a failed ASSERT as well, so a test that stops halfway does not leave the next one
    // inside a removed directory.
    void TearDown() override {
        fs::current_path(strCwd);
        strDataDir = strSavedDataDir;
    }

    std::string strCwd;
    std::string strSavedDataDir;
};

// strPath is declared outside the inner scope because the checks after it need the path once the
// destructor has run.
TEST_F(ThrowAwayDataDirTest, IsTheDataDirectoryWhileItLivesAndGoneAfterwards) {
    std::string strPath;
    {
        CThrowAwayDataDir dir;
        ASSERT_TRUE(dir.Create());
        strPath = dir.Path();
        // rfind with start position 0 can only match at the beginning, so 0 means the prefix is
        // there and npos means it is not.
        EXPECT_EQ(strPath.rfind("/tmp/orvalith-selftest-" + std::to_string(getpid()) + "-", 0), 0u)
            << strPath;
        // The 7 is the dash after the process id plus six more characters: with pid 1234 the path
        // is 23 + 4 + 7 = 34 long.
        EXPECT_EQ(strPath.size(),
                  std::string("/tmp/orvalith-selftest-").size() + std::to_string(getpid()).size() + 7);
        ASSERT_TRUE(dir.Enter());
        EXPECT_EQ(fs::current_path().string(), strPath);
        EXPECT_EQ(strDataDir, strPath);
        EXPECT_EQ(DataDirectory(), strPath);
        orvtest::WriteFile(strPath + "/file", "x");
        // A nested directory with a file in it makes sure the removal is recursive.
        fs::create_directories(strPath + "/sub/deeper");
        orvtest::WriteFile(strPath + "/sub/deeper/file", "y");
    }
    EXPECT_FALSE(fs::exists(strPath));
    EXPECT_EQ(fs::current_path().string(), strCwd);
    EXPECT_EQ(strDataDir, strSavedDataDir);
}

// Both objects live at once in one process, so the pid part is equal and only the ending can tell
// them apart.
TEST_F(ThrowAwayDataDirTest, TwoAreNeverTheSameDirectory) {
    CThrowAwayDataDir first, second;
    ASSERT_TRUE(first.Create());
    ASSERT_TRUE(second.Create());
    EXPECT_NE(first.Path(), second.Path());
}

TEST_F(ThrowAwayDataDirTest, IsRemovedWhenAnExceptionLeavesItsScope) {
    std::string strPath;
    EXPECT_THROW(
        {
            CThrowAwayDataDir dir;
            ASSERT_TRUE(dir.Create());
            ASSERT_TRUE(dir.Enter());
            strPath = dir.Path();
            orvtest::WriteFile(strPath + "/wallet.dat", "half written");
            throw std::runtime_error("a check threw");
        },
        std::runtime_error);
    // An empty path does not exist either, so without this the next check would pass even if the
    // block had stopped before the throw.
    ASSERT_FALSE(strPath.empty());
    EXPECT_FALSE(fs::exists(strPath));
    EXPECT_EQ(fs::current_path().string(), strCwd);
}

TEST_F(ThrowAwayDataDirTest, SymbolicLinksInsideAreRemovedNotFollowed) {
    orvtest::TempDir outside;
    orvtest::WriteFile(outside.file("keep"), "keep me");
    std::string strPath;
    {
        CThrowAwayDataDir dir;
        ASSERT_TRUE(dir.Create());
        ASSERT_TRUE(dir.Enter());
        strPath = dir.Path();
        fs::create_directory_symlink(outside.path(), strPath + "/link-to-dir");
        fs::create_symlink(outside.file("keep"), strPath + "/link-to-file");
    }
    // symlink_status looks at the path itself without following it, so even a dangling link left
    // there would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(strPath)));
    EXPECT_EQ(orvtest::ReadFile(outside.file("keep")), "keep me");
}

// Create alone must be enough for the destructor to clean up, and strDataDir stays untouched
// because only Enter changes it.
TEST_F(ThrowAwayDataDirTest, ACreatedDirectoryNeverEnteredIsRemovedToo) {
    std::string strPath;
    {
        CThrowAwayDataDir dir;
        ASSERT_TRUE(dir.Create());
        strPath = dir.Path();
    }
    EXPECT_FALSE(fs::exists(strPath));
    EXPECT_EQ(strDataDir, strSavedDataDir);
}

}  // namespace
