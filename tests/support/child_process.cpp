/*
 * Runs a child process with its standard output and error on two pipes. Start spawns it and hands
 * the read ends to a thread in ReadAll, which appends to strOut_ and strErr_ under cs_ and wakes
 * WaitForOutput through cv_. A positive pid_ means a child not yet reaped, so Wait must come
 * between two calls of Start.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/wait.h"

extern char** environ;

namespace orvtest {

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Wait(30);
    }
    if (reader_.joinable()) reader_.join();
}

bool ChildProcess::Start(const std::string& strBinary, const std::vector<std::string>& vArgs,
                         const std::string& strStdinFile) {
    if (pid_ > 0) return false;  // one process at a time: Wait for the earlier one first
    int anOut[2], anErr[2];
    // Close-on-exec keeps the pipe descriptors out of spawned programs; the child gets just the
    // dup2 copies, which do not carry the flag.
    if (::pipe2(anOut, O_CLOEXEC) != 0) return false;
    if (::pipe2(anErr, O_CLOEXEC) != 0) {
        ::close(anOut[0]);
        ::close(anOut[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, anOut[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, anErr[1], STDERR_FILENO);
    if (!strStdinFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, strStdinFile.c_str(), O_RDONLY, 0);
    std::vector<std::string> vCopy;
    vCopy.push_back(strBinary);
    vCopy.insert(vCopy.end(), vArgs.begin(), vArgs.end());
    std::vector<char*> vArgv;
    // These pointers lead into vCopy, which must be complete by now, since growing it could move
    // the strings.
    for (std::string& str : vCopy) vArgv.push_back(str.data());
    vArgv.push_back(nullptr);
    const int nSpawn = ::posix_spawn(&pid_, strBinary.c_str(), &actions, nullptr, vArgv.data(), environ);
    // The parent's write ends are closed too: while one stayed open, the reader would never see
    // end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(anOut[1]);
    ::close(anErr[1]);
    if (nSpawn != 0) {
        // A failed spawn may leave pid_ unspecified.
        pid_ = -1;
        ::close(anOut[0]);
        ::close(anErr[0]);
        return false;
    }
    {
        // A restart appends to the output of the earlier run; waits look at the new reader again.
        std::lock_guard<std::mutex> lock(cs_);
        fReaderDone_ = false;
    }
    if (reader_.joinable()) reader_.join();
    reader_ = std::thread([this, fdOut = anOut[0], fdErr = anErr[0]] { ReadAll(fdOut, fdErr); });
    return true;
}

void ChildProcess::ReadAll(int fdOut, int fdErr) {
    pollfd fds[2] = {{fdOut, POLLIN, 0}, {fdErr, POLLIN, 0}};
    int nOpen = 2;
    while (nOpen > 0) {
        // A timeout or an interrupted poll just tries again.
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips an entry with a negative descriptor, so the other pipe is still
                // served.
                fds[i].fd = -1;
                --nOpen;
                continue;
            }
            std::lock_guard<std::mutex> lock(cs_);
            (i == 0 ? strOut_ : strErr_).append(buf, static_cast<size_t>(n));
            cv_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(cs_);
    fReaderDone_ = true;
    cv_.notify_all();
}

// fnReady runs with cs_ held, so it must not call Output or Errors, which take the same mutex.
bool ChildProcess::WaitForOutput(const std::function<bool(const std::string&)>& fnReady,
                                 int nTimeoutSeconds) {
    std::unique_lock<std::mutex> lock(cs_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeoutSeconds);
    while (!fnReady(strOut_)) {
        if (fReaderDone_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout)
            return fnReady(strOut_);
    }
    return true;
}

bool ChildProcess::WaitForText(const std::string& strText, int nTimeoutSeconds) {
    return WaitForOutput([&](const std::string& strOut) { return strOut.find(strText) != std::string::npos; },
                         nTimeoutSeconds);
}

void ChildProcess::Signal(int nSignal) const {
    // The guard matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) ::kill(pid_, nSignal);
}

int ChildProcess::Wait(int nTimeoutSeconds) {
    if (pid_ <= 0) return nExitCode_;
    int nStatus = 0;
    pid_t r = 0;
    const bool fEnded = WaitUntil(
        [&] {
            // With WNOHANG, 0 means still running, the pid means reaped and -1 an error; the last
            // two end the polling.
            r = ::waitpid(pid_, &nStatus, WNOHANG);
            return r != 0;
        },
        std::chrono::seconds(nTimeoutSeconds), std::chrono::milliseconds(20));
    if (fEnded && r < 0) {
        pid_ = -1;
        return nExitCode_;
    }
    if (!fEnded) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &nStatus, 0);
    }
    pid_ = -1;
    // An exit status of 3 gives 3; death by SIGKILL gives -1.
    nExitCode_ = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    // The reader ends at end of file on both pipes, so joining it collects output written just
    // before the exit.
    if (reader_.joinable()) reader_.join();
    return nExitCode_;
}

std::string ChildProcess::Output() const {
    std::lock_guard<std::mutex> lock(cs_);
    return strOut_;
}

std::string ChildProcess::Errors() const {
    std::lock_guard<std::mutex> lock(cs_);
    return strErr_;
}

}  // namespace orvtest
