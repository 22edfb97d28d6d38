// The lock order check (runtime/sync.h). The guards here ask for the check by name (CLockGuard<M, true>
// and so on), so the checker runs in every build; only the last cases, about what LOCK itself does,
// depend on whether this build has ORV_DEBUG_LOCKORDER.
#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using CCheckedGuard = CLockGuard<CRecursiveMutex, true>;
using CCheckedTryGuard = CTryLockGuard<CRecursiveMutex, true>;
using CCheckedUniqueLock = CUniqueLock<CRecursiveMutex, true>;

// The handler receives only the report text, so what it captures goes into a variable at file
// level. SetUp empties it before each case. It has no lock of its own; the cases take their locks
// on a single thread.
std::vector<std::string> vReports;

// Stores a copy of the text and returns normally, which lets the offending acquisition go on, so a
// case can look at the state after an inversion.
void CaptureReport(const char* pszReport) {
    vReports.emplace_back(pszReport);
}

// The place a report gives for a line of this file.
std::string Here(const char* pszName, int nLine) {
    // The path is written out, so moving this file means changing it here and in the pattern of
    // the death test.
    return std::string(pszName) + " (tests/runtime/sync_test.cpp:" + std::to_string(nLine) + ")";
}

std::string Inversion(const char* pszTaken, int nTakenLine, const char* pszHeld, int nHeldLine) {
    return "lock order inversion: " + Here(pszTaken, nTakenLine) + " taken while holding " +
           Here(pszHeld, nHeldLine);
}

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        vReports.clear();
        // The default handler aborts, which would end the whole run at the first inversion made on
        // purpose. The old handler is kept so that TearDown can put it back.
        previous = lockorder::SetReportHandler(CaptureReport);
    }
    void TearDown() override {
        lockorder::SetReportHandler(previous);
        // Every guard of a case has ended with it.
        EXPECT_EQ(lockorder::HeldCount(), 0u);
    }

    // Stand-ins with the ranks and names of the node's own locks.
    CRecursiveMutex csChain{LockRank::Chain, "csChain"};
    CRecursiveMutex csPeers{LockRank::Peers, "csPeers"};
    CRecursiveMutex csMemPool{LockRank::MemPool, "csMemPool"};
    CRecursiveMutex walletTxLock{LockRank::WalletTx, "walletTxLock"};
    CRecursiveMutex keyPoolLock{LockRank::KeyPool, "keyPoolLock"};
    CRecursiveMutex keyMapsLock{LockRank::KeyMaps, "keyMapsLock"};
    CRecursiveMutex dbLock{LockRank::Db, "dbLock"};
    CSharedMutex envInUse{LockRank::DbEnvInUse, "envInUse"};
    CRecursiveMutex csRecv{LockRank::PeerRecv, "csRecv"};
    CRecursiveMutex csSend{LockRank::PeerSend, "csSend"};
    CRecursiveMutex csInv{LockRank::PeerInv, "csInv"};
    // A second mutex with the rank and name of csInv, like the same lock in another peer. In a
    // report the two can be told apart only by their lines.
    CRecursiveMutex csOtherInv{LockRank::PeerInv, "csInv"};
    CRecursiveMutex csLog{LockRank::LogFile, "LogLock"};

private:
    lockorder::ReportHandler previous = nullptr;
};

TEST_F(SyncTest, RanksFollowTheDocumentedOrder) {
    // Each pair is outer lock first, inner lock second. The pairs chain: PeerRecv before Chain,
    // Chain before MemPool and so on to Db before DbEnvInUse also places PeerRecv before
    // DbEnvInUse without a pair of its own.
    const std::vector<std::pair<LockRank, LockRank>> vOuterInner = {
        {LockRank::Chain, LockRank::MemPool},
        {LockRank::MemPool, LockRank::WalletTx},
        {LockRank::WalletTx, LockRank::KeyPool},
        {LockRank::KeyPool, LockRank::KeyMaps},
        {LockRank::Chain, LockRank::Peers},
        {LockRank::Peers, LockRank::PeerInv},
        {LockRank::KeyMaps, LockRank::Db},
        {LockRank::Db, LockRank::DbEnvInUse},
        {LockRank::PeerRecv, LockRank::Chain},
        {LockRank::RandomXSetup, LockRank::RandomXVerifier},
        {LockRank::RateLimit, LockRank::LogFile},
        {LockRank::RelayConnection, LockRank::RelayRegistry},
        {LockRank::RelayConnection, LockRank::SocketRegistry},
        // A block connects under csChain (and whatever its caller holds) and shares its script checks
        // with the workers; the checks consult the signature cache.
        {LockRank::Chain, LockRank::ScriptCheckQueue},
        {LockRank::MemPool, LockRank::ScriptCheckQueue},
        {LockRank::MinerThreads, LockRank::ScriptCheckQueue},
        {LockRank::HookSlot, LockRank::ScriptCheckQueue},
        {LockRank::ScriptCheckQueue, LockRank::SignatureCache},
        {LockRank::SignatureCache, LockRank::LogFile},
    };
    // A smaller number means further out. The comparison is strict, so two ranks that may nest can
    // never share a value.
    for (const auto& [outer, inner] : vOuterInner)
        EXPECT_LT(static_cast<int>(outer), static_cast<int>(inner));
}

TEST_F(SyncTest, DocumentedNestingIsAccepted) {
    {
        CCheckedGuard lockChain(csChain);
        CCheckedGuard lockPool(csMemPool);
        CCheckedGuard lockWallet(walletTxLock);
        CCheckedGuard lockKeyPool(keyPoolLock);
        CCheckedGuard lockKeyMaps(keyMapsLock);
        CCheckedGuard lockDb(dbLock);
        CSharedLockGuard<true> lockEnv(envInUse);
        CCheckedGuard lockLog(csLog);
        // Eight guards, eight records: the shared hold on envInUse counts like the exclusive ones.
        EXPECT_EQ(lockorder::HeldCount(), 8u);
    }
    {
        // This chain starts from csRecv, which ranks outside csChain, and passes through the peer
        // locks instead of the wallet ones.
        CCheckedGuard lockRecv(csRecv);
        CCheckedGuard lockChain(csChain);
        CCheckedGuard lockPeers(csPeers);
        CCheckedGuard lockSend(csSend);
        CCheckedGuard lockInv(csInv);
    }
    // A lock left out in between is no inversion.
    {
        CCheckedGuard lockChain(csChain);
        CCheckedGuard lockKeyMaps(keyMapsLock);
    }
    EXPECT_TRUE(vReports.empty());
}

TEST_F(SyncTest, ReentryOfARecursiveMutexIsAccepted) {
    CCheckedGuard lockChain(csChain);
    CCheckedGuard lockPool(csMemPool);
    CCheckedGuard lockWallet(walletTxLock);
    {
        // Already held: nobody is waited for, whatever was taken since.
        CCheckedGuard lockChainAgain(csChain);
        // csMemPool is taken with walletTxLock, an inner lock, already held. For any other mutex
        // of that rank this would be reported; it is accepted because this very mutex is already
        // held by the thread.
        CCheckedGuard lockPoolAgain(csMemPool);
        // Each re-entry adds a record of its own, 3 + 2 = 5, and the end of the block must take
        // off just those two.
        EXPECT_EQ(lockorder::HeldCount(), 5u);
    }
    EXPECT_EQ(lockorder::HeldCount(), 3u);
    EXPECT_TRUE(vReports.empty());
}

TEST_F(SyncTest, TryLocksAreRecordedButNeverReported) {
    CCheckedGuard lockWallet(walletTxLock);
    {
        // Against the order, but a try-lock never waits.
        CCheckedTryGuard tryChain(csChain);
        ASSERT_TRUE(tryChain.owns_lock());
        EXPECT_EQ(lockorder::HeldCount(), 2u);
    }
    EXPECT_TRUE(vReports.empty());

    // What a try-lock holds still counts for the blocking acquisitions after it.
    const int nTryLine = __LINE__ + 1;
    CCheckedTryGuard tryKeyMaps(keyMapsLock);
    ASSERT_TRUE(tryKeyMaps.owns_lock());
    // keyPoolLock is inner to walletTxLock but outer to keyMapsLock, so the hold won by the
    // try-lock is the one at fault, and the report must give the try-lock's line.
    const int nTakenLine = __LINE__ + 1;
    CCheckedGuard lockKeyPool(keyPoolLock);
    ASSERT_EQ(vReports.size(), 1u);
    EXPECT_EQ(vReports[0], Inversion("keyPoolLock", nTakenLine, "keyMapsLock", nTryLine));
}

TEST_F(SyncTest, AnInversionNamesBothLocksAndBothPlaces) {
    // __LINE__ + 1 stands for the line right below, so the guard must stay directly under this
    // constant. A blank line or comment between them would make the expected text wrong. The same
    // holds for the other line constants in this file.
    const int nHeldLine = __LINE__ + 1;
    CCheckedGuard lockWallet(walletTxLock);
    const int nTakenLine = __LINE__ + 1;
    CCheckedGuard lockPool(csMemPool);
    ASSERT_EQ(vReports.size(), 1u);
    EXPECT_EQ(vReports[0], Inversion("csMemPool", nTakenLine, "walletTxLock", nHeldLine));
    // The report does not stop the acquisition.
    EXPECT_EQ(lockorder::HeldCount(), 2u);
}

TEST_F(SyncTest, TheInnermostOffenderIsNamed) {
    // csChain is held as well, but it is rightly outer to csMemPool. The single report must skip
    // it and name keyPoolLock, the lock that breaks the order.
    CCheckedGuard lockChain(csChain);
    const int nHeldLine = __LINE__ + 1;
    CCheckedGuard lockKeyPool(keyPoolLock);
    const int nTakenLine = __LINE__ + 1;
    CCheckedGuard lockPool(csMemPool);
    ASSERT_EQ(vReports.size(), 1u);
    EXPECT_EQ(vReports[0], Inversion("csMemPool", nTakenLine, "keyPoolLock", nHeldLine));
}

// Equal ranks count as an inversion. Two threads taking two such locks in opposite order could
// wait for each other, and the rank cannot say which should come first. Only re-entry of the same
// mutex is exempt.
TEST_F(SyncTest, TwoInstancesOfOneRankDoNotNest) {
    const int nHeldLine = __LINE__ + 1;
    CCheckedGuard lockInv(csInv);
    const int nTakenLine = __LINE__ + 1;
    CCheckedGuard lockOther(csOtherInv);
    ASSERT_EQ(vReports.size(), 1u);
    EXPECT_EQ(vReports[0], Inversion("csInv", nTakenLine, "csInv", nHeldLine));
}

TEST_F(SyncTest, SharedHoldsAreChecked) {
    {
        CCheckedGuard lockDb(dbLock);
        // The exclusive hold on the shared mutex, in the right order: Db is outer to DbEnvInUse.
        CLockGuard<CSharedMutex, true> lockEnv(envInUse);
    }
    EXPECT_TRUE(vReports.empty());

    // Now the other way round. A shared hold can make a writer wait just as an exclusive one can,
    // so it has to count as held when dbLock is taken.
    const int nHeldLine = __LINE__ + 1;
    CSharedLockGuard<true> lockEnv(envInUse);
    const int nTakenLine = __LINE__ + 1;
    CCheckedGuard lockDb(dbLock);
    ASSERT_EQ(vReports.size(), 1u);
    EXPECT_EQ(vReports[0], Inversion("dbLock", nTakenLine, "envInUse", nHeldLine));
}

TEST_F(SyncTest, AMovedLockMayBeReleasedOutOfOrder) {
    CCheckedUniqueLock lockOpen;
    EXPECT_FALSE(lockOpen.owns_lock());
    {
        CCheckedUniqueLock lockSend(csSend);
        // The move takes the lock and its held record along. lockSend is left without a lock, so
        // its destructor at the end of the block releases nothing.
        lockOpen = std::move(lockSend);
    }
    // As a peer's open message: csSend outlives the call that took it.
    ASSERT_TRUE(lockOpen.owns_lock());
    EXPECT_EQ(lockorder::HeldCount(), 1u);
    CCheckedGuard lockInv(csInv);
    // csSend was taken first and is released first, while csInv is still held. The checker
    // therefore has to remove the matching record and not simply the latest one.
    lockOpen.unlock();
    EXPECT_FALSE(lockOpen.owns_lock());
    EXPECT_EQ(lockorder::HeldCount(), 1u);
    // Only csInv is held now: csMemPool is inner to it.
    CCheckedGuard lockPool(csMemPool);
    EXPECT_TRUE(vReports.empty());
}

TEST_F(SyncTest, AGuardTakenAgainAfterUnlockIsCheckedAgain) {
    // As a condition variable waiting on the guard: unlock, then lock again where it stands.
    CCheckedUniqueLock lockPool(csMemPool);
    EXPECT_EQ(lockorder::HeldCount(), 1u);
    lockPool.unlock();
    EXPECT_EQ(lockorder::HeldCount(), 0u);
    {
        CCheckedGuard lockChain(csChain);
        // The guard is older than lockChain, but the order is judged at the moment of locking, and
        // by now csChain is held outside csMemPool as it should be.
        lockPool.lock();
        EXPECT_TRUE(lockPool.owns_lock());
        EXPECT_EQ(lockorder::HeldCount(), 2u);
        lockPool.lock();  // already held: nothing more
        EXPECT_EQ(lockorder::HeldCount(), 2u);
        // One unlock is enough after two calls of lock(), because the second call took nothing.
        lockPool.unlock();
    }
    EXPECT_TRUE(vReports.empty());
    {
        CCheckedGuard lockKeyMaps(keyMapsLock);
        // The report must point at the lock() call and not at the line where the guard was
        // declared far above.
        const int nLine = __LINE__ + 1;
        lockPool.lock();
        ASSERT_EQ(vReports.size(), 1u);
        // Only the lock being taken and its line are checked; the line of lockKeyMaps is not
        // recorded here, so the full text is not compared.
        EXPECT_NE(vReports[0].find("csMemPool"), std::string::npos) << vReports[0];
        EXPECT_NE(vReports[0].find(":" + std::to_string(nLine) + ")"), std::string::npos) << vReports[0];
        lockPool.unlock();
    }
}

TEST_F(SyncTest, ReleasedLocksNoLongerCount) {
    { CCheckedGuard lockWallet(walletTxLock); }
    // If the record of walletTxLock had outlived its guard, this would be reported as an
    // inversion.
    CCheckedGuard lockPool(csMemPool);
    EXPECT_TRUE(vReports.empty());
}

TEST_F(SyncTest, LockMacroChecksWhenCompiledIn) {
    // This case and the next skip on opposite conditions, so each build runs exactly one of them.
    if (!LOCK_ORDER_CHECKED) GTEST_SKIP() << "this build takes the plain locks (no ORV_DEBUG_LOCKORDER)";
    const int nHeldLine = __LINE__ + 1;
    LOCK(keyMapsLock);
    const int nTakenLine = __LINE__ + 1;
    LOCK(walletTxLock);
    ASSERT_EQ(vReports.size(), 1u);
    EXPECT_EQ(vReports[0], Inversion("walletTxLock", nTakenLine, "keyMapsLock", nHeldLine));
}

TEST_F(SyncTest, LockMacroIsThePlainLockWhenCompiledOut) {
    if (LOCK_ORDER_CHECKED) GTEST_SKIP() << "this build checks the lock order";
    // The same inverted order as in the case before. With plain locks it goes unnoticed: no report
    // and no held records. A single thread taking two different mutexes cannot deadlock on the
    // order.
    LOCK(keyMapsLock);
    LOCK(walletTxLock);
    EXPECT_TRUE(vReports.empty());
    EXPECT_EQ(lockorder::HeldCount(), 0u);
}

using SyncDeathTest = SyncTest;

// gtest runs suites whose name ends in DeathTest ahead of the others, which is why the fixture
// gets a second name here.
TEST_F(SyncDeathTest, TheDefaultReportAborts) {
    // In this style the child process runs the test binary again from the start, so SetUp installs
    // CaptureReport there too. The statement below therefore has to switch back to the default
    // handler itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs only in the child, so the parent keeps its own handler and takes no
    // locks. The pattern is matched against the child's stderr, with the brackets escaped and the
    // line numbers left open as digits.
    EXPECT_DEATH(
        {
            lockorder::SetReportHandler(nullptr);
            CCheckedGuard lockWallet(walletTxLock);
            CCheckedGuard lockPool(csMemPool);
        },
        "lock order inversion: csMemPool \\(tests/runtime/sync_test.cpp:[0-9]+\\) taken while holding "
        "walletTxLock \\(tests/runtime/sync_test.cpp:[0-9]+\\)");
}

}  // namespace
