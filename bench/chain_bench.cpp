// Block connection rate: a 500-block development chain with signed transactions is built once, then
// replayed through ProcessBlock into an empty data directory. Prints blocks connected per second and the
// share of the replay spent in RandomX hashing (verification hashes counted during the replay times the
// mean light-mode hash time measured beside it), and the replay time against the time its own verification
// hashes took. Prints figures only.
//
//     build/bench/chain_bench [--blocks=N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "consensus/key.h"
#include "consensus/randomx_pow.h"
#include "devnet_chain.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

using devnetchain::BuildChain;
using devnetchain::CloseStore;
using devnetchain::MakeTempDir;
using devnetchain::OpenStore;

int main(int argc, char* argv[]) {
    int nBlocks = 500;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--blocks=", 9) == 0) nBlocks = std::max(101, std::atoi(argv[i] + 9));

    // The log goes to the first data directory; keep the console quiet.
    std::fflush(stdout);
    const int nStdout = ::dup(STDOUT_FILENO);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

    const std::string strBuildDir = MakeTempDir();
    OpenStore(strBuildDir);
    CKey key;
    key.MakeNewKey();
    const std::vector<CBlock> vBlocks = BuildChain(nBlocks, key);
    size_t nTransactions = 0;
    for (const CBlock& block : vBlocks) nTransactions += block.vtx.size();
    CloseStore();

    const std::string strReplayDir = MakeTempDir();
    OpenStore(strReplayDir);
    const uint64_t nHashesBefore = RandomXVerifyCount();
    const uint64_t nHashMicrosBefore = RandomXVerifyMicros();
    const Clock::time_point start = Clock::now();
    for (const CBlock& block : vBlocks) {
        LOCK(csChain);
        if (!ProcessBlock(nullptr, std::make_unique<CBlock>(block))) {
            std::fprintf(stderr, "replay refused a block\n");
            return 1;
        }
    }
    const double dReplay = SecondsSince(start);
    const uint64_t nReplayHashes = RandomXVerifyCount() - nHashesBefore;
    const double dReplayHashes = static_cast<double>(RandomXVerifyMicros() - nHashMicrosBefore) / 1e6;
    const int nHeight = nBestChainHeight;
    CloseStore();

    // Mean cost of one verification hash, on distinct headers.
    const int nSample = 100;
    std::vector<unsigned char> vchHeader = vBlocks.back().HeaderBytes();
    const Clock::time_point startHash = Clock::now();
    for (int i = 0; i < nSample; ++i) {
        vchHeader[76] = static_cast<unsigned char>(i);
        RandomXHash(vchHeader.data(), vchHeader.size());
    }
    const double dHash = SecondsSince(startHash) / nSample;

    std::fflush(stdout);
    ::dup2(nStdout, STDOUT_FILENO);
    std::printf("chain_bench: replayed %zu blocks (%zu transactions) to height %d in %.2f s\n",
                vBlocks.size(), nTransactions, nHeight, dReplay);
    std::printf("chain_bench: %.1f blocks connected per second\n",
                static_cast<double>(vBlocks.size()) / dReplay);
    std::printf("chain_bench: %llu RandomX verification hashes, %.1f ms each, %.1f%% of the replay time\n",
                static_cast<unsigned long long>(nReplayHashes), dHash * 1000.0,
                100.0 * static_cast<double>(nReplayHashes) * dHash / dReplay);
    // Timed inside the replay itself, so a machine busy with other work slows both sides alike.
    std::printf(
        "chain_bench: the replay's own hashes took %.2f s; replay / hash time = %.3f (goal: at most 1.10)\n",
        dReplayHashes, dReplay / dReplayHashes);

    std::error_code ec;
    std::filesystem::remove_all(strBuildDir, ec);
    std::filesystem::remove_all(strReplayDir, ec);
    return 0;
}
