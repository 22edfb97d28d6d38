// Initial sync between two development-chain nodes on 127.0.0.1. The chain (1,000 blocks by default,
// with signed transactions from height 101 on) is mined in this process straight into node A's data
// directory before A starts: mining it through A would cost the same hashes and add nothing to the
// figures. The same blocks are then replayed through ProcessBlock into an empty directory here, which
// gives the pure verification time. The rendezvous relay program and nodes A and B then run with every
// endpoint on the loopback address (the development chain has no built-in relays, seeds or address
// services); B knows only A as its seed, dials it through the relay and syncs.
//
// Prints B's sync time from the moment it reports the connection until it connects A's tip, the
// verification time and their ratio, B's peak resident memory (VmHWM) and the longest wait B saw
// between successive steps of the sync (a "getblocks" sent or a block connected), read from B's
// debug.log as it grows (both nodes run with /debug, which the connection and "getblocks" lines need).
// Goals are printed beside the figures. Prints figures only.
//
//     build/bench/sync_bench [--blocks=N]
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "consensus/key.h"
#include "devnet_chain.h"
#include "overlay/address.h"
#include "overlay/schnorr.h"
#include "runtime/hex.h"
#include "support/child_process.h"
#include "support/loopback_programs.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartSeconds = 120;
constexpr int kSyncLimitSeconds = 900;
constexpr double kGoalRatio = 1.2;
constexpr double kGoalPeakMB = 320.0;

double SecondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Writes an overlay identity (signing and encryption secrets made from chSeed) into a node's network
// directory before its first start; returns the /orvseed value that names the node.
std::string WriteIdentity(const std::string& strNetworkDir, unsigned char chSeed) {
    OrvKey32 secret, encSecret, pubkey{}, encPubkey{};
    secret.fill(chSeed);
    encSecret.fill(static_cast<unsigned char>(chSeed + 1));
    const CSecpContext ctx = MakeOrvSigningContext();
    if (sodium_init() < 0 || !OrvXOnlyFromSecret(ctx.get(), secret, pubkey) ||
        crypto_scalarmult_base(encPubkey.data(), encSecret.data()) != 0) {
        std::fprintf(stderr, "could not make an overlay identity\n");
        std::exit(1);
    }
    std::filesystem::create_directories(strNetworkDir);
    if (!orvtest::WriteFile(strNetworkDir + "/nostr.key", HexStr(secret)) ||
        !orvtest::WriteFile(strNetworkDir + "/orv_enc.key", HexStr(encSecret))) {
        std::fprintf(stderr, "could not write the identity files\n");
        std::exit(1);
    }
    return OrvAddressFromKey(pubkey) + ":" + HexStr(encPubkey);
}

// Follows a log file as it grows: each complete line is handed over with the time it was first seen.
class LogFollower {
public:
    explicit LogFollower(std::string strPathIn) : strPath(std::move(strPathIn)) {}
    ~LogFollower() {
        if (fd >= 0) ::close(fd);
    }
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;

    void Poll(const std::function<void(const std::string&, Clock::time_point)>& fnLine) {
        if (fd < 0 && (fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
            const Clock::time_point now = Clock::now();
            strPartial.append(buf, static_cast<size_t>(n));
            size_t nStart = 0, nEnd;
            while ((nEnd = strPartial.find('\n', nStart)) != std::string::npos) {
                fnLine(strPartial.substr(nStart, nEnd - nStart), now);
                nStart = nEnd + 1;
            }
            strPartial.erase(0, nStart);
        }
    }

private:
    std::string strPath;
    int fd = -1;
    std::string strPartial;
};

// The peak resident memory of a running process (VmHWM), in bytes; 0 when it cannot be read.
size_t PeakResidentBytes(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    while (std::getline(file, strLine)) {
        if (strLine.rfind("VmHWM:", 0) == 0) return std::strtoull(strLine.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string str1, str5, str15;
    file >> str1 >> str5 >> str15;
    return str1 + " " + str5 + " " + str15;
}

void Stop(orvtest::ChildProcess& process) {
    if (!process.Running()) return;
    process.Signal(SIGTERM);
    process.Wait(kStartSeconds);
}

// What B's debug.log shows of the sync.
struct SyncTrace {
    Clock::time_point tConnected{}, tTip{}, tLastStep{};
    bool fConnected = false, fTip = false;
    int nGetBlocks = 0, nBlocksConnected = 0;
    double dLongestGap = 0;
    std::string strLongestGapBefore;

    void Step(Clock::time_point t, const std::string& strWhat) {
        const double dGap = SecondsBetween(tLastStep, t);
        if (dGap > dLongestGap) {
            dLongestGap = dGap;
            strLongestGapBefore = strWhat;
        }
        tLastStep = t;
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    int nBlocks = 1000;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--blocks=", 9) == 0) nBlocks = std::max(101, std::atoi(argv[i] + 9));
    const std::string strLoadBefore = LoadAverage();

    // The in-process chain code logs to standard output; keep the console quiet until the figures.
    std::fflush(stdout);
    const int nStdout = ::dup(STDOUT_FILENO);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    const auto restoreStdout = [&] {
        std::fflush(stdout);
        ::dup2(nStdout, STDOUT_FILENO);
    };

    const orvtest::TempDir dirA, dirB, dirVerify;
    devnetchain::OpenStore(dirA.path());
    CKey key;
    key.MakeNewKey();
    const std::vector<CBlock> vBlocks = devnetchain::BuildChain(nBlocks, key);
    const uint256 hashTip = vBlocks.back().GetHash();
    devnetchain::CloseStore();

    devnetchain::OpenStore(dirVerify.path());
    const Clock::time_point tVerify = Clock::now();
    for (const CBlock& block : vBlocks) {
        LOCK(csChain);
        if (!ProcessBlock(nullptr, std::make_unique<CBlock>(block))) {
            restoreStdout();
            std::fprintf(stderr, "the replay refused a block\n");
            return 1;
        }
    }
    const double dVerify = SecondsBetween(tVerify, Clock::now());
    devnetchain::CloseStore();

    const std::string strSeedA = WriteIdentity(dirA.path() + "/devnet", 0x11);
    const std::string strAddressA = strSeedA.substr(0, strSeedA.find(':'));
    orvtest::ChildProcess relay, nodeA, nodeB;
    const int nRelayPort = orvtest::StartRendezvousRelay(relay, ORV_RVRELAY_BINARY, kStartSeconds);
    const std::string strRelay = "127.0.0.1:" + std::to_string(nRelayPort);
    int nExit = 0;
    SyncTrace trace;
    size_t nPeakBytes = 0;
    std::string strFailure;
    if (nRelayPort <= 0) {
        strFailure = "the rendezvous relay did not start";
    } else if (!nodeA.Start(ORV_NODE_BINARY, {"/devnet", "/datadir=" + dirA.path(), "/bind=127.0.0.1",
                                              "/port=" + orvtest::FreeLoopbackPort(), "/rvrelay=" + strRelay,
                                              "/debug", "/checkblocks=2"}) ||
               !nodeA.WaitForText("rendezvous: registered at " + strRelay, kStartSeconds)) {
        strFailure = "node A did not start and register at the relay";
    } else if (!nodeB.Start(ORV_NODE_BINARY, {"/devnet", "/datadir=" + dirB.path(), "/bind=127.0.0.1",
                                              "/port=" + orvtest::FreeLoopbackPort(), "/rvrelay=" + strRelay,
                                              "/debug", "/orvseed=" + strSeedA})) {
        strFailure = "node B did not start";
    } else {
        LogFollower log(dirB.path() + "/devnet/debug.log");
        const std::string strConnected = "connected " + strAddressA + " via rendezvous";
        const std::string strTipLine = "height=" + std::to_string(nBlocks);
        const Clock::time_point tDeadline = Clock::now() + std::chrono::seconds(kSyncLimitSeconds);
        while (!trace.fTip && nodeB.Running() && Clock::now() < tDeadline) {
            log.Poll([&](const std::string& strLine, Clock::time_point t) {
                if (!trace.fConnected) {
                    if (strLine.find(strConnected) == std::string::npos) return;
                    trace.fConnected = true;
                    trace.tConnected = trace.tLastStep = t;
                } else if (strLine.rfind("sending: getblocks", 0) == 0) {
                    ++trace.nGetBlocks;
                    trace.Step(t, "getblocks #" + std::to_string(trace.nGetBlocks));
                } else if (strLine.rfind("AddToBlockIndex: new best=", 0) == 0) {
                    ++trace.nBlocksConnected;
                    const size_t nAt = strLine.find("height=");
                    trace.Step(t, "block at " + (nAt == std::string::npos ? strLine : strLine.substr(nAt)));
                    if (strLine.ends_with(strTipLine)) {
                        trace.fTip = true;
                        trace.tTip = t;
                    }
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        nPeakBytes = PeakResidentBytes(nodeB.Pid());
        if (!trace.fConnected)
            strFailure = "node B never connected to A";
        else if (!trace.fTip)
            strFailure = "node B did not reach A's tip within " + std::to_string(kSyncLimitSeconds) + " s";
    }
    Stop(nodeB);
    Stop(nodeA);
    Stop(relay);

    restoreStdout();
    std::printf("sync_bench: load average before %s, after %s\n", strLoadBefore.c_str(),
                LoadAverage().c_str());
    std::printf("sync_bench: %d blocks, tip %s\n", nBlocks, ShortHex(hashTip, 14).c_str());
    std::printf("sync_bench: verification (ProcessBlock replay in-process): %.2f s\n", dVerify);
    if (!strFailure.empty()) {
        std::fprintf(stderr, "sync_bench: %s\n", strFailure.c_str());
        nExit = 1;
    } else {
        const double dSync = SecondsBetween(trace.tConnected, trace.tTip);
        const double dPeakMB = static_cast<double>(nPeakBytes) / (1024.0 * 1024.0);
        std::printf("sync_bench: B synced %d blocks in %.2f s from connect to tip (%d getblocks sent)\n",
                    trace.nBlocksConnected, dSync, trace.nGetBlocks);
        std::printf("sync_bench: sync / verification = %.3f   (goal: at most %.2f) %s\n", dSync / dVerify,
                    kGoalRatio, dSync / dVerify <= kGoalRatio ? "met" : "NOT MET");
        std::printf("sync_bench: B peak RSS (VmHWM) %.1f MB   (goal: under %.0f MB) %s\n", dPeakMB,
                    kGoalPeakMB, dPeakMB < kGoalPeakMB ? "met" : "NOT MET");
        std::printf("sync_bench: longest wait between sync steps %.3f s (before %s); mean %.3f s per block\n",
                    trace.dLongestGap, trace.strLongestGapBefore.c_str(),
                    trace.nBlocksConnected > 0 ? dSync / trace.nBlocksConnected : 0.0);
    }
    return nExit;
}
