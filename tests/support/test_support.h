// Shared test helpers: temporary directories that clean up after themselves, running the node binary as
// a child process with its output captured, and reading test vectors.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvtest {

// A fresh directory under /tmp, removed with its contents when the object ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ProcessResult {
    int exitCode = -1;  // -1 when the process was killed by a signal or did not start
    std::string out;
    std::string err;
};

// Runs the node binary with the arguments (no shell) and waits for it, up to timeoutSeconds; a process
// still running then is killed. env entries "NAME=VALUE" are added; "NAME" alone removes NAME.
ProcessResult RunNode(const std::vector<std::string>& args, int timeoutSeconds = 120,
                      const std::vector<std::string>& env = {}, const std::string& cwd = "");

// RunNode that sends signalNumber to the process once, the first time ready(standard output so far)
// returns true; for runs that only end on a signal, such as a mining node stopped with SIGTERM.
ProcessResult RunNodeSignalledWhen(const std::vector<std::string>& args,
                                   const std::function<bool(const std::string& out)>& ready, int signalNumber,
                                   int timeoutSeconds = 120);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);
std::string SharedDataPath(const std::string& name);

// Copies a node's chain (block files and block index) from one network directory to another, leaving
// behind its wallet, its database log environment and its logs: what an operator copies to move a
// chain to another wallet.
void CopyChainFiles(const std::string& strFromDir, const std::string& strToDir);

}  // namespace orvtest
