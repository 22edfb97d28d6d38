// A real Nostr relay for tests, one this project did not write: tests/tools/nostr-relay/relay.mjs
// (@nostr-relay/core with its sqlite store behind the ws server) run by node.js as a child process on
// 127.0.0.1, over ws:// or over wss:// with a certificate made at test time; and nostr-tools, an
// independent Nostr library, to check and to make events. The tools are installed by scripts/test;
// where node.js or the installed packages are missing, NostrRelayToolsMissing says why and the tests
// skip. Every process started here is stopped by its owner's destructor.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace orvtest {

// Why the relay tools cannot run on this machine ("" when they can): no node.js found when the tests
// were configured, or the packages of tests/tools/nostr-relay not installed.
std::string NostrRelayToolsMissing();

// One relay process. Start waits for its "nostr-relay listening on ..." line; the destructor stops it.
class NostrRelayProcess {
public:
    // What the relay serves: plain ws:// without a certificate, wss:// with one.
    struct Options {
        std::string strDataDir;   // its sqlite store goes here; "" keeps the events in memory
        std::string strCertFile;  // PEM certificate chain for wss://; "" for ws://
        std::string strKeyFile;   // PEM private key of that certificate
    };

    NostrRelayProcess() = default;
    ~NostrRelayProcess();
    NostrRelayProcess(const NostrRelayProcess&) = delete;
    NostrRelayProcess& operator=(const NostrRelayProcess&) = delete;

    // Starts relay.mjs on a port the system picks. Returns at once; WaitReady waits for it.
    bool Launch(const Options& options);
    // Waits for the ready line (up to nTimeoutSeconds); true with Url() set. False when the process ended
    // or stayed silent, with Log() telling why.
    bool WaitReady(int nTimeoutSeconds = 60);
    // Launch and WaitReady.
    bool Start(const Options& options, int nTimeoutSeconds = 60);

    // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT"; empty until ready.
    const std::string& Url() const { return strUrl_; }
    uint16_t Port() const { return nPort_; }
    bool Running() const { return process_.Running(); }

    // SIGTERM, then waits up to nTimeoutSeconds (SIGKILL after that). The exit code: 0 for a clean stop,
    // -1 when it had to be killed; -1 too when it was not running.
    int Stop(int nTimeoutSeconds = 15);

    // Everything the process printed, for failure messages.
    std::string Log() const;

private:
    ChildProcess process_;
    std::string strUrl_;
    uint16_t nPort_ = 0;
};

// Runs a script of tests/tools/nostr-relay with node.js (up to nTimeoutSeconds), strInput on its
// standard input.
ProcessResult RunNostrTool(const std::string& strScript, const std::vector<std::string>& vArgs,
                           const std::string& strInput = "", int nTimeoutSeconds = 60);

// nostr-tools' verdict on each event: "valid" or "invalid", in order. Empty (with a test failure added)
// when the script fails.
std::vector<std::string> VerifyEventsWithNostrTools(const std::vector<nlohmann::json>& vEvents);

// What make-event.mjs takes for one event.
struct NostrToolsEventTemplate {
    std::string strSecretHex;  // 64 hex digits
    int nKind = 0;
    nlohmann::json tags = nlohmann::json::array();
    std::string strContent;
    int64_t nCreatedAt = -1;  // -1: now
};

// Events signed by nostr-tools, one per template, in order. Empty (with a test failure added) when the
// script fails.
std::vector<nlohmann::json> MakeEventsWithNostrTools(const std::vector<NostrToolsEventTemplate>& vTemplates);

}  // namespace orvtest
