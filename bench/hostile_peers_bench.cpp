// A development-chain node on 127.0.0.1 under each attack a hostile peer can make, one at a time: its
// resident memory (before and at the peak) and the time it takes to answer a clean peer's "getdata"
// for a block (median and slowest of requests every 100 ms) while the attack runs. Prints one line per
// attack. Starts the node and the rendezvous relay programs itself, in a temporary directory.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/util.h"
#include "support/child_process.h"
#include "support/loopback_programs.h"
#include "support/peer_attacks.h"
#include "support/test_support.h"
#include "support/wire_peer.h"

namespace {

// Starts a relay, a node with a short chain and one clean peer, then runs each scenario through
// Measure and hands the figures to Print. The first scenario has no attack, and its peak memory is
// the baseline that each later row is compared with. All rows share one node process, so memory it
// still holds from one attack also shows in the next. The figures do not affect the exit code,
// which reports only set-up failures.
constexpr int kTimeoutSeconds = 120;
constexpr int kAttackSeconds = 10;

struct Figures {
    size_t nPeakBytes = 0;
    // One entry per request in milliseconds; -1.0 marks a request that got no answer.
    std::vector<double> vAnswerMs;
};

// Runs the attack for kAttackSeconds, sampling the node's memory every 100 ms.
Figures Measure(pid_t pid, orvtest::CleanPeer& clean,
                const std::function<std::unique_ptr<orvtest::PeerAttack>()>& start) {
    // Discards answers gathered before this run, so that they do not count towards it.
    clean.TakeAnswerTimes();
    Figures figures;
    {
        // An empty function means no attack, which gives the baseline. The attack lives only in
        // this block, so it is destroyed before the answer times are collected below.
        const auto attack = start ? start() : nullptr;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kAttackSeconds);
        while (std::chrono::steady_clock::now() < end) {
            // The peak is the highest of roughly 100 samples, so a spike shorter than the 100 ms
            // pause can be missed.
            figures.nPeakBytes = std::max(figures.nPeakBytes, orvtest::ResidentBytes(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    figures.vAnswerMs = clean.TakeAnswerTimes();
    return figures;
}

// Takes the figures by value because it removes entries and sorts in place.
void Print(const char* pszAttack, size_t nQuietBytes, Figures figures) {
    std::vector<double>& v = figures.vAnswerMs;
    // Count the -1.0 marks before erasing them; left in, they would sort first and pull the median
    // down.
    const size_t nUnanswered = static_cast<size_t>(std::count(v.begin(), v.end(), -1.0));
    std::erase(v, -1.0);
    std::sort(v.begin(), v.end());
    // With an even count this is the upper of the two middle values: 1, 2, 3 and 40 ms give 3.
    // With no answers both times print as 0, so read them together with the unanswered count.
    const double dMedian = v.empty() ? 0 : v[v.size() / 2];
    const double dSlowest = v.empty() ? 0 : v.back();
    std::printf(
        "%-28s RSS %6.1f MB (+%5.1f)   clean peer: median %7.2f ms, slowest %8.2f ms, %zu unanswered\n",
        pszAttack, figures.nPeakBytes / 1e6,
        (static_cast<double>(figures.nPeakBytes) - static_cast<double>(nQuietBytes)) / 1e6, dMedian, dSlowest,
        nUnanswered);
}

}  // namespace

int main() {
    // Declared before the child processes and so destroyed after them, on the early returns too.
    const orvtest::TempDir dir;
    orvtest::ChildProcess relay, node;
    // The relay starts first because the node needs its port on the command line.
    const int nRelayPort = orvtest::StartRendezvousRelay(relay, ORV_RVRELAY_BINARY, kTimeoutSeconds);
    if (nRelayPort <= 0) {
        std::fprintf(stderr, "the rendezvous relay did not start\n");
        return 1;
    }
    // This run must exit before the long-lived node below opens the same data directory; its
    // blocks give the clean peer something to request.
    if (orvtest::RunNode({"/devnet", "/datadir=" + dir.path(), "/generate=5"}, kTimeoutSeconds).exitCode !=
        0) {
        std::fprintf(stderr, "the node did not build its chain\n");
        return 1;
    }
    const std::string strPort = orvtest::FreeLoopbackPort();
    const uint16_t nPort = static_cast<uint16_t>(std::stoi(strPort));
    if (!node.Start(ORV_NODE_BINARY,
                    {"/devnet", "/datadir=" + dir.path(), "/bind=127.0.0.1", "/port=" + strPort,
                     "/rvrelay=127.0.0.1:" + std::to_string(nRelayPort)}) ||
        !node.WaitForText("Running headless.", kTimeoutSeconds)) {
        std::fprintf(stderr, "the node did not start\n");
        return 1;
    }

    int nExit = 0;
    orvtest::CleanPeer clean;
    if (clean.Start(nPort, "127.0.0.1", 100)) {
        const uint256 hashTip = clean.ChainHashes().back();
        uint256 hashBigTx;
        const std::vector<unsigned char> vchBigTx = orvtest::OversizeTransaction(150'000, hashBigTx);

        const Figures quiet = Measure(node.Pid(), clean, nullptr);
        Print("no attack", quiet.nPeakBytes, quiet);
        Print("getdata flood, never read", quiet.nPeakBytes, Measure(node.Pid(), clean, [&] {
                  return orvtest::StartGetDataFlood(nPort, hashTip, "127.0.0.2");
              }));
        Print("inv flood, random hashes", quiet.nPeakBytes,
              Measure(node.Pid(), clean, [&] { return orvtest::StartInvFlood(nPort, "127.0.0.3"); }));
        Print("200 links, clocks 3 h ahead", quiet.nPeakBytes, Measure(node.Pid(), clean, [&] {
                  return orvtest::StartClockCrowd(nPort, 200, 10, 3 * 60 * 60);
              }));
        // The crowd's links are closed by now; give the node a moment to see them go.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Print("150,000-byte transactions", quiet.nPeakBytes, Measure(node.Pid(), clean, [&] {
                  // The inner function refers to locals of main, which outlive the attack because
                  // Measure destroys it before returning.
                  return std::make_unique<orvtest::PeerAttack>(
                      [&](std::stop_token stop, orvtest::AttackCounts& counts) {
                          orvtest::WirePeer peer;
                          // If the handshake fails the attack ends at once, and the row then shows
                          // an undisturbed node.
                          if (!peer.Handshake(nPort, "127.0.0.4", NowSeconds(), orvtest::kPeerWaitMs)) return;
                          while (!stop.stop_requested() && peer.Send("tx", vchBigTx, orvtest::kPeerWaitMs)) {
                              ++counts.nMessages;
                              peer.Drain();
                          }
                      });
              }));
        orvtest::WirePeer probe;
        if (probe.Connect(nPort, "127.0.0.250", orvtest::kPeerWaitMs))
            std::printf("node clock after the attacks: %+lld s from ours\n",
                        static_cast<long long>(probe.NodeTime() - NowSeconds()));
    } else {
        std::fprintf(stderr, "the clean peer was not served\n");
        nExit = 1;
    }
    clean.Stop();
    node.Signal(SIGTERM);
    node.Wait(kTimeoutSeconds);
    relay.Signal(SIGTERM);
    relay.Wait(kTimeoutSeconds);
    return nExit;
}
