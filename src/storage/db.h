// The database layer every Berkeley DB file of the node goes through (blkindex.dat, wallet.dat,
// reviews.dat): one environment per process in the data directory (logs in database/, library
// messages in db.log), CDB handles on single B-tree files with nested transactions and cursors, the
// flush that hands closed files back to the file system, and the adoption of files copied in from
// another node. Globals: dbEnvironment, fDbEnvironmentOpen, mapDbFileUseCount, guarded by dbLock
// (recursive), which is taken only inside this module and never while it waits for another lock.
// Any thread may open its own CDB; a CDB object and its cursors belong to one thread.
#pragma once

#include <db_cxx.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/serialize.h"
#include "runtime/sync.h"

extern CRecursiveMutex dbLock;
// Null until the first CDB opens the environment, and again after the shut-down flush closed it.
extern std::unique_ptr<DbEnv> dbEnvironment;          // guarded by dbLock
extern bool fDbEnvironmentOpen;                       // guarded by dbLock
extern std::map<std::string, int> mapDbFileUseCount;  // file name -> open CDB handles; guarded by dbLock

// ReadAtCursor's result when the library reported success without handing back both buffers.
constexpr int DB_CURSOR_NO_BUFFER = 99999;

// Every record's key and value are serialized in this form.
constexpr int DB_STREAM_TYPE = STREAM_DISK;

class CDB;

// A library cursor on one CDB, opened inside the handle's innermost transaction. It is closed when
// the object ends, and earlier by the handle itself when that transaction commits or aborts or the
// handle closes, because the library forbids a cursor to outlive its transaction; a cursor closed
// that way makes ReadAtCursor return EINVAL.
class CDBCursor {
public:
    ~CDBCursor();
    CDBCursor(const CDBCursor&) = delete;
    CDBCursor& operator=(const CDBCursor&) = delete;
    bool IsOpen() const { return pcursor != nullptr; }

private:
    friend class CDB;
    CDBCursor(CDB* pdbIn, Dbc* pcursorIn, DbTxn* ptxnIn) : pdb(pdbIn), pcursor(pcursorIn), ptxn(ptxnIn) {}
    // Requires the caller to exclude every other use of the handle (see CDB).
    void CloseLibraryCursor();

    CDB* pdb;      // the handle that opened it; null once the handle has let go of it
    Dbc* pcursor;  // owned; closed by CloseLibraryCursor
    DbTxn* ptxn;   // the transaction it was opened in, or null
};

// One open B-tree file ("main" database) in the shared environment. Reads and writes go into the
// innermost transaction begun on this handle, or run on their own (auto-commit) when there is none.
// Key and value buffers are wiped when released, and so is every buffer the library hands back.
// The handle closes (aborting any transaction still open) when the object ends.
class CDB {
public:
    // A handle with no database: every operation fails.
    CDB() = default;
    // Opens strFile, opening the environment first if this is the first handle of the process.
    // pszMode: 'c' creates a missing file (and writes "version" = 101 into it) and so is writable,
    // '+' or 'w' makes the handle writable, anything else is read-only. fTxn lets a read-only handle still
    // read inside transactions. Throws std::runtime_error "CDB() : error %d opening database environment\n"
    // or "CDB() : can't open database file %s, error %d\n".
    explicit CDB(const std::string& strFileIn, const char* pszMode = "r+", bool fTxn = false);
    virtual ~CDB();
    CDB(const CDB&) = delete;
    CDB& operator=(const CDB&) = delete;

    bool IsOpen() const { return pdb != nullptr; }
    const std::string& FileName() const { return strFile; }
    // Aborts the outermost open transaction (and with it the inner ones), closes cursors and the
    // file, checkpoints the environment and releases the file's use count. Idempotent.
    void Close();

    // False when the key is absent, the handle has no database, the library fails, or the stored
    // value does not parse as V (logged).
    template <typename K, typename V>
    bool Read(const K& key, V& value) {
        CDataStream ssKey = KeyStream(key);
        CDataStream ssValue(DB_STREAM_TYPE, STREAM_VERSION);
        if (!ReadBytes(ssKey, ssValue)) return false;
        try {
            ssValue >> value;
        } catch (const std::exception& e) {
            return ParseFailure(e);
        }
        return true;
    }

    // True only when the library stored the record; without fOverwrite an existing key is refused.
    template <typename K, typename V>
    bool Write(const K& key, const V& value, bool fOverwrite = true) {
        CDataStream ssKey = KeyStream(key);
        CDataStream ssValue(DB_STREAM_TYPE, STREAM_VERSION);
        ssValue.reserve(10000);
        ssValue << value;
        return WriteBytes(ssKey, ssValue, fOverwrite);
    }

    // True when the record was deleted or was not there.
    template <typename K>
    bool Erase(const K& key) {
        return EraseBytes(KeyStream(key));
    }

    template <typename K>
    bool Exists(const K& key) {
        return ExistsBytes(KeyStream(key));
    }

    // A cursor in the innermost transaction; null when the handle has no database or the library
    // refuses. Destroy it before committing or aborting that transaction.
    std::unique_ptr<CDBCursor> GetCursor();

    // Fetches a record at the cursor: DB_FIRST, DB_NEXT, or a positioned read (DB_SET, DB_SET_RANGE
    // with the key taken from ssKey; DB_GET_BOTH, DB_GET_BOTH_RANGE also with the value from ssValue).
    // On 0 both streams hold the record (type DB_STREAM_TYPE); otherwise they are left alone and the
    // library's code is returned (DB_NOTFOUND past the end), or DB_CURSOR_NO_BUFFER.
    int ReadAtCursor(CDBCursor& cursor, CDataStream& ssKey, CDataStream& ssValue,
                     unsigned int fFlags = DB_NEXT);

    // Nested transactions: begin opens a child of the innermost one; commit and abort end the
    // innermost one (closing the cursors opened in it first). False without a database, without an
    // open transaction (commit, abort), or when the library fails.
    bool TxnBegin();
    bool TxnCommit();
    bool TxnAbort();
    // Number of transactions open on this handle.
    size_t TxnDepth() const { return vTxn.size(); }

    bool ReadVersion(int& nVersion) { return Read(std::string("version"), nVersion); }
    bool WriteVersion(int nVersion) { return Write(std::string("version"), nVersion); }

private:
    friend class CDBCursor;
    friend void DBFlush(bool fShutdown);

    // Copies strFile of the data directory to strDest (relative to the working directory, or absolute)
    // after a checkpoint, and makes the copy open in any environment (its own file id, log sequence
    // numbers cleared; a failure of that step is only logged as a warning). The copy is built under a
    // temporary name beside strDest and renamed over it when complete and synced. False, with the
    // errors logged as pszCaller + " : cannot read %s", "cannot write %s", "copy to %s failed",
    // "checkpoint failed: %s" or "%s does not exist", and nothing left behind.
    bool BackupDatabaseFile(const std::string& strFile, const std::string& strDest, const char* pszCaller);

    template <typename K>
    static CDataStream KeyStream(const K& key) {
        CDataStream ssKey(DB_STREAM_TYPE, STREAM_VERSION);
        ssKey.reserve(1000);
        ssKey << key;
        return ssKey;
    }

    bool ReadBytes(const CDataStream& ssKey, CDataStream& ssValue);
    bool WriteBytes(const CDataStream& ssKey, const CDataStream& ssValue, bool fOverwrite);
    bool EraseBytes(const CDataStream& ssKey);
    bool ExistsBytes(const CDataStream& ssKey);
    bool ParseFailure(const std::exception& e);
    bool EndTxn(bool fCommit);

    DbTxn* ActiveTxn() const { return vTxn.empty() ? nullptr : vTxn.back(); }
    // The library-handle part of Close: cursors, transactions, the file. Requires dbLock.
    void CloseLibraryHandles();
    void CloseCursorsOf(DbTxn* ptxn, bool fAll);

    std::unique_ptr<Db> pdb;  // null when closed
    std::string strFile;
    std::vector<DbTxn*> vTxn;          // innermost last; the library frees each at commit or abort
    std::vector<CDBCursor*> vCursors;  // live cursors, so none outlives its transaction
    bool fReadOnly = true;
};

// Aborts its transaction when it ends unless Commit() ran:
//     CDBTxn txn(db); if (!txn) return false; ...writes...; return txn.Commit();
class CDBTxn {
public:
    explicit CDBTxn(CDB& dbIn) : db(dbIn), fActive(dbIn.TxnBegin()), nDepth(dbIn.TxnDepth()) {}
    ~CDBTxn() { Abort(); }
    CDBTxn(const CDBTxn&) = delete;
    CDBTxn& operator=(const CDBTxn&) = delete;
    explicit operator bool() const { return fActive; }
    // False when the transaction did not begin or the library refused the commit (it is gone then).
    bool Commit() { return End(true); }
    bool Abort() { return End(false); }

private:
    bool End(bool fCommit) {
        // Only the transaction this object began, and only while it is still the innermost one.
        if (!fActive || db.TxnDepth() != nDepth) return false;
        fActive = false;
        return fCommit ? db.TxnCommit() : db.TxnAbort();
    }

    CDB& db;
    bool fActive;
    size_t nDepth;
};

// Checkpoints the environment and hands every file with no open handle back to the file system
// (log sequence numbers reset, so it opens in any environment). With fShutdown, also removes log
// files no longer needed (only when no handle is open), closes any handle still open (their later
// operations fail) and closes the environment; the next CDB opens it again. Never throws.
void DBFlush(bool fShutdown);

// Copies strFile of the data directory to strDest (relative to the working directory, or absolute)
// after a checkpoint, and makes the copy open in any environment (its own file id, log sequence
// numbers cleared; a failure of that step is only logged as a warning). The copy is built under a
// temporary name beside strDest and renamed over it when complete and synced. False, with the
// errors logged as pszCaller + " : cannot read %s", "cannot write %s", "copy to %s failed",
// "checkpoint failed: %s" or "%s does not exist", and nothing left behind.
bool BackupDatabaseFile(const std::string& strFile, const std::string& strDest, const char* pszCaller);
