// RandomX hash rates: the shared light-mode verifier (what every block and share check pays), one
// light-mode VM per thread (miners before the dataset exists), and with --fast the dataset build time,
// the shared verifier in fast mode (once the dataset exists) and fast-mode rates per thread. Each rate is
// given per wall-clock second and per second of the hashing threads' own CPU time, which stays meaningful on
// a busy machine. Prints figures only.
//
//     build/bench/randomx_bench [--seconds=N] [--threads=N] [--fast]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "consensus/chainparams.h"
#include "consensus/genesis.h"
#include "consensus/randomx_pow.h"
#include "runtime/options.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile unsigned char g_nSink = 0;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Rate {
    uint64_t nHashes = 0;
    double dWall = 0;  // seconds
    double dCpu = 0;   // seconds of the hashing thread's CPU time
};

// Hashes distinct headers (the nonce field varies) for about dSeconds of wall-clock time.
template <typename HashFn>
Rate Measure(double dSeconds, uint32_t nNonceBase, HashFn&& hash) {
    std::vector<unsigned char> vchHeader = BuildGenesisBlock().HeaderBytes();
    Rate rate;
    unsigned char nSink = 0;
    const Clock::time_point start = Clock::now();
    const double dCpuStart = ThreadCpuSeconds();
    do {
        const uint32_t nNonce = nNonceBase + static_cast<uint32_t>(rate.nHashes);
        std::memcpy(vchHeader.data() + 76, &nNonce, sizeof(nNonce));
        nSink ^= hash(vchHeader).data()[0];
        ++rate.nHashes;
        rate.dWall = SecondsSince(start);
    } while (rate.dWall < dSeconds);
    rate.dCpu = ThreadCpuSeconds() - dCpuStart;
    g_nSink = nSink;  // keeps the hashes observable
    return rate;
}

void PrintRate(const char* pszWhat, const Rate& rate) {
    std::printf("%-28s %9.1f hashes/s  %9.1f hashes per CPU-second per thread  (%llu hashes)\n", pszWhat,
                static_cast<double>(rate.nHashes) / rate.dWall,
                rate.dCpu > 0 ? static_cast<double>(rate.nHashes) / rate.dCpu : 0.0,
                static_cast<unsigned long long>(rate.nHashes));
}

// Every thread hashes with its own VM for the same wall time; the rates are summed (CPU time too, so
// the per-CPU-second figure is an average per thread). fFastRet: every VM read the dataset.
Rate MeasureOwnVMs(int nThreads, double dSeconds, bool& fFastRet) {
    std::vector<Rate> vRates(static_cast<size_t>(nThreads));
    std::vector<int> vFast(static_cast<size_t>(nThreads), 0);
    {
        std::vector<std::jthread> vThreads;
        for (int i = 0; i < nThreads; ++i) {
            vThreads.emplace_back([i, dSeconds, &vRates, &vFast] {
                CRandomXVM vm = RandomXCreateVM();
                if (!vm) return;
                vFast[static_cast<size_t>(i)] = vm.IsFast() ? 1 : 0;
                vRates[static_cast<size_t>(i)] =
                    Measure(dSeconds, 0x10000000u * static_cast<uint32_t>(i),
                            [&vm](const auto& v) { return RandomXHashWith(vm, v.data(), v.size()); });
            });
        }
    }
    fFastRet = true;
    Rate total;
    for (int i = 0; i < nThreads; ++i) {
        total.nHashes += vRates[static_cast<size_t>(i)].nHashes;
        total.dWall = std::max(total.dWall, vRates[static_cast<size_t>(i)].dWall);
        total.dCpu += vRates[static_cast<size_t>(i)].dCpu;
        fFastRet = fFastRet && vFast[static_cast<size_t>(i)] != 0;
    }
    return total;
}

}  // namespace

int main(int argc, char* argv[]) {
    double dSeconds = 5.0;
    int nThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    bool fFast = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            dSeconds = std::atof(argv[i] + 10);
        } else if (std::strncmp(argv[i], "--threads=", 10) == 0) {
            nThreads = std::max(1, std::atoi(argv[i] + 10));
        } else if (std::strcmp(argv[i], "--fast") == 0) {
            fFast = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds=N] [--threads=N] [--fast]\n", argv[0]);
            return 1;
        }
    }

    // The library's log lines go to a throwaway directory, not to ~/.orvalith.
    char szDir[] = "/tmp/randomx_bench.XXXXXX";
    const bool fTempDir = mkdtemp(szDir) != nullptr;
    if (fTempDir) strDataDir = szDir;

    Clock::time_point start = Clock::now();
    if (!RandomXInit()) {
        std::fprintf(stderr, "RandomXInit failed\n");
        return 1;
    }
    std::printf("light set-up (256 MB cache): %.2f s\n", SecondsSince(start));

    const Rate verifier = Measure(
        dSeconds, 0, [](const std::vector<unsigned char>& v) { return RandomXHash(v.data(), v.size()); });
    PrintRate("shared verifier, light:", verifier);

    bool fAllFast = false;
    PrintRate("own VM, light, 1 thread:", MeasureOwnVMs(1, dSeconds, fAllFast));
    const std::string strLightN = "own VMs, light, " + std::to_string(nThreads) + " threads:";
    if (nThreads > 1) PrintRate(strLightN.c_str(), MeasureOwnVMs(nThreads, dSeconds, fAllFast));

    int nRet = 0;
    if (fFast) {
        start = Clock::now();
        if (!RandomXInitDataset(nThreads)) {
            std::fprintf(stderr, "dataset could not be built; fast mode unavailable\n");
            nRet = 1;
        } else {
            std::printf("dataset build (%d threads): %.1f s\n", nThreads, SecondsSince(start));
            // Fast and light mode must agree on every hash, or miners would find blocks nobody accepts, and
            // the shared verifier, which now hashes in fast mode, must give what light mode gives.
            CRandomXVM vmFast = RandomXCreateVM();
            const std::unique_ptr<randomx_vm, RandomXVMFree> vmLight(
                randomx_create_vm(static_cast<randomx_flags>(nRandomXFlags & ~RANDOMX_FLAG_LARGE_PAGES),
                                  pRandomXCache, nullptr));
            std::vector<unsigned char> vchHeader = BuildGenesisBlock().HeaderBytes();
            bool fAgree = vmFast && vmFast.IsFast() && vmLight != nullptr;
            for (uint32_t nNonce = 0; fAgree && nNonce < 64; ++nNonce) {
                std::memcpy(vchHeader.data() + 76, &nNonce, sizeof(nNonce));
                uint256 hashLight;
                randomx_calculate_hash(vmLight.get(), vchHeader.data(), vchHeader.size(), hashLight.data());
                fAgree = RandomXHashWith(vmFast, vchHeader.data(), vchHeader.size()) == hashLight &&
                         RandomXHash(vchHeader.data(), vchHeader.size()) == hashLight;
            }
            std::printf(
                "fast-mode hashes (own VM and shared verifier) equal light-mode hashes over 64 headers: %s\n",
                fAgree ? "yes" : "NO");
            if (!fAgree) nRet = 1;
            PrintRate("shared verifier, fast:", Measure(dSeconds, 0, [](const std::vector<unsigned char>& v) {
                          return RandomXHash(v.data(), v.size());
                      }));
            PrintRate("own VM, fast, 1 thread:", MeasureOwnVMs(1, dSeconds, fAllFast));
            const std::string strFastN = "own VMs, fast, " + std::to_string(nThreads) + " threads:";
            if (nThreads > 1) PrintRate(strFastN.c_str(), MeasureOwnVMs(nThreads, dSeconds, fAllFast));
            if (!fAllFast) {
                std::printf("some VMs were not in fast mode\n");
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
