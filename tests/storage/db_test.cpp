// The shared database layer: records, cursors, nested transactions, the flush, adoption of files
// copied in from another environment, and the handle rules around a closed environment.
#include "storage/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/hex.h"
#include "runtime/options.h"
#include "runtime/uint256.h"
#include "storage/blockstore.h"
#include "support/db_records.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using orvtest::CaptureLog;
using orvtest::DumpRecords;

using orvtest::TempDir;

// Each test runs against its own data directory; the process-wide environment is closed after it
// so the next test opens a fresh one elsewhere.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override { UseDataDir(dir.path()); }
    void TearDown() override { DBFlush(true); }

    static void UseDataDir(const std::string& strDir) {
        DBFlush(true);
        ResetSettings();
        strDataDir = strDir;
    }

    TempDir dir;
};

TEST_F(DbTest, CreatingAFileWritesTheVersionRecord) {
    const std::string strLog = CaptureLog([] { CDB db("test.dat", "cr"); });
    EXPECT_NE(strLog.find("dbenv.open strAppDir=" + dir.path() + "\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("database")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("db.log")));

    CDB db("test.dat", "r");
    int nVersion = 0;
    ASSERT_TRUE(db.ReadVersion(nVersion));
    EXPECT_EQ(nVersion, 101);
    // "version" with its length prefix; the value a little-endian int32.
    const auto records = DumpRecords(db);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->first, "0776657273696f6e");
    EXPECT_EQ(records.begin()->second, "65000000");
}

// The database files, its log directory and log, the library's message file and the block files are
// their owner's alone, even in a process whose umask would let anyone read them.
TEST_F(DbTest, FilesAreCreatedForTheOwnerOnlyWhateverTheUmask) {
    const mode_t maskBefore = umask(0);
    {
        CDB db("test.dat", "cr");
        EXPECT_TRUE(db.Write(std::string("k"), int64_t{1}));
        CAutoFile block = OpenBlockFile(1, 0, "ab");
        ASSERT_FALSE(block.IsNull());
    }
    DBFlush(false);
    umask(maskBefore);
    std::vector<std::string> vSeen;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        const std::string strName = entry.path().lexically_relative(dir.path()).string();
        vSeen.push_back(strName);
        struct stat st {};
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << strName;
    }
    for (const char* pszName : {"test.dat", "database", "db.log", "blk0001.dat"})
        EXPECT_NE(std::find(vSeen.begin(), vSeen.end(), pszName), vSeen.end()) << pszName;
    EXPECT_TRUE(std::any_of(vSeen.begin(), vSeen.end(),
                            [](const std::string& s) { return s.rfind("database/log.", 0) == 0; }));
}

TEST_F(DbTest, ReadWriteEraseExists) {
    CDB db("test.dat", "cr");
    const std::string strKey = "alpha";
    EXPECT_FALSE(db.Exists(strKey));
    int64_t n = 0;
    EXPECT_FALSE(db.Read(strKey, n));

    EXPECT_TRUE(db.Write(strKey, int64_t{42}, false));
    EXPECT_TRUE(db.Exists(strKey));
    // Without overwrite an existing record is refused and keeps its value.
    EXPECT_FALSE(db.Write(strKey, int64_t{43}, false));
    ASSERT_TRUE(db.Read(strKey, n));
    EXPECT_EQ(n, 42);
    EXPECT_TRUE(db.Write(strKey, int64_t{44}));
    ASSERT_TRUE(db.Read(strKey, n));
    EXPECT_EQ(n, 44);

    // A value shorter than the type asked for does not parse: false, not an exception.
    EXPECT_TRUE(db.Write(std::string("short"), uint8_t{1}));
    EXPECT_FALSE(db.Read(std::string("short"), n));

    EXPECT_TRUE(db.Erase(strKey));
    EXPECT_FALSE(db.Exists(strKey));
    EXPECT_TRUE(db.Erase(strKey));  // absent: still true
}

TEST_F(DbTest, HandlesWithoutADatabaseFailEverything) {
    CDB db;
    int n = 0;
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(db.Write(std::string("k"), 1));
    EXPECT_FALSE(db.Read(std::string("k"), n));
    EXPECT_FALSE(db.Exists(std::string("k")));
    EXPECT_FALSE(db.Erase(std::string("k")));
    EXPECT_FALSE(db.TxnBegin());
    EXPECT_FALSE(db.TxnCommit());
    EXPECT_FALSE(db.TxnAbort());
    EXPECT_EQ(db.GetCursor(), nullptr);
    db.Close();
}

TEST_F(DbTest, ModesAndOpenFailures) {
    { CDB db("test.dat", "cr"); }
    {
        CDB db("test.dat", "r");
        EXPECT_FALSE(db.Write(std::string("k"), 1));  // read-only
    }
    {
        CDB db("test.dat", "r+");
        EXPECT_TRUE(db.Write(std::string("k"), 1));
    }
    try {
        CDB db("missing.dat", "r+");
        FAIL() << "opened a missing file without 'c'";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CDB() : can't open database file missing.dat, error 2\n");
    }
    LOCK(dbLock);
    EXPECT_EQ(mapDbFileUseCount["missing.dat"], 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.dat")));
}

TEST_F(DbTest, CursorWalksAndPositions) {
    CDB db("test.dat", "cr");
    uint256 h1, h2;
    h1.FromHex("01");
    h2.FromHex("02");
    ASSERT_TRUE(db.Write(std::make_pair(std::string("blockindex"), h2), int32_t{2}));
    ASSERT_TRUE(db.Write(std::make_pair(std::string("blockindex"), h1), int32_t{1}));
    ASSERT_TRUE(db.Write(std::string("hashBestChain"), h2));
    ASSERT_TRUE(db.Write(std::make_pair(std::string("tx"), h1), int32_t{9}));

    auto cursor = db.GetCursor();
    ASSERT_TRUE(cursor);
    CDataStream ssKey(DB_STREAM_TYPE), ssValue(DB_STREAM_TYPE);
    ssKey << std::make_pair(std::string("blockindex"), uint256());
    ASSERT_EQ(db.ReadAtCursor(*cursor, ssKey, ssValue, DB_SET_RANGE), 0);
    std::vector<int32_t> vSeen;
    for (;;) {
        std::string strWord;
        ssKey >> strWord;
        if (strWord != "blockindex") break;
        uint256 hash;
        int32_t n;
        ssKey >> hash;
        ssValue >> n;
        vSeen.push_back(n);
        ssKey.clear();
        ssValue.clear();
        ASSERT_EQ(db.ReadAtCursor(*cursor, ssKey, ssValue, DB_NEXT), 0);
    }
    EXPECT_EQ(vSeen, (std::vector<int32_t>{1, 2}));  // keys in byte order: hash 01.. before 02..

    // Walk to the end: the library's "not found" code.
    int ret = 0, nRecords = 0;
    CDataStream ssK(DB_STREAM_TYPE), ssV(DB_STREAM_TYPE);
    ASSERT_EQ(db.ReadAtCursor(*cursor, ssK, ssV, DB_FIRST), 0);
    for (nRecords = 1; (ret = db.ReadAtCursor(*cursor, ssK, ssV, DB_NEXT)) == 0; ++nRecords) {
    }
    EXPECT_EQ(ret, DB_NOTFOUND);
    EXPECT_EQ(ret, -30988);
    EXPECT_EQ(nRecords, 5);  // four records and "version"

    // An exact-match lookup of a key that is absent.
    CDataStream ssMissing(DB_STREAM_TYPE), ssOut(DB_STREAM_TYPE);
    ssMissing << std::string("nothing");
    EXPECT_EQ(db.ReadAtCursor(*cursor, ssMissing, ssOut, DB_SET), DB_NOTFOUND);
}

TEST_F(DbTest, NestedTransactionsCommitAndAbort) {
    CDB db("test.dat", "cr");
    const std::string a = "a", b = "b", c = "c", d = "d";

    // Inner abort drops only the inner writes; the outer commit keeps its own.
    ASSERT_TRUE(db.TxnBegin());
    ASSERT_TRUE(db.Write(a, 1));
    ASSERT_TRUE(db.TxnBegin());
    ASSERT_TRUE(db.Write(b, 2));
    EXPECT_TRUE(db.Exists(b));
    ASSERT_TRUE(db.TxnAbort());
    EXPECT_FALSE(db.Exists(b));
    EXPECT_TRUE(db.Exists(a));
    ASSERT_TRUE(db.TxnCommit());
    EXPECT_EQ(db.TxnDepth(), 0u);
    EXPECT_TRUE(db.Exists(a));
    EXPECT_FALSE(db.Exists(b));

    // An inner commit is undone by the outer abort.
    ASSERT_TRUE(db.TxnBegin());
    ASSERT_TRUE(db.Write(c, 3));
    ASSERT_TRUE(db.TxnBegin());
    ASSERT_TRUE(db.Write(d, 4));
    ASSERT_TRUE(db.TxnCommit());
    EXPECT_TRUE(db.Exists(d));
    ASSERT_TRUE(db.TxnAbort());
    EXPECT_FALSE(db.Exists(c));
    EXPECT_FALSE(db.Exists(d));

    EXPECT_FALSE(db.TxnCommit());  // nothing open
    EXPECT_FALSE(db.TxnAbort());
}

TEST_F(DbTest, ScopedTransactionAbortsUnlessCommitted) {
    CDB db("test.dat", "cr");
    {
        CDBTxn txn(db);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(db.Write(std::string("dropped"), 1));
    }
    EXPECT_FALSE(db.Exists(std::string("dropped")));
    EXPECT_EQ(db.TxnDepth(), 0u);
    {
        CDBTxn txn(db);
        ASSERT_TRUE(db.Write(std::string("kept"), 1));
        {
            CDBTxn inner(db);
            ASSERT_TRUE(db.Write(std::string("inner"), 1));
        }
        EXPECT_TRUE(txn.Commit());
        EXPECT_FALSE(txn.Commit());  // only once
    }
    EXPECT_TRUE(db.Exists(std::string("kept")));
    EXPECT_FALSE(db.Exists(std::string("inner")));
}

TEST_F(DbTest, AbandonedTransactionIsAbortedAtClose) {
    {
        CDB db("test.dat", "cr");
        ASSERT_TRUE(db.TxnBegin());
        ASSERT_TRUE(db.TxnBegin());
        ASSERT_TRUE(db.Write(std::string("never"), 1));
    }
    CDB db("test.dat", "r");
    EXPECT_FALSE(db.Exists(std::string("never")));
}

TEST_F(DbTest, CursorDoesNotOutliveItsTransaction) {
    CDB db("test.dat", "cr");
    ASSERT_TRUE(db.Write(std::string("k"), 1));
    ASSERT_TRUE(db.TxnBegin());
    auto cursor = db.GetCursor();
    ASSERT_TRUE(cursor);
    CDataStream ssKey(DB_STREAM_TYPE), ssValue(DB_STREAM_TYPE);
    EXPECT_EQ(db.ReadAtCursor(*cursor, ssKey, ssValue, DB_FIRST), 0);
    // Committing closes the cursor first; the library would refuse the commit otherwise.
    EXPECT_TRUE(db.TxnCommit());
    EXPECT_FALSE(cursor->IsOpen());
    EXPECT_EQ(db.ReadAtCursor(*cursor, ssKey, ssValue, DB_NEXT), EINVAL);
    // A cursor that outlives its handle is closed by the handle.
    auto cursor2 = db.GetCursor();
    db.Close();
    EXPECT_FALSE(cursor2->IsOpen());
}

TEST_F(DbTest, FlushWithoutShutdownKeepsTheEnvironmentOpen) {
    { CDB db("closed.dat", "cr"); }
    CDB db("open.dat", "cr");
    ASSERT_TRUE(db.Write(std::string("k"), 1));
    const std::string strLog = CaptureLog([] { DBFlush(false); });
    EXPECT_NE(strLog.find("DBFlush(false)\n"), std::string::npos);
    {
        LOCK(dbLock);
        EXPECT_TRUE(fDbEnvironmentOpen);
        EXPECT_EQ(mapDbFileUseCount.count("closed.dat"), 0u);  // released to the file system
        EXPECT_EQ(mapDbFileUseCount["open.dat"], 1);
    }
    EXPECT_TRUE(db.Write(std::string("k2"), 2));
    CDB again("closed.dat", "r+");
    EXPECT_TRUE(again.Write(std::string("k"), 1));
}

TEST_F(DbTest, ShutdownFlushClosesEvenWithAHandleOpen) {
    CDB db("test.dat", "cr");
    ASSERT_TRUE(db.Write(std::string("committed"), 7));
    auto cursor = db.GetCursor();
    const std::string strLog = CaptureLog([] { DBFlush(true); });
    EXPECT_NE(strLog.find("DBFlush(true)\n"), std::string::npos);
    {
        LOCK(dbLock);
        EXPECT_FALSE(fDbEnvironmentOpen);
        EXPECT_EQ(dbEnvironment, nullptr);
    }
    // The handle was closed under its owner: it fails cleanly instead of touching freed memory.
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(db.Write(std::string("late"), 1));
    EXPECT_FALSE(cursor->IsOpen());
    // The log files it may still need stay.
    EXPECT_FALSE(std::filesystem::is_empty(dir.file("database")));

    // The next handle opens the environment again and finds the committed write.
    CDB db2("test.dat", "r");
    int n = 0;
    ASSERT_TRUE(db2.Read(std::string("committed"), n));
    EXPECT_EQ(n, 7);
}

// A file written by another node's environment, copied without its database/ directory.
void MakeForeignFiles(const std::string& strFrom, const std::vector<std::string>& vFiles,
                      const std::vector<std::string>& vTargets) {
    ResetSettings();
    strDataDir = strFrom;
    for (const std::string& strFile : vFiles) {
        CDB db(strFile, "cr");
        ASSERT_TRUE(db.Write(std::string("payload"), strFile));
    }
    // Copied while the source environment is still open: the pages carry its log sequence numbers.
    for (const std::string& strTarget : vTargets)
        for (const std::string& strFile : vFiles)
            std::filesystem::copy_file(strFrom + "/" + strFile, strTarget + "/" + strFile);
    DBFlush(true);
}

TEST_F(DbTest, FilesCopiedWithoutTheirEnvironmentAreAdopted) {
    TempDir source, withEnv;
    ASSERT_EQ(mkdir((withEnv.path() + "/database").c_str(), 0755), 0);
    MakeForeignFiles(source.path(), {"wallet.dat", "blkindex.dat"}, {dir.path(), withEnv.path()});

    UseDataDir(dir.path());
    std::string strLog = CaptureLog([] {
        CDB db("blkindex.dat", "r+");
        EXPECT_TRUE(db.Write(std::string("more"), 1));
    });
    EXPECT_NE(
        strLog.find("CDB() : adopted wallet.dat from another environment (log sequence numbers reset)\n"),
        std::string::npos);
    EXPECT_NE(
        strLog.find("CDB() : adopted blkindex.dat from another environment (log sequence numbers reset)\n"),
        std::string::npos);
    EXPECT_LT(strLog.find("adopted wallet.dat"), strLog.find("adopted blkindex.dat"));
    {
        CDB db("wallet.dat", "r+");
        std::string str;
        ASSERT_TRUE(db.Read(std::string("payload"), str));
        EXPECT_EQ(str, "wallet.dat");
        EXPECT_TRUE(db.Write(std::string("more"), 1));
    }
    DBFlush(true);

    // A second start finds database/ and adopts nothing.
    strLog = CaptureLog([] { CDB db("wallet.dat", "r"); });
    EXPECT_EQ(strLog.find("adopted"), std::string::npos);

    // Neither does a first start whose database/ already exists: the file keeps the other
    // environment's log positions, which this one refuses, and stays as it was.
    UseDataDir(withEnv.path());
    const std::string strBefore = orvtest::ReadFile(withEnv.file("wallet.dat"));
    strLog = CaptureLog([] { EXPECT_THROW(CDB db("wallet.dat", "r"), std::runtime_error); });
    EXPECT_EQ(strLog.find("adopted"), std::string::npos);
    DBFlush(true);
    EXPECT_EQ(orvtest::ReadFile(withEnv.file("wallet.dat")), strBefore);
}

TEST_F(DbTest, OnlyFilesPresentAreAdopted) {
    TempDir source;
    MakeForeignFiles(source.path(), {"wallet.dat"}, {dir.path()});
    UseDataDir(dir.path());
    const std::string strLog = CaptureLog([] { CDB db("wallet.dat", "r"); });
    EXPECT_NE(strLog.find("adopted wallet.dat"), std::string::npos);
    EXPECT_EQ(strLog.find("adopted blkindex.dat"), std::string::npos);
}

TEST_F(DbTest, FlushedFilesOpenInAFreshEnvironment) {
    {
        CDB db("test.dat", "cr");
        ASSERT_TRUE(db.Write(std::string("k"), 5));
    }
    DBFlush(true);
    TempDir fresh;
    std::filesystem::copy_file(dir.file("test.dat"), fresh.file("test.dat"));
    UseDataDir(fresh.path());
    CDB db("test.dat", "r+");
    int n = 0;
    ASSERT_TRUE(db.Read(std::string("k"), n));
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(db.Write(std::string("k2"), 6));
}

// Closing a handle leaves its file complete on disk while the environment stays open: the close writes
// the changed pages out and checkpoints, so a copy of the file taken between two uses of it holds every
// record written through the closed handle, whether in a transaction or on its own.
TEST_F(DbTest, AClosedHandlesRecordsAreInTheFileItself) {
    const std::string strTxnValue = "record written inside a transaction, 0123456789";
    const std::string strPlainValue = "record written on its own, 9876543210";
    {
        CDB db("test.dat", "cr");
        ASSERT_TRUE(db.TxnBegin());
        ASSERT_TRUE(db.Write(std::string("txn"), strTxnValue));
        ASSERT_TRUE(db.TxnCommit());
        ASSERT_TRUE(db.Write(std::string("plain"), strPlainValue));
    }
    const std::string strFile = orvtest::ReadFile(dir.file("test.dat"));
    EXPECT_NE(strFile.find(strTxnValue), std::string::npos);
    EXPECT_NE(strFile.find(strPlainValue), std::string::npos);

    // A second use rewrites a record in place; the file follows once that handle closes too.
    const std::string strRewritten = "the same record rewritten, abcdefghij0123456789";
    {
        CDB db("test.dat", "r+");
        ASSERT_TRUE(db.Write(std::string("txn"), strRewritten));
    }
    EXPECT_NE(orvtest::ReadFile(dir.file("test.dat")).find(strRewritten), std::string::npos);
    // The environment was never flushed or closed in between.
    LOCK(dbLock);
    EXPECT_TRUE(fDbEnvironmentOpen);
}

TEST_F(DbTest, ThreadsWriteThroughTheirOwnHandles) {
    { CDB db("test.dat", "cr"); }
    constexpr int nThreads = 4, nWrites = 40;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> vThreads;
    for (int t = 0; t < nThreads; ++t) {
        vThreads.emplace_back([t, &nFailures] {
            for (int i = 0; i < nWrites; ++i) {
                CDB db("test.dat", "r+");
                if (!db.Write(std::make_pair(t, i), t * 1000 + i)) ++nFailures;
                if (i % 10 == 0) DBFlush(false);
            }
        });
    }
    for (auto& thread : vThreads) thread.join();
    EXPECT_EQ(nFailures.load(), 0);
    CDB db("test.dat", "r");
    for (int t = 0; t < nThreads; ++t) {
        for (int i = 0; i < nWrites; ++i) {
            int n = -1;
            ASSERT_TRUE(db.Read(std::make_pair(t, i), n));
            EXPECT_EQ(n, t * 1000 + i);
        }
    }
}

}  // namespace
