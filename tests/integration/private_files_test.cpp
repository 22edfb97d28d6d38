// Black-box runs of orvalith-node about the files it keeps: a data directory that does not exist is
// made for the owner alone (or, when its parent is missing, named in a plain error before anything
// starts), every file and directory the node creates is the owner's alone whatever the umask it was
// started with, and a key file other users can read is named at start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr int kTimeoutSeconds = 120;

bool Contains(const std::string& str, const std::string& strPart) {
    return str.find(strPart) != std::string::npos;
}

int ModeOf(const std::string& strPath) {
    struct stat st {};
    return ::stat(strPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

void DumpOnFailure(const orvtest::ProcessResult& r) {
    if (testing::Test::HasFailure())
        std::fprintf(stderr, "--- exit %d\n--- stdout:\n%s\n--- stderr:\n%s\n", r.exitCode, r.out.c_str(),
                     r.err.c_str());
}

// The umask the node is started with (children inherit it); the test's own comes back afterwards.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : maskBefore_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(maskBefore_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t maskBefore_;
};

orvtest::ProcessResult RunDevnet(const orvtest::TempDir& home, const std::string& strDataDir,
                                 const std::vector<std::string>& args) {
    std::vector<std::string> vArgs = {"/devnet", "/datadir=" + strDataDir};
    vArgs.insert(vArgs.end(), args.begin(), args.end());
    return orvtest::RunNode(vArgs, kTimeoutSeconds, {"HOME=" + home.path()});
}

TEST(PrivateFiles, ANewDataDirectoryAndEveryFileInItAreTheOwnersWhateverTheUmask) {
    orvtest::TempDir base;
    const std::string strData = base.file("fresh");
    orvtest::ProcessResult r;
    {
        const ScopedUmask open(0);
        r = RunDevnet(base, strData, {"/newaddress"});
    }
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(ModeOf(strData), 0700);

    std::vector<std::string> vSeen;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(strData)) {
        const std::string strName = entry.path().lexically_relative(strData).string();
        vSeen.push_back(strName);
        EXPECT_EQ(ModeOf(entry.path()), entry.is_directory() ? 0700 : 0600) << strName;
    }
    for (const char* pszName : {"devnet", "devnet/debug.log", "devnet/db.log", "devnet/wallet.dat",
                                "devnet/blkindex.dat", "devnet/blk0001.dat", "devnet/database"})
        EXPECT_NE(std::find(vSeen.begin(), vSeen.end(), pszName), vSeen.end()) << pszName;
    DumpOnFailure(r);
}

// Only the last component is ever made: a missing parent is named, and nothing else happens.
TEST(PrivateFiles, ADataDirectoryThatCannotBeMadeIsNamedAndTheNodeExitsOne) {
    orvtest::TempDir base;
    ASSERT_TRUE(orvtest::WriteFile(base.file("plain-file"), "x"));
    struct Case {
        std::string strDataDir;
        std::string strError;
    };
    const Case cases[] = {
        {base.file("missing/child"), "Error: cannot create the data directory " + base.file("missing/child") +
                                         ": its parent directory " + base.file("missing") +
                                         " does not exist\n"},
        {base.file("plain-file"),
         "Error: the data directory " + base.file("plain-file") + " is not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strDataDir);
        const orvtest::ProcessResult r = orvtest::RunNode({"/datadir=" + c.strDataDir, "/newaddress"},
                                                          kTimeoutSeconds, {"HOME=" + base.path()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.strError);
        EXPECT_EQ(r.out, "");
        DumpOnFailure(r);
    }
    EXPECT_EQ(ModeOf(base.file("missing")), -1);
    EXPECT_EQ(orvtest::ReadFile(base.file("plain-file")), "x");
}

// A key file copied in with its old mode, or loosened by hand, is named at start; one only its owner can
// read is not.
TEST(PrivateFiles, AKeyFileOthersCanReadIsNamedAtStart) {
    orvtest::TempDir base;
    const std::string strDevnet = base.file("devnet");
    ASSERT_EQ(::mkdir(strDevnet.c_str(), 0700), 0);
    const std::string strKeyText = std::string(64, 'a') + "\n";
    const std::string strOpenKey = strDevnet + "/nostr.key";
    const std::string strClosedKey = strDevnet + "/orv_enc.key";
    ASSERT_TRUE(orvtest::WriteFile(strOpenKey, strKeyText));
    ASSERT_TRUE(orvtest::WriteFile(strClosedKey, strKeyText));
    ASSERT_EQ(::chmod(strOpenKey.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(strClosedKey.c_str(), 0600), 0);

    const orvtest::ProcessResult r = RunDevnet(base, base.path(), {"/newaddress"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Contains(r.out, "WARNING: " + strOpenKey +
                                    " can be read by other users of this computer (mode "
                                    "644)"))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "WARNING: " + strClosedKey));
    EXPECT_FALSE(Contains(r.out, "wallet.dat can be read")) << "a wallet.dat the node made is its owner's";
    EXPECT_TRUE(Contains(orvtest::ReadFile(strDevnet + "/debug.log"), "WARNING: " + strOpenKey));
    EXPECT_EQ(ModeOf(strOpenKey), 0644) << "reported, not changed";
    DumpOnFailure(r);
}

}  // namespace
