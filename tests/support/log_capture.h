// Test helpers for code that logs: one temporary data directory per test process, and a capture of
// what the code under test writes through WriteLog.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/options.h"
#include "support/test_support.h"

namespace orvtest {

// Every test process logs into one temporary data directory, never into ~/.orvalith.
inline void UseTestDataDir() {
    static TempDir dir;
    if (strDataDir.empty()) strDataDir = dir.path();
}

// Registered with ::testing::AddGlobalTestEnvironment by suites whose tests log before they set a directory.
class TestDataDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override { UseTestDataDir(); }
};

// What the code under test logs. WriteLog echoes every line to standard output, so this does not depend
// on which debug.log an earlier test in the same process fixed. Text() ends the capture.
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture() { Text(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    const std::string& Text() {
        if (!fDone_) {
            strText_ = testing::internal::GetCapturedStdout();
            fDone_ = true;
        }
        return strText_;
    }

private:
    bool fDone_ = false;
    std::string strText_;
};

}  // namespace orvtest
