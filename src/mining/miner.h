// The mining threads: how many start, the per-thread loop that picks solo mining or the pool participant
// by nMineMode, and the solo miner itself (payout key from the key pool, template, nonce search with a
// per-thread RandomX VM, submission through ProcessBlock). Defines nMinerThreads and fMinerThreadsActive,
// both written under csMinerThreads; StopNode polls the flag and the diagnostics report reads the count,
// each through a seam InstallMiningSeams installs.
// StartMiningThreads runs on the main thread at start-up; everything else on the mining threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/seam.h"
#include "runtime/sync.h"

extern CRecursiveMutex csMinerThreads;
// Mining threads started and not yet finished.
extern int32_t nMinerThreads;  // guarded by csMinerThreads
// Set while any mining thread may still touch the chain, the pool or the wallet; written under
// csMinerThreads, read by StopNode without a lock. Shut-down waits for it before closing the databases.
extern std::atomic<bool> fMinerThreadsActive;

// The hardware thread count, 0 when the machine does not report it.
unsigned int HardwareThreadCount();

// nLimit when above 0; otherwise every hardware thread but one, and 1 when fewer than 2 are reported.
int GetMiningThreadCount(int32_t nLimit, unsigned int nHardwareThreads);
// The same for /genproclimit and this machine.
int GetMiningThreadCount();

// Starts GetMiningThreadCount() detached ThreadQuorinMiner threads numbered from 1 and logs how many run
// and the memory they use. A thread that cannot be created is logged and not retried. Each thread is
// counted in nMinerThreads (and fMinerThreadsActive raised) before it is created, so a stop that comes
// at once still waits for it. Returns the number started.
int StartMiningThreads();

// Body of mining thread nThread: runs QuorinMiner, logs what it returned, reports an exception with the
// label "QuorinMiner()" (the thread then ends; the others carry on), and finally gives up its count,
// clearing fMinerThreadsActive when it was the last. Expects its count taken by StartMiningThreads.
void ThreadQuorinMiner(int nThread);

// By nMineMode: none and operator return true at once, participant runs the pool participant loop, any
// other mode solo-mines until fGenerateQuorins is cleared or shut-down is requested (true).
bool QuorinMiner(int nThread);

// Joins the miners to the peer network (seams of net/netthreads.h): StopNode waits while
// fMinerThreadsActive is set or a pool thread still uses the chain (nethooks::MinersActive), and the
// diagnostics report counts the running mining threads (nethooks::MinerThreadCount, nMinerThreads under
// csMinerThreads). Start-up calls it before StartNode.
void InstallMiningSeams();

namespace mininghooks {
// One session of the pool participant miner; returns when it disconnects or shut-down is requested. A
// seam (runtime/seam.h) for tests, which install a stand-in participant; production installs nothing.
// Default: ::PoolParticipantMiner (mining/participant.h).
extern CSeam<bool()> PoolParticipantMiner;
}  // namespace mininghooks
