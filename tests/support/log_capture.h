// Test helpers for code that logs: one temporary data directory per test process, and a capture of
// what the code under test writes through WriteLog, taken from the node's own log sinks (util.h), so it
// does not depend on which debug.log an earlier test in the same process fixed, nor on the console.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <string_view>

#include "runtime/options.h"
#include "runtime/util.h"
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

// Everything logged, by any thread, from construction until the first Text(), which ends the capture.
class LogCapture : private CLogSink {
public:
    LogCapture() { AddLogSink(this); }
    ~LogCapture() override { Text(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& Text() {
        if (!fDone_) {
            RemoveLogSink(this);
            fDone_ = true;
        }
        return strText_;
    }

private:
    // Called under the sinks' mutex, which RemoveLogSink also takes: no call runs once Text() ended it.
    void LogText(std::string_view strText) override { strText_ += strText; }

    bool fDone_ = false;
    std::string strText_;
};

// What fn logs. An exception escaping fn fails the test, reported with the log up to that point.
template <typename Fn>
std::string CaptureLog(Fn&& fn) {
    LogCapture log;
    try {
        fn();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what() << "\nlog:\n" << log.Text();
    }
    return log.Text();
}

}  // namespace orvtest
