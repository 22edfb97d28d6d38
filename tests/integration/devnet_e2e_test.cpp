// The node binary on the development chain, end to end: blocks mined with /generate and by the mining
// threads, coinbase maturity as the wallet sees it, a payment between two wallets, a chain copied without
// its database log directory and rescanned with a backup, and every restart finding the height the last
// run left. Only the binary's command line and output are used; each wallet has its own data directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

// The output's lines, without their line feeds.
std::vector<std::string> Lines(const std::string& strOut) {
    std::vector<std::string> v;
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = strOut.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1)
        v.push_back(strOut.substr(nStart, nEnd - nStart));
    return v;
}

bool IsDigits(const std::string& str) {
    return !str.empty() && std::all_of(str.begin(), str.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLowerHex(const std::string& str, size_t nLength) {
    return str.size() == nLength && std::all_of(str.begin(), str.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The number after strPrefix on a line that is exactly strPrefix and digits; -2 when there is none.
int NumberAfter(const std::string& strLine, const std::string& strPrefix) {
    if (strLine.rfind(strPrefix, 0) != 0) return -2;
    const std::string strRest = strLine.substr(strPrefix.size());
    const bool fNegative = !strRest.empty() && strRest[0] == '-';
    if (!IsDigits(fNegative ? strRest.substr(1) : strRest)) return -2;
    return std::stoi(strRest);
}

// The "Height=%d" start-up line; -2 when absent.
int StartHeight(const std::string& strOut) {
    for (const std::string& strLine : Lines(strOut)) {
        const int n = NumberAfter(strLine, "Height=");
        if (n != -2) return n;
    }
    return -2;
}

// Every "generated block %d %s" line (height, full hash), as (height, hash).
std::vector<std::pair<int, std::string>> GeneratedBlocks(const std::string& strOut) {
    std::vector<std::pair<int, std::string>> v;
    const std::string strPrefix = "generated block ";
    for (const std::string& strLine : Lines(strOut)) {
        if (strLine.rfind(strPrefix, 0) != 0) continue;
        const size_t nSpace = strLine.find(' ', strPrefix.size());
        if (nSpace == std::string::npos) continue;
        const std::string strHeight = strLine.substr(strPrefix.size(), nSpace - strPrefix.size());
        const std::string strHash = strLine.substr(nSpace + 1);
        if (IsDigits(strHeight) && IsLowerHex(strHash, 64)) v.emplace_back(std::stoi(strHeight), strHash);
    }
    return v;
}

// The height of the last "new best" line; -2 when none.
int LastNewBestHeight(const std::string& strOut) {
    int nHeight = -2;
    for (const std::string& strLine : Lines(strOut)) {
        if (strLine.rfind("AddToBlockIndex: new best=", 0) != 0) continue;
        const size_t nAt = strLine.find("  height=");
        if (nAt == std::string::npos) continue;
        const int n = NumberAfter(strLine.substr(nAt), "  height=");
        if (n != -2) nHeight = n;
    }
    return nHeight;
}

// An audit amount line's value in hundredths of a coin ("1,234.56 ORV"); -1 when the line is missing.
long long AuditHundredths(const std::string& strOut, const std::string& strLabel) {
    for (const std::string& strLine : Lines(strOut)) {
        const size_t nAt = strLine.find(strLabel);
        if (nAt == std::string::npos) continue;
        size_t nPos = strLine.find_first_not_of(' ', nAt + strLabel.size());
        std::string strDigits;
        for (; nPos < strLine.size() && (IsDigits(strLine.substr(nPos, 1)) || strLine[nPos] == ','); ++nPos)
            if (strLine[nPos] != ',') strDigits += strLine[nPos];
        if (!IsDigits(strDigits) || nPos + 7 > strLine.size() || strLine[nPos] != '.') return -1;
        const std::string strCents = strLine.substr(nPos + 1, 2);
        if (!IsDigits(strCents) || strLine.compare(nPos + 3, 4, " ORV") != 0) return -1;
        return std::stoll(strDigits) * 100 + std::stoll(strCents);
    }
    return -1;
}

// The first line that is a whole address: 34 Base58 characters beginning with "B"; empty when none.
std::string AddressLine(const std::string& strOut) {
    static const std::string strBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    for (const std::string& strLine : Lines(strOut)) {
        if (strLine.size() == 34 && strLine[0] == 'B' &&
            strLine.find_first_not_of(strBase58) == std::string::npos)
            return strLine;
    }
    return "";
}

bool HasLine(const std::string& strOut, const std::function<bool(const std::string&)>& fnMatch) {
    const std::vector<std::string> vLines = Lines(strOut);
    return std::any_of(vLines.begin(), vLines.end(), fnMatch);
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
    const std::string strAddressB = AddressLine(r.out);
    ASSERT_FALSE(strAddressB.empty()) << Describe(r);
    const std::string strBackupB = dirB.file("wallet-backup.dat");
    r = nodeB.Run({"/backupwallet=" + strBackupB});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    ASSERT_TRUE(fs::exists(strBackupB));

    // A pays B; the next block confirms the payment, and A's balance drops by it and its fee.
    r = nodeA.Run({"/sendto=" + strAddressB + ",12.50"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("Sent 12.50 to " + strAddressB + "\n"), std::string::npos) << Describe(r);
    EXPECT_TRUE(HasLine(r.out, [](const std::string& strLine) {
        return strLine.rfind("  transaction ", 0) == 0 && IsLowerHex(strLine.substr(14), 64);
    })) << Describe(r);
    EXPECT_NE(r.out.find("  it needs to be relayed and mined before the other side sees it.\n"),
              std::string::npos);
    nodeA.Generate(1);
    r = nodeA.Audit();
    // Three coinbases are mature now; one of them paid 12.50 and the fee, the rest came back as change.
    const long long nFee = 15000 - 1250 - Spendable(r);
    EXPECT_GE(nFee, 0) << Describe(r);
    EXPECT_LT(nFee, 100) << Describe(r);  // a one-input payment pays at most a cent-scale fee

    // C: A's chain without its database log directory, B's backup as its wallet.
    // The database environment (its log directory and region files) stays behind, as does the wallet.
    orvtest::CopyChainFiles(DevnetFiles(dirA.path()), DevnetFiles(dirC.path()));
    fs::copy_file(strBackupB, DevnetFiles(dirC.path()) + "/wallet.dat");
    DevnetNode nodeC(dirC.path());
    nodeC.nHeight = nodeA.nHeight;  // the copied chain starts where A left it
    r = nodeC.Run({"/rescan"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    const std::string strDone = "Rescan done: ";
    EXPECT_TRUE(HasLine(r.out, [&](const std::string& strLine) {
        if (strLine.rfind(strDone, 0) != 0) return false;
        const size_t nSpace = strLine.find(' ', strDone.size());
        if (nSpace == std::string::npos) return false;
        const std::string strCount = strLine.substr(strDone.size(), nSpace - strDone.size());
        return IsDigits(strCount) && std::stoi(strCount) >= 1 &&
               strLine.substr(nSpace) == " transaction(s) added or updated.";
    })) << Describe(r);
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
