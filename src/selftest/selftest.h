// The built-in self-checks (/selftest=NAME): four named groups of checks that run the node's own code and
// report one line per check on standard output, each group in a throw-away data directory so that no
// real wallet or data directory is ever touched. No globals of its own; it sets strDataDir and the
// working directory for the run and puts both back. Main thread only, at start-up before any store is
// opened or any other thread of the node exists (the wallet checks start their own threads and join them).
#pragma once

#include <string>

// Runs the named group ("wallet-keypool", "wallet-hd", "net-message", "consensus-limits", compared
// exactly) and returns the process exit code: the number of failed checks, 0 when all pass. A group that
// throws counts one failure. Any other name lists the four and returns 1. Never throws.
int RunSelfTest(const std::string& strName);

// One group's report: a line per check, "  ok   <text>" or "  FAIL <text>", and the failures counted.
class CCheckReport {
public:
    // Prints the check's line; returns fPassed.
    bool Check(const std::string& strText, bool fPassed);
    // A failure that is not one of the group's checks (the temporary directory, an exception).
    void Fail(const std::string& strText) { Check(strText, false); }
    int Failures() const { return nFailures; }
    // "ALL TESTS PASSED (0 failures)", "TESTS FAILED (1 failure)", "TESTS FAILED (2 failures)".
    std::string SummaryLine() const;

private:
    int nFailures = 0;
};

// A fresh directory "/tmp/orvalith-selftest-<pid>-XXXXXX" (unique per run), made the working directory
// and the data directory (strDataDir) by Enter. When the object ends, whatever happened in between: the
// database environment is flushed and closed, the working directory and strDataDir in use before are
// restored, and the directory is removed with everything in it (symbolic links are removed, never
// followed).
class CThrowAwayDataDir {
public:
    CThrowAwayDataDir() = default;
    ~CThrowAwayDataDir();
    CThrowAwayDataDir(const CThrowAwayDataDir&) = delete;
    CThrowAwayDataDir& operator=(const CThrowAwayDataDir&) = delete;

    // Creates the directory. False when it cannot be created.
    bool Create();
    // Moves into it and makes it the data directory. False, with the directory removed, when the move
    // fails.
    bool Enter();
    const std::string& Path() const { return strPath; }

private:
    void Remove();

    std::string strPath;         // empty until created, and again once removed
    std::string strPreviousCwd;  // empty when it could not be read
    std::string strPreviousDataDir;
    bool fEntered = false;
};
