// A program of this project running in the background of a test: its standard output and error are
// collected by a reader thread, a test waits for a line it expects (with a deadline), signals the
// process and collects its exit code. The destructor kills and reaps a process still running, so a
// failing test never leaves one behind.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts strBinary with the arguments (no shell), its standard input read from strStdinFile (or
    // inherited when that is empty). False when the process could not be started, or while an earlier
    // one has not been waited for. A second run's output is appended to the first's.
    bool Start(const std::string& strBinary, const std::vector<std::string>& vArgs,
               const std::string& strStdinFile = "");

    // Waits until fnReady(standard output so far) holds, the process ends or nTimeoutSeconds pass;
    // true only in the first case.
    bool WaitForOutput(const std::function<bool(const std::string&)>& fnReady, int nTimeoutSeconds);
    bool WaitForText(const std::string& strText, int nTimeoutSeconds);

    void Signal(int nSignal) const;
    // Waits for the process to end (killing it after nTimeoutSeconds); its exit code, or -1 when it was
    // ended by a signal.
    int Wait(int nTimeoutSeconds);

    std::string Output() const;
    std::string Errors() const;
    bool Running() const { return pid_ > 0; }
    // The process id while it runs (not yet waited for); -1 otherwise.
    pid_t Pid() const { return pid_; }

private:
    void ReadAll(int fdOut, int fdErr);

    pid_t pid_ = -1;
    int nExitCode_ = -1;
    std::thread reader_;
    mutable std::mutex cs_;
    std::condition_variable cv_;
    std::string strOut_, strErr_;
    bool fReaderDone_ = false;
};

}  // namespace orvtest
