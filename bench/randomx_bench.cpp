// RandomX hash rates: the shared light-mode verifier (what every block and share check pays), one
// light-mode VM per thread (miners before the dataset exists), and with --fast the dataset build time
// and fast-mode rates per thread. Prints figures only; nothing here is a pass/fail test.
//
//     build/bench/randomx_bench [--seconds=N] [--threads=N] [--fast]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chain/chainparams.h"
#include "chain/genesis.h"
#include "chain/pow.h"
#include "runtime/options.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile unsigned char g_nSink = 0;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Hashes distinct headers (the nonce field varies) for about dSeconds; returns hashes per second.
template <typename HashFn>
double MeasureRate(double dSeconds, uint32_t nNonceBase, HashFn&& hash) {
    std::vector<unsigned char> vchHeader = BuildGenesisBlock().HeaderBytes();
    uint64_t nHashes = 0;
    unsigned char nSink = 0;
    const Clock::time_point start = Clock::now();
    double dElapsed = 0;
    do {
        const uint32_t nNonce = nNonceBase + static_cast<uint32_t>(nHashes);
        std::memcpy(vchHeader.data() + 76, &nNonce, sizeof(nNonce));
        nSink ^= hash(vchHeader).data()[0];
        ++nHashes;
        dElapsed = SecondsSince(start);
    } while (dElapsed < dSeconds);
    g_nSink = nSink;  // keeps the hashes observable
    return static_cast<double>(nHashes) / dElapsed;
}

// Every thread hashes with its own VM; returns the sum of their rates.
double MeasureOwnVMs(int nThreads, double dSeconds, bool& fFastRet) {
    std::vector<double> vRates(static_cast<size_t>(nThreads), 0.0);
    std::vector<int> vFast(static_cast<size_t>(nThreads), 0);
    {
        std::vector<std::jthread> vThreads;
        for (int i = 0; i < nThreads; ++i) {
            vThreads.emplace_back([i, dSeconds, &vRates, &vFast] {
                CRandomXVM vm = RandomXCreateVM();
                if (!vm) return;
                vFast[static_cast<size_t>(i)] = vm.IsFast() ? 1 : 0;
                vRates[static_cast<size_t>(i)] =
                    MeasureRate(dSeconds, 0x10000000u * static_cast<uint32_t>(i),
                                [&vm](const auto& v) { return RandomXHashWith(vm, v.data(), v.size()); });
            });
        }
    }
    fFastRet = true;
    double dTotal = 0;
    for (int i = 0; i < nThreads; ++i) {
        dTotal += vRates[static_cast<size_t>(i)];
        fFastRet = fFastRet && vFast[static_cast<size_t>(i)] != 0;
    }
    return dTotal;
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

    const double dVerifier = MeasureRate(
        dSeconds, 0, [](const std::vector<unsigned char>& v) { return RandomXHash(v.data(), v.size()); });
    std::printf("shared verifier, light:      %8.1f hashes/s  (%.1f ms per block check)\n", dVerifier,
                1000.0 / dVerifier);

    bool fAllFast = false;
    std::printf("own VM, light, 1 thread:     %8.1f hashes/s\n", MeasureOwnVMs(1, dSeconds, fAllFast));
    if (nThreads > 1) {
        std::printf("own VMs, light, %d threads:   %8.1f hashes/s\n", nThreads,
                    MeasureOwnVMs(nThreads, dSeconds, fAllFast));
    }

    if (fFast) {
        start = Clock::now();
        if (!RandomXInitDataset(nThreads)) {
            std::fprintf(stderr, "dataset could not be built; fast mode unavailable\n");
            return 1;
        }
        std::printf("dataset build (%d threads): %.1f s\n", nThreads, SecondsSince(start));
        // Fast and light mode must agree on every hash, or miners would find blocks nobody accepts.
        CRandomXVM vmFast = RandomXCreateVM();
        const std::vector<unsigned char> vchHeader = BuildGenesisBlock().HeaderBytes();
        const bool fAgree = vmFast && RandomXHashWith(vmFast, vchHeader.data(), vchHeader.size()) ==
                                          RandomXHash(vchHeader.data(), vchHeader.size());
        std::printf("fast-mode hash equals light-mode hash: %s\n", fAgree ? "yes" : "NO");
        if (!fAgree) return 1;
        const double dOne = MeasureOwnVMs(1, dSeconds, fAllFast);
        std::printf("own VM, fast, 1 thread:      %8.1f hashes/s%s\n", dOne, fAllFast ? "" : "  (not fast!)");
        if (nThreads > 1) {
            std::printf("own VMs, fast, %d threads:    %8.1f hashes/s\n", nThreads,
                        MeasureOwnVMs(nThreads, dSeconds, fAllFast));
        }
    }
    if (fTempDir) {
        std::remove((std::string(szDir) + "/debug.log").c_str());
        rmdir(szDir);
    }
    return 0;
}
