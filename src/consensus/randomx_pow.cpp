#include "consensus/randomx_pow.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/util.h"

randomx_flags nRandomXFlags = RANDOMX_FLAG_DEFAULT;
randomx_cache* pRandomXCache = nullptr;
std::atomic<bool> fRandomXInitialized{false};

CRecursiveMutex csRandomXVerifier{LockRank::RandomXVerifier, "csRandomXVerifier"};
randomx_vm* pRandomXVerifier = nullptr;

CRecursiveMutex csRandomXDataset{LockRank::RandomXDataset, "csRandomXDataset"};
randomx_dataset* pRandomXDataset = nullptr;
std::atomic<bool> fRandomXDatasetReady{false};

namespace {

// Owners for the set-up phase only: they release what a failed set-up built; on success the handles
// are handed to the process-wide pointers above and never released.
struct RandomXCacheFree {
    void operator()(randomx_cache* p) const { randomx_release_cache(p); }
};
struct RandomXDatasetFree {
    void operator()(randomx_dataset* p) const { randomx_release_dataset(p); }
};

// Serialises the one-time set-up, so that two threads arriving together build one cache, not two.
CRecursiveMutex csRandomXSetup{LockRank::RandomXSetup, "csRandomXSetup"};

std::atomic<uint64_t> nRandomXVerifyCount{0};
std::atomic<uint64_t> nRandomXVerifyMicros{0};

// The value no target admits: reported instead of a hash whenever no hash could be computed.
uint256 UnreachableHash() {
    uint256 h;
    std::fill(h.begin(), h.end(), 0xFF);
    return h;
}

// Fast-mode hashing reads the dataset at random, so with 4 KB pages nearly every read also misses the
// TLB. Where the kernel backs advised regions with transparent huge pages, ask for them before the
// pages are first touched. Purely a speed hint: a refusal changes nothing.
void AdviseHugePages(void* p, size_t nBytes) {
    const long nPage = sysconf(_SC_PAGESIZE);
    if (p == nullptr || nPage <= 0) return;
    const uintptr_t nPageSize = static_cast<uintptr_t>(nPage);
    const uintptr_t nBegin = (reinterpret_cast<uintptr_t>(p) + nPageSize - 1) & ~(nPageSize - 1);
    const uintptr_t nEnd = (reinterpret_cast<uintptr_t>(p) + nBytes) & ~(nPageSize - 1);
    if (nEnd > nBegin) madvise(reinterpret_cast<void*>(nBegin), nEnd - nBegin, MADV_HUGEPAGE);
}

// A VM on the cache (light) or the dataset (fast). Large pages for its scratchpad may be refused even
// where the cache or dataset got them: the VM is then made on ordinary pages.
randomx_vm* CreateVM(randomx_flags flags, randomx_cache* pCache, randomx_dataset* pDataset) {
    randomx_vm* pvm = randomx_create_vm(flags, pCache, pDataset);
    if (pvm == nullptr && (flags & RANDOMX_FLAG_LARGE_PAGES))
        pvm = randomx_create_vm(static_cast<randomx_flags>(flags & ~RANDOMX_FLAG_LARGE_PAGES), pCache,
                                pDataset);
    return pvm;
}

// The fast-mode verifier, made on the first verification after the dataset is ready. Guarded by
// csRandomXVerifier; never released.
randomx_vm* pRandomXFastVerifier = nullptr;

// Dataset items a worker fills between two progress counts: small enough for a dozen lines over the
// build, large enough that counting costs nothing.
constexpr unsigned long DATASET_ITEMS_PER_STEP = 1UL << 16;

// Whether the system has large pages reserved and free ("HugePages_Free:" in /proc/meminfo). Asking the
// library for large pages where there are none costs a failed allocation, and the library loses a small
// block on each such failure, so the attempt is made only where it can succeed.
bool LargePagesFree() {
    std::ifstream meminfo("/proc/meminfo");
    std::string strName;
    long long nValue = 0;
    while (meminfo >> strName) {
        if (strName == "HugePages_Free:") return (meminfo >> nValue) && nValue > 0;
        meminfo.ignore(256, '\n');
    }
    return false;
}

}  // namespace

bool RandomXInit() {
    if (fRandomXInitialized.load(std::memory_order_acquire)) return true;
    LOCK(csRandomXSetup);
    if (fRandomXInitialized.load(std::memory_order_acquire)) return true;

    // What the library recommends for this processor (JIT, AES, argon2 code paths), plus large pages
    // where the system has them reserved: RandomX reads its memory at random, and large pages spare
    // nearly every TLB miss.
    randomx_flags flags = randomx_get_flags();
    std::unique_ptr<randomx_cache, RandomXCacheFree> cache;
    if (LargePagesFree())
        cache.reset(randomx_alloc_cache(static_cast<randomx_flags>(flags | RANDOMX_FLAG_LARGE_PAGES)));
    if (cache) {
        flags = static_cast<randomx_flags>(flags | RANDOMX_FLAG_LARGE_PAGES);
    } else {
        WriteLog("RandomX: large pages not available, using ordinary pages\n");
        cache.reset(randomx_alloc_cache(flags));
    }
    if (!cache) {
        // The recommended flags may ask for a JIT the system refuses; the portable interpreter on
        // ordinary pages still works.
        flags = RANDOMX_FLAG_DEFAULT;
        cache.reset(randomx_alloc_cache(flags));
    }
    if (!cache) return LogError("RandomX: failed to allocate cache (256 MB)");
    randomx_init_cache(cache.get(), strRandomXKey.data(), strRandomXKey.size());

    std::unique_ptr<randomx_vm, RandomXVMFree> vm(CreateVM(flags, cache.get(), nullptr));
    if (!vm) return LogError("RandomX: failed to create verification VM");

    nRandomXFlags = flags;
    pRandomXCache = cache.release();
    {
        LOCK(csRandomXVerifier);
        pRandomXVerifier = vm.release();
    }
    fRandomXInitialized.store(true, std::memory_order_release);
    WriteLog("RandomX: initialized (cache 256 MB, flags=%d)\n", static_cast<int>(nRandomXFlags));
    return true;
}

uint256 RandomXHash(const void* pData, size_t nLen) {
    if (!RandomXInit()) return UnreachableHash();
    uint256 hash;
    {
        LOCK(csRandomXVerifier);
        randomx_vm* pvm = pRandomXVerifier;
        // Once the dataset exists (a miner or pool operator built it), verification hashes in fast mode
        // too: the same hash, many times sooner. A fast VM that cannot be made leaves the light one.
        if (fRandomXDatasetReady.load(std::memory_order_acquire)) {
            if (pRandomXFastVerifier == nullptr)
                pRandomXFastVerifier =
                    CreateVM(static_cast<randomx_flags>(nRandomXFlags | RANDOMX_FLAG_FULL_MEM), nullptr,
                             pRandomXDataset);
            if (pRandomXFastVerifier != nullptr) pvm = pRandomXFastVerifier;
        }
        const auto start = std::chrono::steady_clock::now();
        randomx_calculate_hash(pvm, pData, nLen, hash.data());
        const auto elapsed = std::chrono::steady_clock::now() - start;
        nRandomXVerifyMicros.fetch_add(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()),
            std::memory_order_relaxed);
    }
    nRandomXVerifyCount.fetch_add(1, std::memory_order_relaxed);
    return hash;
}

uint64_t RandomXVerifyCount() {
    return nRandomXVerifyCount.load(std::memory_order_relaxed);
}

uint64_t RandomXVerifyMicros() {
    return nRandomXVerifyMicros.load(std::memory_order_relaxed);
}

bool RandomXInitDataset(int nThreads) {
    if (!RandomXInit()) return false;

    LOCK(csRandomXDataset);
    if (fRandomXDatasetReady.load(std::memory_order_acquire)) return true;

    // Large pages matter most here: fast-mode hashing reads the 2 GB at random.
    const randomx_flags flagsDataset = static_cast<randomx_flags>(nRandomXFlags | RANDOMX_FLAG_FULL_MEM);
    std::unique_ptr<randomx_dataset, RandomXDatasetFree> dataset;
    if (LargePagesFree())
        dataset.reset(
            randomx_alloc_dataset(static_cast<randomx_flags>(flagsDataset | RANDOMX_FLAG_LARGE_PAGES)));
    if (!dataset) {
        if (nRandomXFlags & RANDOMX_FLAG_LARGE_PAGES)
            WriteLog("RandomX: large pages not available for the dataset, using ordinary pages\n");
        dataset.reset(
            randomx_alloc_dataset(static_cast<randomx_flags>(flagsDataset & ~RANDOMX_FLAG_LARGE_PAGES)));
    }
    if (!dataset) {
        WriteLog("RandomX: not enough memory for the 2 GB dataset, staying in light mode\n");
        return false;
    }

    const unsigned long nItems = randomx_dataset_item_count();
    AdviseHugePages(randomx_get_dataset_memory(dataset.get()), nItems * RANDOMX_DATASET_ITEM_SIZE);
    nThreads = std::max(1, nThreads);
    WriteLog("RandomX: initializing ~2 GB dataset with %d threads...\n", nThreads);

    // Worker i fills its own slice; the last one also takes the remainder. The cache is only read. Each
    // worker counts the items it has filled, and this thread reports the progress every 10%.
    const unsigned long nPerThread = nItems / static_cast<unsigned long>(nThreads);
    std::atomic<unsigned long> nFilled{0};
    {
        std::vector<std::jthread> vWorkers;
        vWorkers.reserve(static_cast<size_t>(nThreads));
        for (int i = 0; i < nThreads; ++i) {
            const unsigned long nStart = static_cast<unsigned long>(i) * nPerThread;
            const unsigned long nCount = (i == nThreads - 1) ? nItems - nStart : nPerThread;
            randomx_dataset* pDataset = dataset.get();
            auto fill = [pDataset, nStart, nCount, &nFilled] {
                for (unsigned long nDone = 0; nDone < nCount;) {
                    const unsigned long nStep = std::min(DATASET_ITEMS_PER_STEP, nCount - nDone);
                    randomx_init_dataset(pDataset, pRandomXCache, nStart + nDone, nStep);
                    nDone += nStep;
                    nFilled.fetch_add(nStep, std::memory_order_relaxed);
                }
            };
            try {
                vWorkers.emplace_back(fill);
            } catch (const std::system_error&) {
                fill();  // no thread to spare: this slice is filled here, just more slowly
            }
        }
        int nReported = 0;
        for (unsigned long n; (n = nFilled.load(std::memory_order_relaxed)) < nItems;) {
            const int nPercent = static_cast<int>(100 * n / nItems);
            if (nPercent / 10 > nReported / 10) {
                nReported = nPercent;
                WriteLog("RandomX: dataset %d%% built\n", nPercent / 10 * 10);
            }
            SleepMillis(200);
        }
    }  // jthreads join here

    pRandomXDataset = dataset.release();
    fRandomXDatasetReady.store(true, std::memory_order_release);
    WriteLog("RandomX: dataset ready (fast mode active)\n");
    return true;
}

bool IsRandomXFastMode() {
    return fRandomXDatasetReady.load(std::memory_order_acquire);
}

CRandomXVM RandomXCreateVM() {
    if (!RandomXInit()) return CRandomXVM();
    if (fRandomXDatasetReady.load(std::memory_order_acquire)) {
        // The dataset never changes or goes away once ready, so it is read without csRandomXDataset.
        return CRandomXVM(CreateVM(static_cast<randomx_flags>(nRandomXFlags | RANDOMX_FLAG_FULL_MEM), nullptr,
                                   pRandomXDataset),
                          true);
    }
    return CRandomXVM(CreateVM(nRandomXFlags, pRandomXCache, nullptr), false);
}

uint256 RandomXHashWith(CRandomXVM& vm, const void* pData, size_t nLen) {
    if (!vm) return UnreachableHash();
    uint256 hash;
    randomx_calculate_hash(vm.get(), pData, nLen, hash.data());
    return hash;
}
