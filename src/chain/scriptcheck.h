// Input script checks of a block run on every core: ConnectBlock collects one CScriptCheck per input
// while it records the block's spends, then hands them all to the process-wide CScriptCheckQueue, whose
// worker threads and the calling thread share them. The result is the one a single thread walking the
// checks in block order would reach: the first failing check decides. Workers start on first use and are
// joined by StopScriptCheckQueue at shutdown. The queue's lock (LockRank ScriptCheckQueue) is taken inside
// csChain by the connecting thread and alone by the workers; no check runs under it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "consensus/script.h"
#include "consensus/transaction.h"
#include "runtime/sync.h"

// One input's script run: scriptSig of input nIn of *ptxTo, then the spent output's locking script.
// ptxTo must outlive the check (ConnectBlock's block does).
struct CScriptCheck {
    CScript scriptPubKey;
    const CTransaction* ptxTo = nullptr;
    unsigned int nIn = 0;
    int nHashType = 0;

    bool operator()() const;
};

class CScriptCheckQueue {
public:
    // A queue with nWorkers threads besides the caller (0: every check runs on the caller).
    explicit CScriptCheckQueue(unsigned int nWorkers);
    ~CScriptCheckQueue();
    CScriptCheckQueue(const CScriptCheckQueue&) = delete;
    CScriptCheckQueue& operator=(const CScriptCheckQueue&) = delete;

    static constexpr size_t NONE_FAILED = static_cast<size_t>(-1);

    // Runs every check and returns the index of the first one (in vector order) that fails, or
    // NONE_FAILED. Checks after a known failure may be skipped; every check before the returned one has
    // run and passed. An exception thrown by a check is rethrown here when that check would have
    // decided. One batch at a time: concurrent callers wait for each other.
    size_t RunAll(const std::vector<CScriptCheck>& vChecks);

    // Ends and joins the workers; later batches run on the caller alone.
    void Stop();
    unsigned int Workers() const;

private:
    struct Batch;

    void WorkerLoop();
    // Takes and runs checks of the batch until none is left.
    static void Work(Batch& batch);

    mutable CMutex cs{LockRank::ScriptCheckQueue, "csScriptCheckQueue"};
    // Workers wait here for a batch; callers wait on cvDone for the workers to leave their batch and
    // for an earlier caller's batch to end.
    std::condition_variable_any cvWork;
    std::condition_variable_any cvDone;
    std::vector<std::thread> vWorkers;
    Batch* pBatch = nullptr;
    uint64_t nGeneration = 0;
    bool fStop = false;
};

// The process-wide queue: one worker per hardware thread beyond the first, started on first use.
CScriptCheckQueue& ScriptCheckQueue();
// Joins the process-wide queue's workers (a no-op when they never started). Called at shutdown.
void StopScriptCheckQueue();
