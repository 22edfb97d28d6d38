// Consensus costs: VerifySignature per second on one core for a pay-to-key-hash input (what ConnectInputs
// pays per input), with an empty signature cache and with the input's signature already cached;
// CheckBlock on a block of about 1 MB of signed pay-to-key-hash transactions on the development chain,
// where its proof-of-work check is one light RandomX hash; and the input scripts of that block checked
// as ConnectBlock checks them (on the script-check workers), cold (empty signature cache) and warm (its
// transactions already verified when they entered the memory pool). RandomX set-up (about a second,
// once per process) is done before any timing. Prints figures only.
//
//     build/bench/consensus_bench [--seconds=N]
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chain/scriptcheck.h"
#include "consensus/block.h"
#include "consensus/chainparams.h"
#include "consensus/difficulty.h"
#include "consensus/ecdsa_verify.h"
#include "consensus/key.h"
#include "consensus/limits.h"
#include "consensus/randomx_pow.h"
#include "consensus/script.h"
#include "consensus/sigcache.h"
#include "consensus/transaction.h"
#include "runtime/hash.h"
#include "runtime/options.h"
#include "runtime/util.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread or of the whole process: on a machine shared with other work the wall
// clock also counts the time the benchmark waited for a core, the CPU clocks only the work done.
double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// A transaction paying nValue to the key, and one spending its output 0 back to the key, signed
// SIGHASH_ALL with a pay-to-key-hash scriptSig.
struct SignedSpend {
    CTransaction txFrom;
    CTransaction txTo;
};

SignedSpend MakeSignedSpend(const CKey& key, uint32_t nTag) {
    const std::vector<unsigned char> vchPubKey = key.GetPubKey();
    const CScript scriptPubKey = PayToKeyHashScript(Hash160(vchPubKey));
    SignedSpend s;
    s.txFrom.vin.emplace_back(COutPoint(uint256(nTag + 1), 0), CScript() << OP_1);
    s.txFrom.vout.emplace_back(10 * UNITS_PER_COIN, scriptPubKey);
    s.txTo.vin.emplace_back(COutPoint(s.txFrom.GetHash(), 0));
    s.txTo.vout.emplace_back(6 * UNITS_PER_COIN, scriptPubKey);
    s.txTo.vout.emplace_back(4 * UNITS_PER_COIN - UNITS_PER_CENT, scriptPubKey);

    std::vector<unsigned char> vchSig;
    if (!key.Sign(SignatureHash(scriptPubKey, s.txTo, 0, SIGHASH_ALL), vchSig)) {
        std::fprintf(stderr, "signing failed\n");
        std::exit(1);
    }
    vchSig.push_back(static_cast<unsigned char>(SIGHASH_ALL));
    s.txTo.vin[0].scriptSig = CScript() << vchSig << vchPubKey;
    return s;
}

// Runs VerifySignature on the input for about dSeconds and prints the rate; fCold empties the signature
// cache before every call.
void TimeVerifySignature(const SignedSpend& s, double dSeconds, bool fCold) {
    uint64_t nCount = 0;
    double dElapsed = 0;
    const Clock::time_point start = Clock::now();
    const double dCpuStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    do {
        if (fCold) SignatureCache().Clear();
        if (!VerifySignature(s.txFrom, s.txTo, 0, 0)) std::exit(1);
        ++nCount;
        dElapsed = SecondsSince(start);
    } while (dElapsed < dSeconds);
    const double dCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - dCpuStart;
    const double n = static_cast<double>(nCount);
    std::printf(
        "VerifySignature (pay-to-key-hash input, one core, %s): %.0f per second of CPU time (%.1f us "
        "each); %.0f per second of wall time (%llu in %.2f s)\n",
        fCold ? "empty signature cache" : "signature cached", n / dCpu, 1e6 * dCpu / n, n / dElapsed,
        static_cast<unsigned long long>(nCount), dElapsed);
}

void BenchVerifySignature(const CKey& key, double dSeconds) {
    const SignedSpend s = MakeSignedSpend(key, 0);
    if (!VerifySignature(s.txFrom, s.txTo, 0, 0)) {
        std::fprintf(stderr, "the benchmark input does not verify\n");
        std::exit(1);
    }
    TimeVerifySignature(s, dSeconds, true);
    TimeVerifySignature(s, dSeconds / 3, false);
    SignatureCache().Clear();

    // The floor under the first figure: the ECDSA check alone, on a parsed key.
    const uint256 hash = SignatureHash(s.txFrom.vout[0].scriptPubKey, s.txTo, 0, SIGHASH_ALL);
    std::vector<unsigned char> vchSig;
    if (!key.Sign(hash, vchSig)) std::exit(1);
    CEcdsaPubKey pubkey;
    if (!pubkey.Parse(key.GetPubKey()) || !pubkey.Verify(hash, vchSig)) std::exit(1);
    uint64_t nCount = 0;
    const Clock::time_point start = Clock::now();
    const double dCpuStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    do {
        if (!pubkey.Verify(hash, vchSig)) std::exit(1);
        ++nCount;
    } while (SecondsSince(start) < dSeconds / 3);
    std::printf("  of which the ECDSA check (libsecp256k1): %.1f us of CPU time\n",
                1e6 * (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - dCpuStart) / static_cast<double>(nCount));
}

// The input script checks of the block as ConnectBlock runs them: the best wall time of nRounds in ms,
// and the CPU time of all threads in that round. fCold empties the signature cache before each round;
// otherwise the cache holds every signature (as after pool admission).
struct BlockTiming {
    double dWallMs = 1e9;
    double dCpuMs = 0;
};

BlockTiming TimeBlockChecks(CScriptCheckQueue& queue, const std::vector<CScriptCheck>& vChecks, int nRounds,
                            bool fCold) {
    BlockTiming best;
    for (int i = 0; i < nRounds; ++i) {
        if (fCold) SignatureCache().Clear();
        const Clock::time_point start = Clock::now();
        const double dCpuStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        if (queue.RunAll(vChecks) != CScriptCheckQueue::NONE_FAILED) {
            std::fprintf(stderr, "an input of the benchmark block failed\n");
            std::exit(1);
        }
        const double dWall = 1e3 * SecondsSince(start);
        if (dWall < best.dWallMs) best = {dWall, 1e3 * (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - dCpuStart)};
    }
    return best;
}

void BenchCheckBlock(const CKey& key, int nRounds) {
    // Fill a block with signed spends up to about BLOCK_SIZE_CAP bytes.
    CBlock block;
    block.hashPrevBlock = uint256(1);
    block.nTime = static_cast<uint32_t>(NetworkTime());
    block.nBits = Params().nPowLimitCompact;
    CTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint(), CScript() << 1 << std::vector<unsigned char>(4, 7));
    coinbase.vout.emplace_back(BLOCK_SUBSIDY, PayToKeyHashScript(Hash160(key.GetPubKey())));
    block.vtx.push_back(coinbase);

    std::vector<CTransaction> vFrom;
    const Clock::time_point startBuild = Clock::now();
    size_t nSize = SerializedLength(block, STREAM_NET);
    const size_t nTarget = BLOCK_SIZE_CAP - 1000;
    for (uint32_t nTag = 1;; ++nTag) {
        SignedSpend s = MakeSignedSpend(key, nTag);
        const size_t nTxSize = SerializedLength(s.txTo, STREAM_NET);
        if (nSize + nTxSize + 4 > nTarget) break;
        nSize += nTxSize;
        block.vtx.push_back(std::move(s.txTo));
        vFrom.push_back(std::move(s.txFrom));
    }
    const double dBuild = SecondsSince(startBuild);

    // One light hash per nonce on the development chain; about every second nonce is a block.
    block.hashMerkleRoot = block.ComputeMerkleTree();
    while (true) {
        const std::vector<unsigned char> vchHeader = block.HeaderBytes();
        if (HashMeetsTarget(RandomXHash(vchHeader.data(), vchHeader.size()), block.nBits)) break;
        ++block.nNonce;
    }

    const size_t nBytes = SerializedLength(block, STREAM_NET);
    std::printf("block: %zu transactions, %zu bytes (built and signed in %.2f s)\n", block.vtx.size(), nBytes,
                dBuild);

    double dBest = 1e9, dTotal = 0;
    for (int i = 0; i < nRounds; ++i) {
        const Clock::time_point start = Clock::now();
        const bool fOk = CheckBlock(block);
        const double d = SecondsSince(start);
        if (!fOk) {
            std::fprintf(stderr, "CheckBlock rejected the benchmark block\n");
            std::exit(1);
        }
        dBest = std::min(dBest, d);
        dTotal += d;
    }
    std::printf("CheckBlock (~1 MB, one light RandomX hash): best %.1f ms, mean %.1f ms over %d runs\n",
                1e3 * dBest, 1e3 * dTotal / nRounds, nRounds);

    // The share of the proof-of-work hash in that figure.
    const std::vector<unsigned char> vchHeader = block.HeaderBytes();
    double dHashBest = 1e9;
    for (int i = 0; i < nRounds; ++i) {
        const Clock::time_point start = Clock::now();
        RandomXHash(vchHeader.data(), vchHeader.size());
        dHashBest = std::min(dHashBest, SecondsSince(start));
    }
    std::printf("  of which the light RandomX hash of the header: best %.1f ms\n", 1e3 * dHashBest);

    // What connecting the block adds on top: the script of every input.
    std::vector<CScriptCheck> vChecks;
    for (size_t i = 1; i < block.vtx.size(); ++i)
        vChecks.push_back(CScriptCheck{vFrom[i - 1].vout[0].scriptPubKey, &block.vtx[i], 0, 0});
    CScriptCheckQueue& queue = ScriptCheckQueue();
    CScriptCheckQueue queueAlone(0);
    const BlockTiming coldAlone = TimeBlockChecks(queueAlone, vChecks, nRounds, true);
    const BlockTiming cold = TimeBlockChecks(queue, vChecks, nRounds, true);
    // Warm: the pool admitted every transaction of the block first, which verified each signature once.
    SignatureCache().Clear();
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (!VerifySignature(vFrom[i - 1], block.vtx[i], 0, 0)) std::exit(1);
    }
    const BlockTiming warm = TimeBlockChecks(queue, vChecks, nRounds, false);
    const BlockTiming warmAlone = TimeBlockChecks(queueAlone, vChecks, nRounds, false);
    std::printf(
        "input scripts of that block (%zu inputs), best of %d (wall time; CPU time of all threads):\n",
        vChecks.size(), nRounds);
    std::printf(
        "  cold (empty signature cache): %.1f ms (%.1f ms CPU) on %u worker(s) and the caller; "
        "%.1f ms (%.1f ms CPU) on the caller alone\n",
        cold.dWallMs, cold.dCpuMs, queue.Workers(), coldAlone.dWallMs, coldAlone.dCpuMs);
    std::printf(
        "  warm (verified in the memory pool): %.1f ms (%.1f ms CPU) on %u worker(s) and the caller; "
        "%.1f ms (%.1f ms CPU) on the caller alone\n",
        warm.dWallMs, warm.dCpuMs, queue.Workers(), warmAlone.dWallMs, warmAlone.dCpuMs);
    SignatureCache().Clear();
}

}  // namespace

int main(int argc, char* argv[]) {
    double dSeconds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) dSeconds = std::max(0.1, std::atof(argv[i] + 10));
    }

    // Log lines (the RandomX set-up) go to a scratch data directory, not the user's.
    char szDir[] = "/tmp/orv-consensus-bench-XXXXXX";
    const bool fTempDir = mkdtemp(szDir) != nullptr;
    if (fTempDir) strDataDir = szDir;

    SelectParams(true);
    const Clock::time_point startInit = Clock::now();
    if (!RandomXInit()) {
        std::fprintf(stderr, "RandomX set-up failed\n");
        return 1;
    }
    std::printf("RandomX set-up (not part of the figures below): %.2f s\n", SecondsSince(startInit));
    // Other work on the machine shows in every figure below.
    double dLoad = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &dLoad) != 1) dLoad = 0;
        std::fclose(f);
    }
    std::printf("hardware threads: %u, load average (1 min): %.2f\n", std::thread::hardware_concurrency(),
                dLoad);

    CKey key;
    key.MakeNewKey();
    BenchVerifySignature(key, dSeconds);
    BenchCheckBlock(key, 5);

    StopScriptCheckQueue();
    if (fTempDir) {
        unlink((std::string(szDir) + "/debug.log").c_str());
        rmdir(szDir);
    }
    return 0;
}
