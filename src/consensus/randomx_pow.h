// The RandomX engine: the process-wide RandomX state (one fixed key, so one cache and at most one
// dataset per process), the shared light-mode verifier behind csRandomXVerifier and per-thread VMs for
// the miners. The target test and the retarget rule are in consensus/difficulty.h.
// csRandomXVerifier guards the verifier VM; csRandomXDataset guards the dataset build. Every thread that
// checks blocks or shares calls RandomXHash; miner threads own their VMs and hash without a lock.
#pragma once

#include <randomx.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/sync.h"
#include "runtime/uint256.h"

// The RandomX cache key. It never changes, so the cache and dataset are built once per process.
constexpr std::string_view strRandomXKey = "Orvalith/RandomX/v1/one-cpu-one-vote";

struct RandomXVMFree {
    void operator()(randomx_vm* p) const { randomx_destroy_vm(p); }
};

// ---- Process-wide RandomX state ----
// Built once and deliberately never released: detached threads (peers, miners) may still be hashing
// while static destructors run at exit. A failed set-up releases whatever it had built.
// nRandomXFlags and pRandomXCache are written once by RandomXInit before fRandomXInitialized is raised
// and are read-only afterwards; the cache is immutable once initialised, so any number of VMs read it.
extern randomx_flags nRandomXFlags;
extern randomx_cache* pRandomXCache;
extern std::atomic<bool> fRandomXInitialized;

extern CRecursiveMutex csRandomXVerifier;
extern randomx_vm* pRandomXVerifier;  // guarded by csRandomXVerifier

extern CRecursiveMutex csRandomXDataset;
// Guarded by csRandomXDataset until fRandomXDatasetReady is raised; immutable and lock-free to read after.
extern randomx_dataset* pRandomXDataset;
extern std::atomic<bool> fRandomXDatasetReady;

// Sets up light mode once per process: flags (the library's recommendation, with large pages when the
// system provides them, else "RandomX: large pages not available, using ordinary pages" is logged), the
// 256 MB cache (retried with flags 0 when the recommended flags cannot allocate it), the cache key and
// the shared verifier. Later calls return true
// at once. Fails with false and "ERROR: RandomX: failed to allocate cache (256 MB)" or "ERROR: RandomX:
// failed to create verification VM"; a later call tries again.
bool RandomXInit();

// The RandomX hash of the bytes on the shared verifier, one caller at a time; once the dataset is
// built the verifier hashes in fast mode (the same hash, sooner). The 32 output bytes are
// the uint256 in storage order. Runs RandomXInit if needed; if that fails the result is all ones, a
// value no valid target admits, so a node that cannot hash never accepts work.
uint256 RandomXHash(const void* pData, size_t nLen);

// Number of hashes RandomXHash has computed in this process (lets tests prove that a check rejected
// its input before paying for a hash).
uint64_t RandomXVerifyCount();
// Time those hashes took, summed, in microseconds: what a chain replay cannot go below.
uint64_t RandomXVerifyMicros();

// Builds the ~2 GB dataset for fast mode with nThreads worker threads (at least one), once per process,
// on large pages where the system provides them, logging "RandomX: dataset N% built" every 10%.
// Callers that arrive during a build wait for it and then return true. False when RandomXInit fails or
// the dataset cannot be allocated ("RandomX: not enough memory for the 2 GB dataset, staying in light
// mode"); light mode carries on and a later call tries again.
bool RandomXInitDataset(int nThreads);

// True once the dataset is built.
bool IsRandomXFastMode();

// A RandomX VM owned by one thread (a miner): fast mode over the dataset when it was ready at creation,
// else light mode over the cache. Move-only; the VM is destroyed with its owner.
class CRandomXVM {
public:
    CRandomXVM() = default;
    CRandomXVM(randomx_vm* pvm, bool fFastIn) : vm_(pvm), fFast_(pvm != nullptr && fFastIn) {}
    CRandomXVM(CRandomXVM&&) noexcept = default;
    CRandomXVM& operator=(CRandomXVM&&) noexcept = default;

    randomx_vm* get() const { return vm_.get(); }
    explicit operator bool() const { return vm_ != nullptr; }
    // True when the VM reads the dataset (fast mode), false for a light-mode VM or none.
    bool IsFast() const { return fFast_; }

private:
    std::unique_ptr<randomx_vm, RandomXVMFree> vm_;
    bool fFast_ = false;
};

// A fresh VM for the calling thread; empty when RandomXInit or the VM creation fails (the caller
// reports it).
CRandomXVM RandomXCreateVM();

// The RandomX hash of the bytes on the caller's own VM, without any lock. An empty VM gives all ones,
// which meets no target, so a miner without a VM can never announce a block.
uint256 RandomXHashWith(CRandomXVM& vm, const void* pData, size_t nLen);
