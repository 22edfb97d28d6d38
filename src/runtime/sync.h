// Locks of the node: the recursive mutex every process-wide table is guarded by, one scoped
// guard and one try-lock guard. No code locks or unlocks a mutex by hand.
// Documented nesting order: csChain -> csMemPool -> walletTxLock -> keyPoolLock -> keyMapsLock.
#pragma once

#include <mutex>

using CRecursiveMutex = std::recursive_mutex;

// Holds the mutex for the enclosing braced block.
class CLockGuard {
public:
    explicit CLockGuard(CRecursiveMutex& cs) : lock_(cs) {}
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    std::unique_lock<CRecursiveMutex> lock_;
};

// Takes the mutex only if it is free; test owns_lock() before touching the guarded data.
class CTryLockGuard {
public:
    explicit CTryLockGuard(CRecursiveMutex& cs) : lock_(cs, std::try_to_lock) {}
    CTryLockGuard(const CTryLockGuard&) = delete;
    CTryLockGuard& operator=(const CTryLockGuard&) = delete;
    bool owns_lock() const { return lock_.owns_lock(); }
    explicit operator bool() const { return owns_lock(); }

private:
    std::unique_lock<CRecursiveMutex> lock_;
};

#define ORV_CONCAT_INNER(a, b) a##b
#define ORV_CONCAT(a, b) ORV_CONCAT_INNER(a, b)
// LOCK(cs) guards the rest of the enclosing block.
#define LOCK(cs) CLockGuard ORV_CONCAT(lockGuard_, __LINE__)(cs)
