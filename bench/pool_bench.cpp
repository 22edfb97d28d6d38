// The pool's two hashing figures. Participant: one thread's hash rate through the participant's own
// hashing bursts (header patching, the share comparison, the clock check, and between bursts a socket
// check without waiting) next to a bare loop of the same VM's hashes, in hashes per second of the
// thread's CPU time; the goal is at least 98% of the bare rate, else exit code 1. Pool: share
// verifications per second the event loop can make (the miner's own block, its header, one hash), on the
// shared light-mode verifier and, with --fast, on a VM over the dataset.
//
//     build/bench/pool_bench [--seconds=N] [--fast]
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "consensus/block.h"
#include "consensus/genesis.h"
#include "consensus/randomx_pow.h"
#include "mining/participant.h"
#include "mining/pool_server.h"
#include "runtime/options.h"
#include "runtime/util.h"

namespace {

constexpr double MIN_PARTICIPANT_PERCENT = 98.0;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

volatile unsigned char g_nSink = 0;

// Bare hashes for about dSeconds of CPU: hashes per CPU second.
double RawRate(CRandomXVM& vm, double dSeconds) {
    std::vector<unsigned char> header = BuildGenesisBlock().HeaderBytes();
    uint64_t n = 0;
    const double dStart = ThreadCpuSeconds();
    while (ThreadCpuSeconds() - dStart < dSeconds) {
        std::memcpy(&header[76], &n, 4);
        g_nSink = static_cast<unsigned char>(g_nSink ^
                                             RandomXHashWith(vm, header.data(), header.size()).begin()[0]);
        ++n;
    }
    return static_cast<double>(n) / (ThreadCpuSeconds() - dStart);
}

// The participant's bursts with a socket check after each, as its main loop runs them.
double ParticipantRate(CRandomXVM& vm, double dSeconds) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    CParticipantState st;
    const std::vector<unsigned char> header = BuildGenesisBlock().HeaderBytes();
    std::memcpy(st.header, header.data(), 80);
    st.fHaveJob = true;  // a target of zero: no share, as for almost every hash
    const double dStart = ThreadCpuSeconds();
    while (ThreadCpuSeconds() - dStart < dSeconds) {
        HashBurst(st, vm, [](const std::string&) { return true; });
        pollfd pfd{fds[0], POLLIN, 0};
        ::poll(&pfd, 1, 0);
    }
    const double dRate = static_cast<double>(st.nHashes) / (ThreadCpuSeconds() - dStart);
    ::close(fds[0]);
    ::close(fds[1]);
    return dRate;
}

// Share checks as the event loop makes them: hashes per second of CPU time.
template <typename HashFn>
double VerifyRate(HashFn&& hash, double dSeconds) {
    const CBlock templateBlock = BuildGenesisBlock();
    uint64_t n = 0;
    const double dStart = ThreadCpuSeconds();
    while (ThreadCpuSeconds() - dStart < dSeconds) {
        CBlock block = MinerSpecificBlock(templateBlock, static_cast<int32_t>(n % 1000 + 1));
        block.nNonce = static_cast<uint32_t>(n);
        const std::vector<unsigned char> vch = block.HeaderBytes();
        g_nSink = static_cast<unsigned char>(g_nSink ^ hash(vch.data()).begin()[0]);
        ++n;
    }
    return static_cast<double>(n) / (ThreadCpuSeconds() - dStart);
}

// Alternates short rounds of both loops so that a busy machine slows both alike.
bool Participant(const char* pszMode, CRandomXVM& vm, double dSeconds) {
    constexpr int ROUNDS = 6;
    double dRaw = 0, dPart = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        dRaw += RawRate(vm, dSeconds / ROUNDS);
        dPart += ParticipantRate(vm, dSeconds / ROUNDS);
    }
    dRaw /= ROUNDS;
    dPart /= ROUNDS;
    const double dPercent = dRaw > 0 ? 100.0 * dPart / dRaw : 0;
    std::printf("participant %-5s raw %.1f H/s, participant %.1f H/s per thread: %.1f%% (goal >= %.0f%%)\n",
                pszMode, dRaw, dPart, dPercent, MIN_PARTICIPANT_PERCENT);
    return dPercent >= MIN_PARTICIPANT_PERCENT;
}

}  // namespace

int main(int argc, char* argv[]) {
    double dSeconds = 12.0;
    bool fFast = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            dSeconds = std::max(0.1, std::atof(argv[i] + 10));
        } else if (std::strcmp(argv[i], "--fast") == 0) {
            fFast = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds=N] [--fast]\n", argv[0]);
            return 1;
        }
    }
    char szDir[] = "/tmp/pool_bench.XXXXXX";
    const bool fTempDir = mkdtemp(szDir) != nullptr;
    if (fTempDir) strDataDir = szDir;

    int nRet = 0;
    if (!RandomXInit()) {
        std::fprintf(stderr, "RandomXInit failed\n");
        nRet = 1;
    } else {
        CRandomXVM vmLight = RandomXCreateVM();
        if (!vmLight || !Participant("light", vmLight, dSeconds)) nRet = 1;
        std::printf(
            "pool share checks, light verifier: %.1f per second\n",
            VerifyRate([](const unsigned char* p) { return RandomXHash(p, BLOCK_HEADER_SIZE); }, dSeconds));
        if (fFast) {
            const unsigned int nHardware = std::max(1u, std::thread::hardware_concurrency());
            CRandomXVM vmFast;
            if (RandomXInitDataset(static_cast<int>(nHardware))) vmFast = RandomXCreateVM();
            if (!vmFast || !vmFast.IsFast()) {
                std::fprintf(stderr, "dataset could not be built; fast mode unavailable\n");
                nRet = 1;
            } else {
                if (!Participant("fast", vmFast, dSeconds)) nRet = 1;
                std::printf("pool share checks, fast VM: %.1f per second\n",
                            VerifyRate(
                                [&vmFast](const unsigned char* p) {
                                    return RandomXHashWith(vmFast, p, BLOCK_HEADER_SIZE);
                                },
                                dSeconds));
            }
        }
    }
    if (fTempDir) {
        std::remove((std::string(szDir) + "/debug.log").c_str());
        rmdir(szDir);
    }
    return nRet;
}
