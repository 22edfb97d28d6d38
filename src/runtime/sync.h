// The lock header: every mutex of the node is one of the types below, built with its place in the one
// lock order (LockRank) and its name, and is taken only through the guards below (LOCK, CTryLockGuard,
// CUniqueLock, CSharedLockGuard); no code locks or unlocks a mutex by hand. With ORV_DEBUG_LOCKORDER
// (debug and sanitizer builds) each thread records the locks it holds and where it took them, and a
// blocking acquisition that breaks the order is reported; without it the guards are the plain locks.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <source_location>

// Where a lock was taken. The standard type where the library provides it; clang 14 with libstdc++ 12
// lacks the builtin the library's type needs, so there the same is built on __builtin_FILE/LINE.
#if defined(__cpp_lib_source_location)
using CSourceLocation = std::source_location;
#else
struct CSourceLocation {
    static constexpr CSourceLocation current(const char* pszFile = __builtin_FILE(),
                                             unsigned nLine = __builtin_LINE()) noexcept {
        CSourceLocation where;
        where.pszFile_ = pszFile;
        where.nLine_ = nLine;
        return where;
    }
    constexpr const char* file_name() const noexcept { return pszFile_; }
    constexpr unsigned line() const noexcept { return nLine_; }

private:
    const char* pszFile_ = "";
    unsigned nLine_ = 0;
};
#endif

// The lock order, outermost first: a thread may wait for a lock only when it is strictly inner to every
// lock the thread already holds (taking again a recursive mutex it holds is always allowed). Two
// instances of one rank (two peers' csInv, two relay connections) never nest. A try-lock never waits,
// so it may be taken in any order; what it holds still counts for the locks taken after it.
//
//   A Nostr relay connection's mutex: held for one whole exchange, one relay at a time, and never while
//   holding any other lock of the node (an exchange waits on the network).
//   A peer's csRecv: the message thread try-locks it around the peer's messages and takes the chain lock
//   for each of them inside it.
//   csChain -> csPeers -> a peer's csSend -> that peer's csInv: the peer list may follow the chain lock
//   and precedes each peer's csInv; the message thread holds csSend (try-locked inside csChain) through
//   the send pass, which takes csInv and looks into the memory pool and the database.
//   A peer's csPendingReplies and csRelayCache: taken alone or inside the above, nothing inside them.
//   csMemPool -> walletTxLock -> keyPoolLock -> keyMapsLock -> addressLabelsLock.
//   csReviews: the market's review store, taken inside csChain on the message thread; inside it only the
//   database layer.
//   dbLock -> envInUse: taken only inside the database layer, which waits for no other lock of the node.
//   The RandomX set-up lock -> the verification VM's lock; the dataset lock.
//   The small mutexes, each taken alone and briefly (possibly inside any of the above): miner threads,
//   peer cache, identity, relay registry, churn statistics, the node's own address, hook slots, the
//   script-check workers' batch (taken by a thread connecting a block, inside whatever it holds, and by
//   the workers, which hold nothing else; no check runs under it), the signature cache, socket registry,
//   rate-limit table, log file, log sinks.
enum class LockRank : int {
    RelayConnection,   // RelayConnection::cs
    PeerRecv,          // CPeer::csRecv
    Chain,             // csChain
    DialState,         // csDialState: the discovered-peer dialler's successes, failures and retry times
    Peers,             // csPeers
    PeerSend,          // CPeer::csSend
    PeerInv,           // CPeer::csInv
    PendingReplies,    // CPeer::csPendingReplies
    RelayCache,        // csRelayCache
    MemPool,           // csMemPool
    WalletTx,          // walletTxLock
    KeyPool,           // keyPoolLock
    KeyMaps,           // keyMapsLock
    AddressLabels,     // addressLabelsLock
    Reviews,           // csReviews
    Db,                // dbLock
    DbEnvInUse,        // envInUse
    RandomXSetup,      // csRandomXSetup
    RandomXVerifier,   // csRandomXVerifier
    RandomXDataset,    // csRandomXDataset
    MinerThreads,      // csMinerThreads
    PendingPayouts,    // csPendingPayouts: the pool's owed payouts
    PoolAcceptQueue,   // csPoolAcceptQueue: sockets handed from the pool's accept threads to its event loop
    PoolStats,         // csPoolStats: the pool statistics the announcement reads
    PeerCache,         // csPeerCache
    Identity,          // csOrvIdentity
    RelayRegistry,     // the relay connection registry's mutex
    RelayBackoff,      // csRelayBackoff: Nostr relays that failed and when they are tried again
    DiscoveredPeers,   // csDiscoveredPeers
    DiscoveredRelays,  // csDiscoveredRelays
    ChurnStats,        // csOrvChurn
    LocalHost,         // csLocalHost: the node's own address
    HookSlot,          // each installed-hook slot: csListeners, csNetHooks, csHooks, csMessageHandler, ...
    ScriptCheckQueue,  // CScriptCheckQueue::cs: the batch the script-check workers share
    SignatureCache,    // CSignatureCache::cs: signatures already verified
    SocketRegistry,    // the socket registry's mutex
    RateLimit,         // the rate-limit table's mutex
    LogFile,           // the log file's mutex
    LogSinks,          // the list of log sinks WriteLog passes each text to
};

// Whether the guards of this build check the order (ORV_DEBUG_LOCKORDER).
#ifdef ORV_DEBUG_LOCKORDER
inline constexpr bool LOCK_ORDER_CHECKED = true;
#else
inline constexpr bool LOCK_ORDER_CHECKED = false;
#endif

// What the order check knows of one mutex.
struct CLockId {
    const void* pMutex;
    LockRank rank;
    const char* pszName;
    bool fRecursive;
};

// The per-thread record behind the check. It is always compiled, so the checked guards (the default
// where ORV_DEBUG_LOCKORDER is defined, or asked for by name as CLockGuard<M, true>) work in any build.
namespace lockorder {

// Called with the report line, e.g. "lock order inversion: csMemPool (src/chain/mempool.cpp:40) taken
// while holding walletTxLock (src/wallet/wallet.cpp:88)"; the acquisition goes ahead when it returns.
using ReportHandler = void (*)(const char* pszReport);

// Installs a handler (null restores the default, which writes the line to stderr and aborts) and
// returns the one it replaces.
ReportHandler SetReportHandler(ReportHandler handler);

// Before a blocking acquisition: reports it unless every lock the thread holds is strictly outer to it
// or the thread already holds this recursive mutex.
void CheckBeforeWait(const CLockId& id, const CSourceLocation& where);
// After a successful acquisition (blocking or try): the thread now holds the mutex, taken at where.
void NoteAcquired(const CLockId& id, const CSourceLocation& where);
// The thread released one level of the mutex.
void NoteReleased(const void* pMutex);
// How many levels of locks the calling thread holds through checked guards.
size_t HeldCount();

}  // namespace lockorder

template <typename Mutex, bool fChecked>
class CUniqueLock;
template <bool fChecked>
class CSharedLockGuard;

// A mutex with its rank and name. Only the guards reach the mutex underneath.
template <typename Native, bool fRecursiveIn>
class CRankedMutex {
public:
    static constexpr bool fRecursive = fRecursiveIn;

    // Constant-initialised where the mutex underneath allows it (CMutex), as a plain std::mutex is.
    constexpr CRankedMutex(LockRank rank, const char* pszName) noexcept : rank_(rank), pszName_(pszName) {}
    CRankedMutex(const CRankedMutex&) = delete;
    CRankedMutex& operator=(const CRankedMutex&) = delete;

    LockRank Rank() const { return rank_; }
    const char* Name() const { return pszName_; }
    CLockId Id() const { return {this, rank_, pszName_, fRecursive}; }

private:
    template <typename, bool>
    friend class CUniqueLock;
    template <bool>
    friend class CSharedLockGuard;

    Native native_;
    LockRank rank_;
    const char* pszName_;
};

// The node's mutexes: recursive for the process-wide tables, plain for the small ones taken alone, and
// a shared one where many threads may work at once and one needs them all out.
using CRecursiveMutex = CRankedMutex<std::recursive_mutex, true>;
using CMutex = CRankedMutex<std::mutex, false>;
using CSharedMutex = CRankedMutex<std::shared_mutex, false>;

// Holds the mutex exclusively until it is unlocked or the guard ends; may be moved, so one level of a
// lock can outlive the call that took it (a peer's open message). Empty when default-constructed.
template <typename Mutex, bool fChecked = LOCK_ORDER_CHECKED>
class CUniqueLock {
public:
    CUniqueLock() = default;
    explicit CUniqueLock(Mutex& m, const CSourceLocation& where = CSourceLocation::current())
        : pMutex_(&m) {
        if constexpr (fChecked) lockorder::CheckBeforeWait(m.Id(), where);
        m.native_.lock();
        fOwns_ = true;
        if constexpr (fChecked) lockorder::NoteAcquired(m.Id(), where);
    }
    CUniqueLock(Mutex& m, std::try_to_lock_t,
                const CSourceLocation& where = CSourceLocation::current())
        : pMutex_(&m) {
        fOwns_ = m.native_.try_lock();
        if constexpr (fChecked) {
            if (fOwns_) lockorder::NoteAcquired(m.Id(), where);
        }
    }
    CUniqueLock(CUniqueLock&& other) noexcept : pMutex_(other.pMutex_), fOwns_(other.fOwns_) {
        other.pMutex_ = nullptr;
        other.fOwns_ = false;
    }
    CUniqueLock& operator=(CUniqueLock&& other) noexcept {
        if (this != &other) {
            unlock();
            pMutex_ = other.pMutex_;
            fOwns_ = other.fOwns_;
            other.pMutex_ = nullptr;
            other.fOwns_ = false;
        }
        return *this;
    }
    CUniqueLock(const CUniqueLock&) = delete;
    CUniqueLock& operator=(const CUniqueLock&) = delete;
    ~CUniqueLock() { unlock(); }

    bool owns_lock() const { return fOwns_; }
    explicit operator bool() const { return fOwns_; }
    // Takes the mutex again after unlock(), so that a condition variable can wait on the guard.
    void lock(const CSourceLocation& where = CSourceLocation::current()) {
        if (pMutex_ == nullptr || fOwns_) return;
        if constexpr (fChecked) lockorder::CheckBeforeWait(pMutex_->Id(), where);
        pMutex_->native_.lock();
        fOwns_ = true;
        if constexpr (fChecked) lockorder::NoteAcquired(pMutex_->Id(), where);
    }
    // Releases the mutex now; nothing when it is not held.
    void unlock() {
        if (!fOwns_) return;
        fOwns_ = false;
        pMutex_->native_.unlock();
        if constexpr (fChecked) lockorder::NoteReleased(pMutex_);
    }

private:
    Mutex* pMutex_ = nullptr;
    bool fOwns_ = false;
};

// Holds the mutex for the enclosing braced block.
template <typename Mutex, bool fChecked = LOCK_ORDER_CHECKED>
class CLockGuard {
public:
    explicit CLockGuard(Mutex& m, const CSourceLocation& where = CSourceLocation::current())
        : lock_(m, where) {}
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CUniqueLock<Mutex, fChecked> lock_;
};

// Takes the mutex only if it is free; test owns_lock() before touching the guarded data.
template <typename Mutex, bool fChecked = LOCK_ORDER_CHECKED>
class CTryLockGuard {
public:
    explicit CTryLockGuard(Mutex& m, const CSourceLocation& where = CSourceLocation::current())
        : lock_(m, std::try_to_lock, where) {}
    CTryLockGuard(const CTryLockGuard&) = delete;
    CTryLockGuard& operator=(const CTryLockGuard&) = delete;
    bool owns_lock() const { return lock_.owns_lock(); }
    explicit operator bool() const { return owns_lock(); }

private:
    CUniqueLock<Mutex, fChecked> lock_;
};

// Holds a CSharedMutex shared for the enclosing braced block. A shared hold waits for an exclusive one,
// so it is checked like any blocking acquisition.
template <bool fChecked = LOCK_ORDER_CHECKED>
class CSharedLockGuard {
public:
    explicit CSharedLockGuard(CSharedMutex& m,
                              const CSourceLocation& where = CSourceLocation::current())
        : m_(m) {
        if constexpr (fChecked) lockorder::CheckBeforeWait(m.Id(), where);
        m.native_.lock_shared();
        if constexpr (fChecked) lockorder::NoteAcquired(m.Id(), where);
    }
    CSharedLockGuard(const CSharedLockGuard&) = delete;
    CSharedLockGuard& operator=(const CSharedLockGuard&) = delete;
    ~CSharedLockGuard() {
        m_.native_.unlock_shared();
        if constexpr (fChecked) lockorder::NoteReleased(&m_);
    }

private:
    CSharedMutex& m_;
};

#define ORV_CONCAT_INNER(a, b) a##b
#define ORV_CONCAT(a, b) ORV_CONCAT_INNER(a, b)
// LOCK(cs) guards the rest of the enclosing block.
#define LOCK(cs) CLockGuard ORV_CONCAT(lockGuard_, __LINE__)(cs)
