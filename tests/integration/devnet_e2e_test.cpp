// The node binary on the development chain, end to end: blocks mined with /generate and by the mining
// threads, coinbase maturity as the wallet sees it, a payment between two wallets, a chain copied without
// its database log directory and rescanned with a backup, and every restart finding the height the last
// run left. Only the binary's command line and output are used; each wallet has its own data directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using orvtest::ProcessResult;
using orvtest::RunNode;
using orvtest::TempDir;

constexpr int kTimeoutSeconds = 280;

// Re-verifying the newest two blocks at each start keeps restarts quick; the chain itself is checked by
// every block the runs add.
std::vector<std::string> NodeArgs(const std::string& strDir, std::vector<std::string> vExtra) {
    std::vector<std::string> args = {"/devnet", "/datadir=" + strDir, "/checkblocks=2"};
    args.insert(args.end(), vExtra.begin(), vExtra.end());
    return args;
}

std::string Describe(const ProcessResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

// The "Height=%d" start-up line; -2 when absent.
int StartHeight(const std::string& strOut) {
    std::smatch m;
    static const std::regex re("(^|\n)Height=(-?[0-9]+)\n");
    return std::regex_search(strOut, m, re) ? std::stoi(m[2]) : -2;
}

// Every "generated block %d %s" line, as (height, hash).
std::vector<std::pair<int, std::string>> GeneratedBlocks(const std::string& strOut) {
    std::vector<std::pair<int, std::string>> v;
    static const std::regex re("generated block ([0-9]+) ([0-9a-f]{64})\n");
    for (std::sregex_iterator it(strOut.begin(), strOut.end(), re), end; it != end; ++it)
        v.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    return v;
}

// The height of the last "new best" line; -2 when none.
int LastNewBestHeight(const std::string& strOut) {
    int nHeight = -2;
    static const std::regex re("AddToBlockIndex: new best=[0-9a-f]{14}  height=([0-9]+)\n");
    for (std::sregex_iterator it(strOut.begin(), strOut.end(), re), end; it != end; ++it)
        nHeight = std::stoi((*it)[1]);
    return nHeight;
}

// An audit amount line's value in hundredths of a coin ("1,234.56 ORV"); -1 when the line is missing.
long long AuditHundredths(const std::string& strOut, const std::string& strLabel) {
    std::smatch m;
    const std::regex re(strLabel + " +([0-9,]+)\\.([0-9]{2}) ORV");
    if (!std::regex_search(strOut, m, re)) return -1;
    std::string strWhole = m[1];
    strWhole.erase(std::remove(strWhole.begin(), strWhole.end(), ','), strWhole.end());
    return std::stoll(strWhole) * 100 + std::stoll(m[2]);
}

long long Spendable(const ProcessResult& r) {
    return AuditHundredths(r.out, "total spendable balance:");
}
long long Immature(const ProcessResult& r) {
    return AuditHundredths(r.out, "immature mining rewards:");
}

class DevnetNode {
public:
    explicit DevnetNode(std::string strDirIn) : strDir(std::move(strDirIn)) {}

    // Runs a one-shot command; the start-up height must be the one the previous run left.
    ProcessResult Run(std::vector<std::string> vArgs) {
        ProcessResult r = RunNode(NodeArgs(strDir, std::move(vArgs)), kTimeoutSeconds);
        if (nHeight == -2) {
            nHeight = StartHeight(r.out);
        } else {
            EXPECT_EQ(StartHeight(r.out), nHeight) << Describe(r);
        }
        return r;
    }

    // /generate=n: every block reported in order on top of the last height.
    void Generate(int n) {
        const ProcessResult r = Run({"/generate=" + std::to_string(n)});
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        const int nStart = StartHeight(r.out);
        const std::vector<std::pair<int, std::string>> vBlocks = GeneratedBlocks(r.out);
        ASSERT_EQ(vBlocks.size(), static_cast<size_t>(n)) << Describe(r);
        for (int i = 0; i < n; ++i) EXPECT_EQ(vBlocks[i].first, nStart + 1 + i);
        nHeight = nStart + n;
    }

    ProcessResult Audit() {
        ProcessResult r = Run({"/recoveryaudit"});
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 2) << Describe(r);
        EXPECT_NE(Spendable(r), -1) << Describe(r);
        return r;
    }

    std::string strDir;
    int nHeight = -2;  // unknown until the first run reports it
};

// The devnet files of a data directory live in its devnet subdirectory.
std::string DevnetFiles(const std::string& strDir) {
    return strDir + "/devnet";
}

TEST(DevnetEndToEnd, MaturityPaymentAndRecoveryFromABackupOnACopiedChain) {
    TempDir dirA, dirB, dirC;
    DevnetNode nodeA(dirA.path());

    // Mature only at 120 confirmations: the first coinbase has 101 after /generate=101.
    nodeA.Generate(101);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ProcessResult r = nodeA.Audit();
    EXPECT_EQ(Spendable(r), 0) << Describe(r);
    EXPECT_EQ(Immature(r), 101 * 5000LL) << Describe(r);

    nodeA.Generate(18);  // 119 confirmations
    r = nodeA.Audit();
    EXPECT_EQ(Spendable(r), 0) << Describe(r);
    nodeA.Generate(1);  // 120
    r = nodeA.Audit();
    EXPECT_EQ(Spendable(r), 5000) << Describe(r);
    nodeA.Generate(1);  // two coinbases mature
    r = nodeA.Audit();
    EXPECT_EQ(Spendable(r), 10000) << Describe(r);
    EXPECT_EQ(Immature(r), 119 * 5000LL) << Describe(r);

    // Wallet B: an address and a backup taken after it, on a chain of its own.
    DevnetNode nodeB(dirB.path());
    r = nodeB.Run({"/newaddress"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("(^|\n)(B[1-9A-HJ-NP-Za-km-z]{33})\n")))
        << Describe(r);
    const std::string strAddressB = m[2];
    const std::string strBackupB = dirB.file("wallet-backup.dat");
    r = nodeB.Run({"/backupwallet=" + strBackupB});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    ASSERT_TRUE(fs::exists(strBackupB));

    // A pays B; the next block confirms the payment, and A's balance drops by it and its fee.
    r = nodeA.Run({"/sendto=" + strAddressB + ",12.50"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("Sent 12.50 to " + strAddressB + "\n"), std::string::npos) << Describe(r);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  transaction [0-9a-f]{64}\n"))) << Describe(r);
    EXPECT_NE(r.out.find("  it needs to be relayed and mined before the other side sees it.\n"),
              std::string::npos);
    nodeA.Generate(1);
    r = nodeA.Audit();
    // Three coinbases are mature now; one of them paid 12.50 and the fee, the rest came back as change.
    const long long nFee = 15000 - 1250 - Spendable(r);
    EXPECT_GE(nFee, 0) << Describe(r);
    EXPECT_LT(nFee, 100) << Describe(r);  // a one-input payment pays at most a cent-scale fee

    // C: A's chain without its database log directory, B's backup as its wallet.
    fs::create_directories(DevnetFiles(dirC.path()));
    for (const fs::directory_entry& entry : fs::directory_iterator(DevnetFiles(dirA.path()))) {
        const std::string strName = entry.path().filename();
        // The database environment (its log directory and region files) stays behind, as does the wallet.
        if (strName == "database" || strName.rfind("__db", 0) == 0 || strName == "wallet.dat" ||
            strName == "debug.log" || strName == "db.log")
            continue;
        fs::copy(entry.path(), DevnetFiles(dirC.path()) + "/" + strName, fs::copy_options::recursive);
    }
    fs::copy_file(strBackupB, DevnetFiles(dirC.path()) + "/wallet.dat");
    DevnetNode nodeC(dirC.path());
    nodeC.nHeight = nodeA.nHeight;  // the copied chain starts where A left it
    r = nodeC.Run({"/rescan"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("Rescan done: [1-9][0-9]* transaction\\(s\\) added or updated\\.\n")))
        << Describe(r);
    r = nodeC.Audit();
    EXPECT_EQ(Spendable(r), 1250) << Describe(r);
    EXPECT_EQ(Immature(r), 0) << Describe(r);

    // Every store reopens at the height it was left at.
    EXPECT_EQ(nodeA.Run({"/recoveryaudit"}).exitCode, 2);
    nodeB.Run({"/recoveryaudit"});
    nodeC.Run({"/recoveryaudit"});
}

// Mines with the node's own threads until SIGTERM; a second start continues from the same tip.
TEST(DevnetEndToEnd, MiningThreadsStopCleanlyOnSigtermAndTheNextStartContinues) {
    TempDir dir;
    int nHeight = 0;
    for (int nRun = 0; nRun < 2; ++nRun) {
        SCOPED_TRACE("run " + std::to_string(nRun + 1));
        const int nTarget = nHeight + 2;
        const std::string strStop = "  height=" + std::to_string(nTarget) + "\n";
        const ProcessResult r = orvtest::RunNodeSignalledWhen(
            NodeArgs(dir.path(), {"/gen", "/solomine", "/genproclimit=1"}),
            [&](const std::string& strOut) { return strOut.find(strStop) != std::string::npos; }, SIGTERM,
            kTimeoutSeconds);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        EXPECT_EQ(StartHeight(r.out), nHeight) << Describe(r);
        EXPECT_NE(r.out.find("Mining with 1 thread(s) of "), std::string::npos) << Describe(r);
        EXPECT_NE(r.out.find("Running headless. Ctrl-C to stop.\n"), std::string::npos);
        const size_t nStop = r.out.find("StopNode()\n");
        ASSERT_NE(nStop, std::string::npos) << Describe(r);
        // The miner had finished before the databases were closed.
        const size_t nReturned = r.out.find("QuorinMiner thread 1 returned true\n");
        const size_t nFlush = r.out.rfind("DBFlush(true)");
        EXPECT_NE(nReturned, std::string::npos) << Describe(r);
        if (nFlush != std::string::npos) {
            EXPECT_LT(nReturned, nFlush) << Describe(r);
        }
        // A block found after the signal may still have been stored; the next start must find it.
        nHeight = LastNewBestHeight(r.out);
        EXPECT_GE(nHeight, nTarget) << Describe(r);
    }
    const ProcessResult r = RunNode(NodeArgs(dir.path(), {"/recoveryaudit"}), kTimeoutSeconds);
    EXPECT_EQ(StartHeight(r.out), nHeight) << Describe(r);
    // Every block paid this wallet: immature rewards of 50 per block.
    EXPECT_EQ(Immature(r), nHeight * 5000LL) << Describe(r);
}

}  // namespace
