/*
 * Finds the check group with the given name, runs it in a temporary directory and makes the number
 * of failures the exit code. RunSelfTest owns the report and passes it to RunGroupInThrowAwayDir,
 * which creates the directory, enters it and only then calls the group. A failed setup step or an
 * exception becomes a failed check in the same report. The directory object is destroyed when that
 * function returns, so the working directory and strDataDir are already put back when the summary
 * is printed.
 */
#include "selftest/selftest.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "runtime/options.h"
#include "selftest/groups.h"
#include "storage/db.h"

namespace {

struct CSelfTestGroup {
    const char* pszName;
    void (*run)(CCheckReport& report);
};

// In the order the list of known names gives them.
constexpr CSelfTestGroup SELF_TEST_GROUPS[] = {
    {"wallet-keypool", RunWalletKeyPoolChecks},
    {"wallet-hd", RunWalletHdChecks},
    {"net-message", RunNetMessageChecks},
    {"consensus-limits", RunConsensusLimitChecks},
};

// An exception's text on one report line: the trailing line ends some messages carry are dropped.
std::string OneLine(std::string str) {
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r')) str.pop_back();
    return str;
}

// The group's checks inside its throw-away directory; every way out of them ends on the report.
void RunGroupInThrowAwayDir(const CSelfTestGroup& group, CCheckReport& report) {
    CThrowAwayDataDir dir;
    if (!dir.Create()) {
        report.Fail("could not create a temporary data directory");
        return;
    }
    if (!dir.Enter()) {
        report.Fail("could not move into the temporary data directory");
        return;
    }
    std::printf("  temp datadir: %s\n", dir.Path().c_str());
    std::fflush(stdout);
    try {
        group.run(report);
    } catch (const std::exception& e) {
        report.Fail("exception: " + OneLine(e.what()));
    } catch (...) {
        report.Fail("unknown exception");
    }
}

}  // namespace

bool CCheckReport::Check(const std::string& strText, bool fPassed) {
    std::printf("  %s %s\n", fPassed ? "ok  " : "FAIL", strText.c_str());
    std::fflush(stdout);
    if (!fPassed) ++nFailures;
    return fPassed;
}

std::string CCheckReport::SummaryLine() const {
    return std::string(nFailures == 0 ? "ALL TESTS PASSED" : "TESTS FAILED") + " (" +
           std::to_string(nFailures) + " failure" + (nFailures == 1 ? "" : "s") + ")";
}

bool CThrowAwayDataDir::Create() {
    std::string strTemplate =
        "/tmp/orvalith-selftest-" + std::to_string(static_cast<long>(getpid())) + "-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer. strPath is set
    // only on success; after a failure it stays empty and Remove does nothing.
    if (mkdtemp(strTemplate.data()) == nullptr) return false;
    strPath = strTemplate;
    return true;
}

bool CThrowAwayDataDir::Enter() {
    std::vector<char> vchCwd(4096);
    // Must be read before chdir. If getcwd fails, for example on a path longer than the buffer,
    // strPreviousCwd stays empty and the destructor goes to "/" instead.
    if (getcwd(vchCwd.data(), vchCwd.size()) != nullptr) strPreviousCwd = vchCwd.data();
    if (strPath.empty() || chdir(strPath.c_str()) != 0) {
        Remove();
        return false;
    }
    // Reached only after chdir succeeded, so a failed Enter leaves strDataDir untouched, and
    // fEntered still false makes the destructor skip the flush and the restoring.
    strPreviousDataDir = strDataDir;
    strDataDir = strPath;
    fEntered = true;
    return true;
}

CThrowAwayDataDir::~CThrowAwayDataDir() {
    if (fEntered) {
        // The environment lives in the directory: closed before the directory goes.
        DBFlush(true);
        // Back where the run started; when that cannot be had, "/" at least leaves the directory free.
        const bool fBack = !strPreviousCwd.empty() && chdir(strPreviousCwd.c_str()) == 0;
        if (!fBack && chdir("/") != 0)
            std::fprintf(stderr, "could not leave %s: %s\n", strPath.c_str(), std::strerror(errno));
        strDataDir = strPreviousDataDir;
    }
    Remove();
}

void CThrowAwayDataDir::Remove() {
    if (strPath.empty()) return;
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, which matters because the
    // destructor calls this. The path is cleared even then, so a second call does nothing.
    std::filesystem::remove_all(strPath, ec);
    if (ec) std::fprintf(stderr, "could not remove %s: %s\n", strPath.c_str(), ec.message().c_str());
    strPath.clear();
}

int RunSelfTest(const std::string& strName) {
    const CSelfTestGroup* pGroup = nullptr;
    for (const CSelfTestGroup& group : SELF_TEST_GROUPS)
        if (strName == group.pszName) pGroup = &group;
    if (pGroup == nullptr) {
        std::printf("Unknown self-test '%s'\n", strName.c_str());
        std::printf("Known self-tests: wallet-keypool, wallet-hd, net-message, consensus-limits\n");
        return 1;
    }

    std::printf("%s self-test\n", pGroup->pszName);
    std::fflush(stdout);
    CCheckReport report;
    RunGroupInThrowAwayDir(*pGroup, report);
    std::printf("%s\n", report.SummaryLine().c_str());
    std::fflush(stdout);
    return report.Failures();
}
