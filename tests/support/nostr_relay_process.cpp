#include "support/nostr_relay_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#ifndef ORV_NOSTR_RELAY_TOOLS_DIR
#define ORV_NOSTR_RELAY_TOOLS_DIR "tests/tools/nostr-relay"
#endif
#ifndef ORV_NODEJS_BINARY
#define ORV_NODEJS_BINARY ""
#endif

namespace orvtest {

namespace {

constexpr const char* kReadyPrefix = "nostr-relay listening on ";

std::string ToolPath(const std::string& strName) {
    return std::string(ORV_NOSTR_RELAY_TOOLS_DIR) + "/" + strName;
}

// The URL of the ready line in strOut, or "" while there is no whole line yet.
std::string ReadyUrl(const std::string& strOut) {
    const size_t nAt = strOut.find(kReadyPrefix);
    if (nAt == std::string::npos) return "";
    const size_t nStart = nAt + std::char_traits<char>::length(kReadyPrefix);
    const size_t nEnd = strOut.find('\n', nStart);
    return nEnd == std::string::npos ? "" : strOut.substr(nStart, nEnd - nStart);
}

// The port of "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT"; 0 for any other text.
uint16_t LoopbackPort(const std::string& strUrl) {
    for (const char* pszPrefix : {"ws://127.0.0.1:", "wss://127.0.0.1:"}) {
        const std::string strPrefix = pszPrefix;
        if (!strUrl.starts_with(strPrefix)) continue;
        const char* pBegin = strUrl.data() + strPrefix.size();
        const char* pEnd = strUrl.data() + strUrl.size();
        unsigned nPort = 0;
        const auto [p, ec] = std::from_chars(pBegin, pEnd, nPort);
        if (ec != std::errc() || p != pEnd || nPort == 0 || nPort > 65535) return 0;
        return static_cast<uint16_t>(nPort);
    }
    return 0;
}

std::vector<std::string> NonEmptyLines(const std::string& strText) {
    std::vector<std::string> vLines;
    size_t nStart = 0;
    while (nStart < strText.size()) {
        size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = strText.size();
        if (nEnd > nStart) vLines.push_back(strText.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    return vLines;
}

}  // namespace

std::string NostrRelayToolsMissing() {
    const std::string strNode = ORV_NODEJS_BINARY;
    if (strNode.empty() || ::access(strNode.c_str(), X_OK) != 0)
        return "no node.js (node) was found when the tests were configured; scripts/install-deps installs it";
    for (const char* pszPackage : {"@nostr-relay/core", "@nostr-relay/event-repository-sqlite", "nostr-tools",
                                   "ws", "better-sqlite3/build/Release/better_sqlite3.node"}) {
        std::error_code ec;
        if (!std::filesystem::exists(ToolPath("node_modules/") + pszPackage, ec))
            return std::string("the packages of ") + ORV_NOSTR_RELAY_TOOLS_DIR + " are not installed (no " +
                   pszPackage + "); scripts/test runs npm ci there";
    }
    return "";
}

NostrRelayProcess::~NostrRelayProcess() {
    Stop();
}

bool NostrRelayProcess::Launch(const Options& options) {
    std::vector<std::string> vArgs = {ToolPath("relay.mjs"), "--port", "0"};
    if (!options.strDataDir.empty()) vArgs.insert(vArgs.end(), {"--data-dir", options.strDataDir});
    if (!options.strCertFile.empty())
        vArgs.insert(vArgs.end(), {"--cert", options.strCertFile, "--key", options.strKeyFile});
    return process_.Start(ORV_NODEJS_BINARY, vArgs, "/dev/null");
}

bool NostrRelayProcess::WaitReady(int nTimeoutSeconds) {
    if (!process_.WaitForOutput([](const std::string& strOut) { return !ReadyUrl(strOut).empty(); },
                                nTimeoutSeconds))
        return false;
    strUrl_ = ReadyUrl(process_.Output());
    nPort_ = LoopbackPort(strUrl_);
    if (nPort_ == 0) strUrl_.clear();  // never talk to anything but 127.0.0.1
    return nPort_ != 0;
}

bool NostrRelayProcess::Start(const Options& options, int nTimeoutSeconds) {
    return Launch(options) && WaitReady(nTimeoutSeconds);
}

int NostrRelayProcess::Stop(int nTimeoutSeconds) {
    if (!process_.Running()) return -1;
    process_.Signal(SIGTERM);
    return process_.Wait(nTimeoutSeconds);
}

std::string NostrRelayProcess::Log() const {
    return "stdout:\n" + process_.Output() + "stderr:\n" + process_.Errors();
}

ProcessResult RunNostrTool(const std::string& strScript, const std::vector<std::string>& vArgs,
                           const std::string& strInput, int nTimeoutSeconds) {
    ProcessResult result;
    TempDir dir;
    const std::string strInputFile = dir.file("stdin");
    if (!WriteFile(strInputFile, strInput)) return result;
    std::vector<std::string> vAll = {ToolPath(strScript)};
    vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
    ChildProcess process;
    if (!process.Start(ORV_NODEJS_BINARY, vAll, strInputFile)) return result;
    result.exitCode = process.Wait(nTimeoutSeconds);
    result.out = process.Output();
    result.err = process.Errors();
    return result;
}

std::vector<std::string> VerifyEventsWithNostrTools(const std::vector<nlohmann::json>& vEvents) {
    std::string strInput;
    for (const nlohmann::json& event : vEvents) strInput += event.dump() + "\n";
    const ProcessResult result = RunNostrTool("verify-event.mjs", {}, strInput);
    std::vector<std::string> vVerdicts = NonEmptyLines(result.out);
    if (result.exitCode != 0 || vVerdicts.size() != vEvents.size()) {
        ADD_FAILURE() << "verify-event.mjs exited " << result.exitCode << " with " << vVerdicts.size()
                      << " verdicts for " << vEvents.size() << " events\n"
                      << result.err;
        vVerdicts.clear();
    }
    return vVerdicts;
}

std::vector<nlohmann::json> MakeEventsWithNostrTools(const std::vector<NostrToolsEventTemplate>& vTemplates) {
    nlohmann::json input = nlohmann::json::array();
    for (const NostrToolsEventTemplate& t : vTemplates) {
        nlohmann::json one = {
            {"secret", t.strSecretHex}, {"kind", t.nKind}, {"tags", t.tags}, {"content", t.strContent}};
        if (t.nCreatedAt >= 0) one["created_at"] = t.nCreatedAt;
        input.push_back(std::move(one));
    }
    const ProcessResult result = RunNostrTool("make-event.mjs", {}, input.dump());
    std::vector<nlohmann::json> vEvents;
    for (const std::string& strLine : NonEmptyLines(result.out)) {
        nlohmann::json event = nlohmann::json::parse(strLine, nullptr, false);
        if (event.is_discarded()) break;
        vEvents.push_back(std::move(event));
    }
    if (result.exitCode != 0 || vEvents.size() != vTemplates.size()) {
        ADD_FAILURE() << "make-event.mjs exited " << result.exitCode << " with " << vEvents.size()
                      << " events for " << vTemplates.size() << " templates\n"
                      << result.err;
        vEvents.clear();
    }
    return vEvents;
}

}  // namespace orvtest
