#include "mining/miner.h"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "consensus/chainparams.h"
#include "consensus/randomx_pow.h"
#include "mining/blocktemplate.h"
#include "mining/noncesearch.h"
#include "mining/participant.h"
#include "mining/payouts.h"
#include "net/netthreads.h"
#include "runtime/bignum.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "wallet/keypool.h"

CRecursiveMutex csMinerThreads{LockRank::MinerThreads, "csMinerThreads"};
int32_t nMinerThreads = 0;
std::atomic<bool> fMinerThreadsActive{false};

namespace {

// Dataset (2,080 MB) plus the scratchpad of one VM per thread, as the start-up line reports it.
constexpr int DATASET_MEGABYTES = 2080;
constexpr int MEGABYTES_PER_VM = 2;
constexpr int PARTICIPANT_RECONNECT_SECONDS = 10;

void ReserveMinerSlot() {
    LOCK(csMinerThreads);
    ++nMinerThreads;
    fMinerThreadsActive = true;
}

void ReleaseMinerSlot() {
    LOCK(csMinerThreads);
    if (nMinerThreads <= 1) {
        nMinerThreads = 0;
        fMinerThreadsActive = false;
    } else {
        --nMinerThreads;
    }
}

// The participant's reconnect loop: one session after another until mining stops or the mode changes.
bool ParticipantLoop() {
    while (fGenerateQuorins && !fStopRequested) {
        mininghooks::PoolParticipantMiner();
        if (!fGenerateQuorins) break;
        if (nMineMode == MINE_PARTICIPANT && !fStopRequested) {
            LOG_RATE_LIMITED("worker", "PoolParticipantMiner: reconnecting in 10s\n");
            SleepUnlessStopped(PARTICIPANT_RECONNECT_SECONDS * 1000);
        }
        if (!fGenerateQuorins) break;
        if (nMineMode != MINE_PARTICIPANT) break;
    }
    return true;
}

// Waits until the node has a peer to announce a block to, or /solomine says none is needed. False when
// shut-down is requested meanwhile.
bool WaitForPeers() {
    for (;;) {
        if (fStopRequested) return false;
        if (fSoloMine || PeerCount() > 0) return true;
        SleepUnlessStopped(1000);
    }
}

// Hands a solved template to the chain if its parent is still the tip. A fresh payout key is taken first,
// so the next template pays a key no earlier block of this thread has used.
void SubmitSolvedBlock(int nThread, CBlockTemplate& tmpl, const uint256& hashPow, const uint256& hashTarget,
                       std::vector<unsigned char>& vchPayout) {
    if (LogAcceptCategory("net")) {
        WriteLog("QuorinMiner:\n");
        WriteLog("RandomX proof-of-work found  \n  powhash: %s  \ntarget: %s\n", hashPow.ToHex().c_str(),
                 hashTarget.ToHex().c_str());
        tmpl.pblock->print();
    }
    LOCK(csChain);
    if (tmpl.pindexPrev != pindexBest) {
        LOG_RATE_LIMITED("net",
                         "QuorinMiner: thread %d solved for a parent that is no longer the tip, discarding\n",
                         nThread);
        return;
    }
    vchPayout = GetKeyFromPool();
    if (!ProcessBlock(nullptr, std::move(tmpl.pblock)))
        LOG_RATE_LIMITED("net", "ERROR in QuorinMiner, ProcessBlock, block not accepted\n");
}

bool SoloMiner(int nThread) {
    LOG_RATE_LIMITED("net", "QuorinMiner started\n");
    if (Params().fMinersUseDataset && !IsRandomXFastMode()) {
        const unsigned int nHardware = HardwareThreadCount();
        // The first thread builds the dataset with every core; the others wait for it inside the call.
        RandomXInitDataset(nHardware > 0 ? static_cast<int>(nHardware) : 1);
    }

    std::vector<unsigned char> vchPayout = GetKeyFromPool();
    CBigNum bnCoinbaseCounter(0);

    while (fGenerateQuorins) {
        SleepUnlessStopped(50);
        if (!WaitForPeers()) return true;

        CBlockTemplate tmpl = CreateBlockTemplate(vchPayout, bnCoinbaseCounter);
        LOG_CATEGORY("net", "\n\nRunning QuorinMiner with %d transactions in block\n",
                     static_cast<int>(tmpl.pblock->vtx.size()));

        CRandomXVM vm = RandomXCreateVM();
        if (!vm) {
            LOG_RATE_LIMITED("net", "QuorinMiner: failed to create RandomX VM\n");
            SleepUnlessStopped(1000);
            continue;
        }
        LOG_RATE_LIMITED("net", "QuorinMiner: thread %d hashing with RandomX (%s)\n", nThread,
                         vm.IsFast() ? "fast 2GB" : "light 256MB");

        const uint256 hashTarget = CBigNum::FromCompactTarget(tmpl.pblock->nBits).ToUint256();
        const CSearchWatch watch = CSearchWatch::ForTemplate(tmpl, true);
        uint256 hashPow;
        const SearchOutcome outcome = SearchNonce(
            *tmpl.pblock, hashTarget, watch,
            [&vm](const unsigned char* pHeader) { return RandomXHashWith(vm, pHeader, BLOCK_HEADER_SIZE); },
            hashPow);
        if (outcome != SearchOutcome::FOUND) continue;

        SubmitSolvedBlock(nThread, tmpl, hashPow, hashTarget, vchPayout);
        SleepUnlessStopped(500);
        if (fStopRequested) return true;
    }
    return true;
}

}  // namespace

unsigned int HardwareThreadCount() {
    return std::thread::hardware_concurrency();
}

int GetMiningThreadCount(int32_t nLimit, unsigned int nHardwareThreads) {
    if (nLimit > 0) return nLimit;
    if (nHardwareThreads < 2) return 1;
    return static_cast<int>(nHardwareThreads - 1);
}

int GetMiningThreadCount() {
    return GetMiningThreadCount(nGenProcLimit, HardwareThreadCount());
}

int StartMiningThreads() {
    const int nThreads = GetMiningThreadCount();
    int nStarted = 0;
    for (int i = 1; i <= nThreads; ++i) {
        ReserveMinerSlot();
        try {
            std::thread(ThreadQuorinMiner, i).detach();
            ++nStarted;
        } catch (const std::system_error&) {
            ReleaseMinerSlot();
            WriteLog("Error: _beginthread(ThreadQuorinMiner) failed on thread %d\n", i);
        }
    }
    WriteLog(
        "Mining with %d thread(s) of %u core(s) -- about %d MB (~2080 MB shared RandomX dataset + ~2 MB per "
        "thread)\n",
        nStarted, HardwareThreadCount(), DATASET_MEGABYTES + MEGABYTES_PER_VM * nStarted);
    return nStarted;
}

void ThreadQuorinMiner(int nThread) {
    bool fResult = false;
    if (RunLoggingExceptions("QuorinMiner()", [&] { fResult = QuorinMiner(nThread); }))
        WriteLog("QuorinMiner thread %d returned %s\n", nThread, fResult ? "true" : "false");
    ReleaseMinerSlot();
}

bool QuorinMiner(int nThread) {
    switch (nMineMode) {
        case MINE_NONE:
        case MINE_OPERATOR:
            return true;
        case MINE_PARTICIPANT:
            return ParticipantLoop();
        default:
            return SoloMiner(nThread);
    }
}

namespace mininghooks {
CSeam<bool()> PoolParticipantMiner(::PoolParticipantMiner);
}  // namespace mininghooks

void InstallMiningSeams() {
    // The pool server and its payout thread use the chain and the wallet like the mining threads do.
    nethooks::MinersActive.Install(
        [] { return fMinerThreadsActive.load() || nPoolThreadsInChain.load() > 0; });
    nethooks::MinerThreadCount.Install([] {
        LOCK(csMinerThreads);
        return static_cast<int>(nMinerThreads);
    });
}
