// Solo-mining hash rate of one thread next to the raw RandomX rate of the same VM: the miner's nonce
// search (header patching, the target comparison, the shared-state check every 256 nonces and the time
// refresh) against a bare loop of randomx_calculate_hash calls, in hashes per second of the thread's own
// CPU time, which stays meaningful on a busy machine. The overhead is the search loop's own cost per
// nonce (timed over a stand-in hash) against the raw hash time; it may be at most 2%, else exit code 1.
// Light mode always; fast mode (the 2 GB dataset) with --fast. A part lasts about --seconds, and at
// least one check interval (256 hashes, some 20 s of a busy core in light mode).
//
//     build/bench/miner_bench [--seconds=N] [--rounds=N] [--fast]
#include <randomx.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chain/chainstate.h"
#include "consensus/block.h"
#include "consensus/genesis.h"
#include "consensus/randomx_pow.h"
#include "mining/noncesearch.h"
#include "runtime/options.h"
#include "runtime/util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double MAX_OVERHEAD_PERCENT = 2.0;

volatile unsigned char g_nSink = 0;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double WallSeconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

struct Rate {
    uint64_t nHashes = 0;
    double dWall = 0;
    double dCpu = 0;
    double PerCpuSecond() const { return dCpu > 0 ? static_cast<double>(nHashes) / dCpu : 0.0; }
    double PerWallSecond() const { return dWall > 0 ? static_cast<double>(nHashes) / dWall : 0.0; }
};

// nHashes bare library calls over distinct headers.
Rate RawRound(CRandomXVM& vm, uint32_t nHashes, uint32_t nNonceBase) {
    std::vector<unsigned char> vchHeader = BuildGenesisBlock().HeaderBytes();
    std::array<unsigned char, RANDOMX_HASH_SIZE> hash{};
    unsigned char nSink = 0;
    Rate rate;
    const double dWall = WallSeconds(), dCpu = ThreadCpuSeconds();
    for (uint32_t i = 0; i < nHashes; ++i) {
        const uint32_t nNonce = nNonceBase + i;
        std::memcpy(vchHeader.data() + HEADER_NONCE_OFFSET, &nNonce, sizeof(nNonce));
        randomx_calculate_hash(vm.get(), vchHeader.data(), vchHeader.size(), hash.data());
        nSink ^= hash[0];
    }
    rate.dCpu = ThreadCpuSeconds() - dCpu;
    rate.dWall = WallSeconds() - dWall;
    rate.nHashes = nHashes;
    g_nSink = nSink;
    return rate;
}

// The miner's search over exactly nHashes nonces (a multiple of 256): it starts that far below the top
// of the nonce range, against a target nothing meets, and ends when the range wraps.
Rate MinerRound(CRandomXVM& vm, uint32_t nHashes, bool& fOkRet) {
    CBlock block = BuildGenesisBlock();
    block.nNonce = 0u - nHashes;
    CSearchWatch watch;
    watch.pindexPrev = pindexBest;
    watch.nPoolUpdatesLast = nPoolUpdates;
    watch.nStartTime = NowSeconds();
    watch.fStopWhenMiningOff = false;
    uint256 hashPow;
    Rate rate;
    const double dWall = WallSeconds(), dCpu = ThreadCpuSeconds();
    const SearchOutcome outcome = SearchNonce(
        block, uint256(), watch,
        [&vm](const unsigned char* pHeader) { return RandomXHashWith(vm, pHeader, BLOCK_HEADER_SIZE); },
        hashPow);
    rate.dCpu = ThreadCpuSeconds() - dCpu;
    rate.dWall = WallSeconds() - dWall;
    rate.nHashes = nHashes;
    fOkRet = outcome == SearchOutcome::NONCE_WRAPPED;
    return rate;
}

void PrintRate(const char* pszWhat, const Rate& rate) {
    std::printf("  %-22s %10.1f hashes per CPU-second  %10.1f hashes/s wall  (%llu hashes)\n", pszWhat,
                rate.PerCpuSecond(), rate.PerWallSecond(), static_cast<unsigned long long>(rate.nHashes));
}

// What the search costs per nonce apart from the hash: the same loop over a stand-in hash that only
// returns a constant, timed over many nonces. Measured apart, because beside a RandomX hash this cost
// is far below the noise of timing hashes on a shared machine.
double SearchCostPerNonce() {
    constexpr uint32_t nNonces = 1u << 24;
    CBlock block = BuildGenesisBlock();
    block.nNonce = 0u - nNonces;
    CSearchWatch watch;
    watch.pindexPrev = pindexBest;
    watch.nPoolUpdatesLast = nPoolUpdates;
    watch.nStartTime = NowSeconds();
    watch.fStopWhenMiningOff = false;
    uint256 hashPow;
    unsigned char nSink = 0;
    const double dCpu = ThreadCpuSeconds();
    SearchNonce(
        block, uint256(), watch,
        [&nSink](const unsigned char* pHeader) {
            nSink ^= pHeader[HEADER_NONCE_OFFSET];
            return uint256(0xff);
        },
        hashPow);
    const double dCost = (ThreadCpuSeconds() - dCpu) / nNonces;
    g_nSink = nSink;
    return dCost;
}

void Accumulate(Rate& total, const Rate& rate) {
    total.nHashes += rate.nHashes;
    total.dWall += rate.dWall;
    total.dCpu += rate.dCpu;
}

// Rounds of raw, miner, miner, raw on one VM, so that a machine getting busier or quieter weighs on
// both alike; returns false when the miner costs too much.
bool CompareOnVM(const char* pszMode, CRandomXVM& vm, double dSeconds, int nRounds) {
    // Size a part from a short calibration so that each lasts about dSeconds (at least one check interval).
    const Rate calibration = RawRound(vm, 16, 0x70000000u);
    const double dPerHash = calibration.dCpu / 16;
    const uint64_t nWanted = dPerHash > 0 ? static_cast<uint64_t>(dSeconds / dPerHash) : 1;
    const uint32_t nHashes = static_cast<uint32_t>(
        std::clamp<uint64_t>(nWanted / SEARCH_CHECK_INTERVAL, 1, 1u << 16) * SEARCH_CHECK_INTERVAL);

    Rate raw, miner;
    bool fOk = true;
    uint32_t nNonceBase = 0;
    for (int i = 0; i < nRounds; ++i) {
        bool fWrapped = false;
        Accumulate(raw, RawRound(vm, nHashes, nNonceBase += nHashes));
        Accumulate(miner, MinerRound(vm, nHashes, fWrapped));
        fOk = fOk && fWrapped;
        Accumulate(miner, MinerRound(vm, nHashes, fWrapped));
        fOk = fOk && fWrapped;
        Accumulate(raw, RawRound(vm, nHashes, nNonceBase += nHashes));
    }
    const double dMeasured = 100.0 * (1.0 - miner.PerCpuSecond() / raw.PerCpuSecond());
    const double dSearchCost = SearchCostPerNonce();
    const double dOverhead = 100.0 * dSearchCost * raw.PerCpuSecond();

    std::printf("%s mode, one thread, %d round(s) of raw-miner-miner-raw, %u hashes each:\n", pszMode,
                nRounds, nHashes);
    PrintRate("raw RandomX:", raw);
    PrintRate("solo miner:", miner);
    std::printf("  measured difference: %+.2f%% (timing noise of a shared machine included)\n", dMeasured);
    std::printf("  search loop without the hash: %.1f ns per nonce\n", dSearchCost * 1e9);
    std::printf("  miner overhead over raw hashing: %.4f%% (budget %.1f%%): %s\n", dOverhead,
                MAX_OVERHEAD_PERCENT, dOverhead < MAX_OVERHEAD_PERCENT ? "within budget" : "OVER BUDGET");
    if (!fOk) std::printf("  the miner's search did not run its whole nonce range\n");
    return fOk && dOverhead < MAX_OVERHEAD_PERCENT;
}

}  // namespace

int main(int argc, char* argv[]) {
    double dSeconds = 3.0;
    int nRounds = 1;
    bool fFast = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            dSeconds = std::max(0.1, std::atof(argv[i] + 10));
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            nRounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strcmp(argv[i], "--fast") == 0) {
            fFast = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds=N] [--rounds=N] [--fast]\n", argv[0]);
            return 1;
        }
    }

    // The library's log lines go to a throwaway directory, not to ~/.orvalith.
    char szDir[] = "/tmp/miner_bench.XXXXXX";
    const bool fTempDir = mkdtemp(szDir) != nullptr;
    if (fTempDir) strDataDir = szDir;

    int nRet = 0;
    if (!RandomXInit()) {
        std::fprintf(stderr, "RandomXInit failed\n");
        nRet = 1;
    } else {
        CRandomXVM vmLight = RandomXCreateVM();
        if (!vmLight || !CompareOnVM("light", vmLight, dSeconds, nRounds)) nRet = 1;
        if (fFast) {
            const unsigned int nHardware = std::max(1u, std::thread::hardware_concurrency());
            CRandomXVM vmFast;
            if (RandomXInitDataset(static_cast<int>(nHardware))) vmFast = RandomXCreateVM();
            if (!vmFast || !vmFast.IsFast()) {
                std::fprintf(stderr, "dataset could not be built; fast mode unavailable\n");
                nRet = 1;
            } else if (!CompareOnVM("fast", vmFast, dSeconds, nRounds)) {
                nRet = 1;
            }
        }
    }
    if (fTempDir) {
        std::remove((std::string(szDir) + "/debug.log").c_str());
        rmdir(szDir);
    }
    return nRet;
}
