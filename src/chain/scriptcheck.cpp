// The worker threads that share a block's input script checks.
#include "chain/scriptcheck.h"

#include <algorithm>
#include <atomic>

namespace {

// Checks taken at once by one thread: a few, so that the threads finish close together.
constexpr size_t CHECKS_PER_TAKE = 8;

// What became of one check.
enum CheckState : unsigned char { CHECK_NOT_RUN = 0, CHECK_PASSED, CHECK_FAILED, CHECK_THREW };

std::atomic<bool> fQueueStarted{false};

}  // namespace

bool CScriptCheck::operator()() const {
    return VerifyInputScript(scriptPubKey, *ptxTo, nIn, nHashType);
}

struct CScriptCheckQueue::Batch {
    explicit Batch(const std::vector<CScriptCheck>& vChecksIn)
        : vChecks(vChecksIn), vState(vChecksIn.size(), CHECK_NOT_RUN), vException(vChecksIn.size()) {}

    const std::vector<CScriptCheck>& vChecks;
    // One element per check, each written by the one thread that ran it.
    std::vector<unsigned char> vState;
    std::vector<std::exception_ptr> vException;
    // The next check nobody has taken, and the lowest index known to fail: checks above it need not run.
    std::atomic<size_t> nNext{0};
    std::atomic<size_t> nFirstFailed{NONE_FAILED};
    // Workers inside this batch; guarded by the queue's cs.
    int nWorkersIn = 0;

    void NoteFailed(size_t i) {
        size_t nSeen = nFirstFailed.load(std::memory_order_relaxed);
        while (i < nSeen && !nFirstFailed.compare_exchange_weak(nSeen, i, std::memory_order_relaxed)) {
        }
    }
};

CScriptCheckQueue::CScriptCheckQueue(unsigned int nWorkers) {
    vWorkers.reserve(nWorkers);
    for (unsigned int i = 0; i < nWorkers; ++i) vWorkers.emplace_back([this] { WorkerLoop(); });
}

CScriptCheckQueue::~CScriptCheckQueue() {
    Stop();
}

void CScriptCheckQueue::Stop() {
    std::vector<std::thread> vJoin;
    {
        CUniqueLock lock(cs);
        fStop = true;
        vJoin.swap(vWorkers);
    }
    cvWork.notify_all();
    for (std::thread& thread : vJoin) thread.join();
}

unsigned int CScriptCheckQueue::Workers() const {
    CUniqueLock lock(cs);
    return static_cast<unsigned int>(vWorkers.size());
}

void CScriptCheckQueue::Work(Batch& batch) {
    const size_t nChecks = batch.vChecks.size();
    while (true) {
        const size_t nBegin = batch.nNext.fetch_add(CHECKS_PER_TAKE, std::memory_order_relaxed);
        if (nBegin >= nChecks) return;
        const size_t nEnd = std::min(nChecks, nBegin + CHECKS_PER_TAKE);
        for (size_t i = nBegin; i < nEnd; ++i) {
            // A failure earlier in the batch already decides it.
            if (i > batch.nFirstFailed.load(std::memory_order_relaxed)) continue;
            try {
                const bool fOk = batch.vChecks[i]();
                batch.vState[i] = fOk ? CHECK_PASSED : CHECK_FAILED;
                if (!fOk) batch.NoteFailed(i);
            } catch (...) {
                batch.vException[i] = std::current_exception();
                batch.vState[i] = CHECK_THREW;
                batch.NoteFailed(i);
            }
        }
    }
}

void CScriptCheckQueue::WorkerLoop() {
    uint64_t nSeen = 0;
    while (true) {
        Batch* pMine = nullptr;
        {
            CUniqueLock lock(cs);
            cvWork.wait(lock, [&] { return fStop || (pBatch != nullptr && nGeneration != nSeen); });
            if (fStop) return;
            nSeen = nGeneration;
            pMine = pBatch;
            ++pMine->nWorkersIn;
        }
        Work(*pMine);
        {
            CUniqueLock lock(cs);
            --pMine->nWorkersIn;
        }
        cvDone.notify_all();
    }
}

size_t CScriptCheckQueue::RunAll(const std::vector<CScriptCheck>& vChecks) {
    if (vChecks.empty()) return NONE_FAILED;
    Batch batch(vChecks);

    bool fShared = false;
    {
        CUniqueLock lock(cs);
        // A batch of one take is the caller's alone: a worker woken for it would only find it taken, and
        // waking it costs the caller more than the checks it could share.
        if (!vWorkers.empty() && vChecks.size() > CHECKS_PER_TAKE) {
            cvDone.wait(lock, [&] { return pBatch == nullptr; });
            pBatch = &batch;
            ++nGeneration;
            fShared = true;
        }
    }
    if (fShared) cvWork.notify_all();

    Work(batch);

    if (fShared) {
        {
            CUniqueLock lock(cs);
            // Every check is taken once the caller's own loop ends; wait for the workers still running
            // theirs.
            cvDone.wait(lock, [&] { return batch.nWorkersIn == 0; });
            pBatch = nullptr;
        }
        cvDone.notify_all();
    }

    // The first check, in order, that did not pass decides; every check before it ran and passed.
    for (size_t i = 0; i < vChecks.size(); ++i) {
        if (batch.vState[i] == CHECK_FAILED) return i;
        if (batch.vState[i] == CHECK_THREW) std::rethrow_exception(batch.vException[i]);
    }
    return NONE_FAILED;
}

CScriptCheckQueue& ScriptCheckQueue() {
    static CScriptCheckQueue queue([] {
        const unsigned int nCores = std::thread::hardware_concurrency();
        return std::clamp(nCores, 1u, 16u) - 1;
    }());
    fQueueStarted = true;
    return queue;
}

void StopScriptCheckQueue() {
    if (fQueueStarted) ScriptCheckQueue().Stop();
}
