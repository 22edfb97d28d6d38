// A capture of what the process prints on its console (standard output or standard error) while the
// object lives, for code that prints rather than logs (option warnings, command failures) and for the
// console echo of the log itself. The descriptor is pointed at a temporary file and put back by Text();
// output of every thread in between lands in the capture. Not for log lines: LogCapture sees those.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace orvtest {

class ConsoleCapture {
public:
    // nFd is STDOUT_FILENO or STDERR_FILENO.
    explicit ConsoleCapture(int nFd) : nFd_(nFd), strFile_(dir_.file("console")) {
        Flush();
        FILE* file = std::fopen(strFile_.c_str(), "w");
        EXPECT_NE(file, nullptr) << strFile_;
        if (file == nullptr) return;
        nSaved_ = ::dup(nFd_);
        EXPECT_NE(nSaved_, -1);
        if (nSaved_ != -1) {
            EXPECT_NE(::dup2(::fileno(file), nFd_), -1);
        }
        std::fclose(file);
    }
    ~ConsoleCapture() { Text(); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Ends the capture at the first call and returns what was printed.
    const std::string& Text() {
        if (nSaved_ != -1) {
            Flush();
            ::dup2(nSaved_, nFd_);
            ::close(nSaved_);
            nSaved_ = -1;
            strText_ = ReadFile(strFile_);
        }
        return strText_;
    }

private:
    void Flush() const { std::fflush(nFd_ == STDERR_FILENO ? stderr : stdout); }

    TempDir dir_;
    int nFd_;
    std::string strFile_;
    int nSaved_ = -1;
    std::string strText_;
};

}  // namespace orvtest
