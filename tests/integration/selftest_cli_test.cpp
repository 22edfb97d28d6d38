// Black-box runs of the built-in self-checks: every group passes on a machine without a data directory and
// from a working directory it may not write to, two runs at once do not meet, an unknown name lists the
// known ones, and the throw-away data directory is gone afterwards, also when the group fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace {

constexpr int kTimeoutSeconds = 240;

struct Group {
    const char* pszName;
    int nChecks;
};
constexpr Group kGroups[] = {
    {"wallet-keypool", 6},
    {"wallet-hd", 24},
    {"net-message", 9},
    {"consensus-limits", 5},
};

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool IsEmptyDirectory(const std::string& path) {
    return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

size_t CountOf(const std::string& str, const std::string& part) {
    size_t n = 0;
    for (size_t pos = str.find(part); pos != std::string::npos; pos = str.find(part, pos + 1)) ++n;
    return n;
}

// The throw-away directory the run announced ("  temp datadir: PATH"), or "" when it announced none.
std::string AnnouncedTempDir(const std::string& out) {
    const std::string prefix = "\n  temp datadir: ";
    const size_t pos = out.find(prefix);
    if (pos == std::string::npos) return "";
    const size_t start = pos + prefix.size();
    return out.substr(start, out.find('\n', start) - start);
}

std::string LastLine(const std::string& out) {
    if (out.empty() || out.back() != '\n') return "";
    const size_t start = out.rfind('\n', out.size() - 2);
    return out.substr(start == std::string::npos ? 0 : start + 1);
}

// What every passing run shows: the title first, one "ok" line per check, the summary last, and its
// directory under /tmp named for the run, gone again.
void ExpectPassed(const Group& group, const orvtest::ProcessResult& r) {
    SCOPED_TRACE(group.pszName);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(std::string(group.pszName) + " self-test\n", 0), 0u) << r.out;
    EXPECT_EQ(CountOf(r.out, "\n  ok   "), static_cast<size_t>(group.nChecks)) << r.out;
    EXPECT_EQ(CountOf(r.out, "FAIL"), 0u) << r.out;
    EXPECT_EQ(LastLine(r.out), "ALL TESTS PASSED (0 failures)\n") << r.out;
    const std::string dir = AnnouncedTempDir(r.out);
    EXPECT_EQ(dir.rfind("/tmp/orvalith-selftest-", 0), 0u) << r.out;
    EXPECT_FALSE(dir.empty() || Exists(dir)) << dir << " was left behind";
}

// Each group at once, as a machine without HOME runs it: the working directory would then be the data
// directory, and it must stay empty.
TEST(SelfTestCli, EveryGroupPassesWithoutTouchingAnyDataDirectory) {
    std::vector<std::unique_ptr<orvtest::TempDir>> vCwd;
    std::vector<std::future<orvtest::ProcessResult>> vRuns;
    for (const Group& group : kGroups) {
        vCwd.push_back(std::make_unique<orvtest::TempDir>());
        vRuns.push_back(std::async(std::launch::async, [&group, cwd = vCwd.back()->path()] {
            return orvtest::RunNode({std::string("/selftest=") + group.pszName}, kTimeoutSeconds, {"HOME"},
                                    cwd);
        }));
    }
    for (size_t i = 0; i < vRuns.size(); ++i) {
        ExpectPassed(kGroups[i], vRuns[i].get());
        EXPECT_TRUE(IsEmptyDirectory(vCwd[i]->path()))
            << kGroups[i].pszName << " wrote into its working directory";
    }
}

// Two runs of one group at the same moment, from a directory nobody may write to and with a HOME that has
// no data directory yet: each has a directory of its own and both pass.
TEST(SelfTestCli, TwoRunsAtOnceBothPass) {
    orvtest::TempDir home;
    const Group& group = kGroups[1];
    auto run = [&] {
        return orvtest::RunNode({std::string("-selftest=") + group.pszName}, kTimeoutSeconds,
                                {"HOME=" + home.path()}, "/");
    };
    std::future<orvtest::ProcessResult> first = std::async(std::launch::async, run);
    std::future<orvtest::ProcessResult> second = std::async(std::launch::async, run);
    const orvtest::ProcessResult r1 = first.get(), r2 = second.get();
    ExpectPassed(group, r1);
    ExpectPassed(group, r2);
    EXPECT_NE(AnnouncedTempDir(r1.out), AnnouncedTempDir(r2.out));
    EXPECT_TRUE(IsEmptyDirectory(home.path())) << "the data directory was touched";
}

TEST(SelfTestCli, ANameThatIsNoGroupListsTheKnownOnes) {
    orvtest::TempDir home;
    const orvtest::ProcessResult r =
        orvtest::RunNode({"/selftest=wallet"}, kTimeoutSeconds, {"HOME=" + home.path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out,
              "Unknown self-test 'wallet'\n"
              "Known self-tests: wallet-keypool, wallet-hd, net-message, consensus-limits\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(IsEmptyDirectory(home.path()));
}

// A run that cannot write a single byte to any file (file-size limit 0, its signal ignored) cannot load a
// wallet: the group fails, says so on its lines and in the summary, and still leaves nothing behind.
TEST(SelfTestCli, AFailingGroupStillRemovesItsDirectory) {
    orvtest::ChildProcess process;
    ASSERT_TRUE(process.Start(
        "/bin/sh", {"-c", "ulimit -f 0 && trap '' XFSZ && cd / && exec \"$0\" /selftest=wallet-keypool",
                    ORV_NODE_BINARY}));
    const int nExit = process.Wait(kTimeoutSeconds);
    const std::string out = process.Output();
    EXPECT_EQ(nExit, 1) << out << process.Errors();
    EXPECT_EQ(out.rfind("wallet-keypool self-test\n", 0), 0u) << out;
    EXPECT_EQ(CountOf(out, "\n  FAIL exception: "), 1u) << out;
    EXPECT_EQ(CountOf(out, "\n  ok   "), 0u) << out;
    EXPECT_EQ(LastLine(out), "TESTS FAILED (1 failure)\n") << out;
    const std::string dir = AnnouncedTempDir(out);
    ASSERT_FALSE(dir.empty()) << out;
    EXPECT_FALSE(Exists(dir)) << dir << " was left behind";
}

}  // namespace
