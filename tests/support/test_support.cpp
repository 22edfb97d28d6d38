/*
 * Runs the node binary as a child process, collecting its two output streams and exit code, and
 * offers the file helpers that go with such runs. RunNode and RunNodeSignalledWhen both go through
 * RunNodeProcess, which forks, prepares the child's environment and directory, then reads both
 * pipes in one poll loop until they end or time is up. The standard output gathered so far is also
 * what the ready callback sees, and its first true answer triggers the signal.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>


#ifndef ORV_NODE_BINARY
#define ORV_NODE_BINARY "orvalith-node"
#endif
#ifndef ORV_SHARED_DATA_DIR
#define ORV_SHARED_DATA_DIR "tests/data"
#endif

namespace orvtest {

TempDir::TempDir() {
    char templ[] = "/tmp/orvtest.XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return bool(out);
}

std::string SharedDataPath(const std::string& name) {
    return std::string(ORV_SHARED_DATA_DIR) + "/" + name;
}

void CopyChainFiles(const std::string& strFromDir, const std::string& strToDir) {
    namespace fs = std::filesystem;
    fs::create_directories(strToDir);
    for (const fs::directory_entry& entry : fs::directory_iterator(strFromDir)) {
        const std::string strName = entry.path().filename();
        // rfind with position 0 is a prefix test: "__db.001" is left behind, "my__db" would be
        // copied.
        if (strName == "database" || strName.rfind("__db", 0) == 0 || strName == "wallet.dat" ||
            strName == "debug.log" || strName == "db.log")
            continue;
        // With no overwrite option, a file already present in strToDir makes this throw.
        fs::copy(entry.path(), strToDir + "/" + strName, fs::copy_options::recursive);
    }
}

namespace {

ProcessResult RunNodeProcess(const std::vector<std::string>& args, int timeoutSeconds,
                             const std::vector<std::string>& env, const std::string& cwd,
                             const std::function<bool(const std::string&)>& ready, int signalNumber) {
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
    pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        for (const std::string& e : env) {
            // Splits at the first '=', so "A=b=c" sets A to "b=c".
            size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent; the caller
        // sees 127 as exitCode.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        std::string binary = ORV_NODE_BINARY;
        argv.push_back(binary.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        // execv does not search PATH, so a bare name is looked up in the current directory, after
        // the chdir above.
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the reads below would not see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    bool signalled = false;
    while (open > 0) {
        int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now())
                     .count();
        if (ms <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, ms) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            // POLLHUP counts too: a closed pipe with no data left can report that alone, and the
            // read must run to notice the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            } else {
                (i == 0 ? result.out : result.err).append(buf, (size_t)n);
                // ready gets all the output so far, not just this chunk, so a phrase split across
                // two reads is still found.
                if (i == 0 && ready && !signalled && ready(result.out)) {
                    kill(pid, signalNumber);
                    signalled = true;
                }
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace

ProcessResult RunNode(const std::vector<std::string>& args, int timeoutSeconds,
                      const std::vector<std::string>& env, const std::string& cwd) {
    return RunNodeProcess(args, timeoutSeconds, env, cwd, nullptr, 0);
}

ProcessResult RunNodeSignalledWhen(const std::vector<std::string>& args,
                                   const std::function<bool(const std::string& out)>& ready, int signalNumber,
                                   int timeoutSeconds) {
    return RunNodeProcess(args, timeoutSeconds, {}, "", ready, signalNumber);
}

}  // namespace orvtest
