#include "storage/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "runtime/handles.h"
#include "runtime/options.h"
#include "runtime/util.h"

namespace {

// The library's message file; open exactly while dbEnvironment exists. Guarded by dbLock. Defined
// before dbEnvironment so that, should the process exit with the environment still open, the
// environment is closed before the file it writes its messages to.
UniqueFile pDbErrorFile;

}  // namespace

CRecursiveMutex dbLock{LockRank::Db, "dbLock"};
std::unique_ptr<DbEnv> dbEnvironment;
bool fDbEnvironmentOpen = false;
std::map<std::string, int> mapDbFileUseCount;

namespace {

// Set when this process created database/ and the adoption of foreign files has not run yet, so an
// environment open that fails after the mkdir still adopts on the next attempt. Guarded by dbLock.
bool fAdoptPending = false;

// Every handle with an open file, so the shut-down flush can close the ones still open before the
// environment goes away under them. Guarded by dbLock.
std::vector<CDB*> vOpenHandles;

// Taken shared around each library call made through an open handle, exclusively by the shut-down
// flush while it closes handles and the environment: a call in flight on another thread finishes
// before its handle is closed. Always taken after dbLock, never before it.
CSharedMutex envInUse{LockRank::DbEnvInUse, "envInUse"};

// A buffer the library allocated (DB_DBT_MALLOC); wiped and freed when the owner ends. A Dbt the
// library did not replace still points at the caller's own buffer and is left alone.
class CLibraryBuffer {
public:
    CLibraryBuffer(const Dbt& dbt, const void* pInput) {
        if (dbt.get_data() != nullptr && dbt.get_data() != pInput) {
            p = dbt.get_data();
            n = dbt.get_size();
        }
    }
    ~CLibraryBuffer() {
        if (p == nullptr) return;
        WipeMemory(p, n);
        std::free(p);
    }
    CLibraryBuffer(const CLibraryBuffer&) = delete;
    CLibraryBuffer& operator=(const CLibraryBuffer&) = delete;

private:
    void* p = nullptr;
    size_t n = 0;
};

// A Dbt over bytes the caller owns; the library only reads them.
Dbt InputDbt(const CDataStream& ss) {
    return Dbt(const_cast<unsigned char*>(ss.data()), static_cast<u_int32_t>(ss.size()));
}

std::span<const unsigned char> DbtBytes(const Dbt& dbt) {
    return {static_cast<const unsigned char*>(dbt.get_data()), dbt.get_size()};
}

// Resets the log sequence numbers of a file of the data directory. Requires dbLock and an open
// environment; the file must not be open in it. Throws DbException.
int ResetFileLsn(const std::string& strFile) {
    return dbEnvironment->lsn_reset(strFile.c_str(), 0);
}

void CheckpointEnvironment() {
    dbEnvironment->txn_checkpoint(0, 0, 0);
}

std::string AbsolutePath(const std::string& strPath) {
    if (!strPath.empty() && strPath[0] == '/') return strPath;
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return strPath;
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data()) + "/" + strPath;
}

std::string DirectoryOf(const std::string& strPath) {
    const size_t nSlash = strPath.find_last_of('/');
    if (nSlash == std::string::npos) return ".";
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// Clears the log sequence numbers of a database file (and with fNewFileId gives it a file id of its
// own) in a scratch environment without logging. The live environment cannot do it for a file
// from elsewhere: its log refuses to open a file whose pages claim positions past its end, and its
// page cache knows pages by file id, which a copy shares with its original. Returns the library's
// result (0 on success). Requires dbLock (for the error file).
int ResetFileStandalone(const std::string& strPath, bool fNewFileId) {
    // Absolute, because the library resolves relative names against the environment's home.
    const std::string strAbsPath = AbsolutePath(strPath);
    try {
        DbEnv env(0);
        if (pDbErrorFile) env.set_errfile(pDbErrorFile.get());
        env.open(DirectoryOf(strAbsPath).c_str(), DB_CREATE | DB_PRIVATE | DB_INIT_MPOOL,
                 OWNER_ONLY_FILE_MODE);
        int ret = fNewFileId ? env.fileid_reset(strAbsPath.c_str(), 0) : 0;
        if (ret == 0) ret = env.lsn_reset(strAbsPath.c_str(), 0);
        env.close(0);
        return ret;
    } catch (const DbException& e) {
        return e.get_errno() != 0 ? e.get_errno() : EINVAL;
    }
}

// Opens the process-wide environment at the data directory. Requires dbLock. Throws
// std::runtime_error when the library refuses.
void OpenEnvironment() {
    const std::string strDir = DataDirectory();
    const std::string strLogDir = strDir + "/database";
    if (mkdir(strLogDir.c_str(), OWNER_ONLY_DIR_MODE) == 0) fAdoptPending = true;

    WriteLog("dbenv.open strAppDir=%s\n", strDir.c_str());
    int nError = 0;
    try {
        auto penv = std::make_unique<DbEnv>(0);  // flags 0: library errors raise DbException
        // Relative to the environment home, so a relative data directory works from any cwd.
        penv->set_lg_dir("database");
        penv->set_lg_max(10000000);
        penv->set_lk_max_locks(10000);
        penv->set_lk_max_objects(10000);
        // The library's messages go beside the files they are about, never into whatever directory
        // the process happens to run from.
        pDbErrorFile.reset(OpenOwnerOnlyFile(strDir + "/db.log", "a"));
        if (pDbErrorFile) penv->set_errfile(pDbErrorFile.get());
        // Committed transactions are flushed to the log at commit (no DB_TXN_NOSYNC), and DB_RECOVER
        // replays the log at the next open, so a killed process loses nothing it reported written.
        penv->open(strDir.c_str(),
                   DB_CREATE | DB_RECOVER | DB_THREAD | DB_PRIVATE | DB_INIT_LOCK | DB_INIT_LOG |
                       DB_INIT_MPOOL | DB_INIT_TXN,
                   OWNER_ONLY_FILE_MODE);
        dbEnvironment = std::move(penv);
    } catch (const DbException& e) {
        nError = e.get_errno() != 0 ? e.get_errno() : EINVAL;
    }
    if (nError != 0) {
        pDbErrorFile.reset();
        throw std::runtime_error(StrFormat("CDB() : error %d opening database environment\n", nError));
    }
    fDbEnvironmentOpen = true;

    if (!fAdoptPending) return;
    fAdoptPending = false;
    // A fresh database/ next to existing files means they came from another node (or their logs
    // were deleted): clear their log sequence numbers so this environment accepts them.
    for (const char* pszFile : {"wallet.dat", "blkindex.dat", "reviews.dat"}) {
        const std::string strPath = strDir + "/" + pszFile;
        if (!PathExists(strPath)) continue;
        // A file this library cannot read is left as it is; opening it will say so.
        if (ResetFileStandalone(strPath, false) == 0)
            WriteLog("CDB() : adopted %s from another environment (log sequence numbers reset)\n", pszFile);
    }
}

void RemoveOpenHandle(CDB* pdb) {
    for (auto it = vOpenHandles.begin(); it != vOpenHandles.end(); ++it) {
        if (*it == pdb) {
            vOpenHandles.erase(it);
            return;
        }
    }
}

}  // namespace

//
// CDBCursor
//

CDBCursor::~CDBCursor() {
    CSharedLockGuard lock(envInUse);
    CloseLibraryCursor();
}

void CDBCursor::CloseLibraryCursor() {
    if (pcursor != nullptr) {
        try {
            pcursor->close();
        } catch (const DbException&) {
            // The library frees the cursor whatever close reports.
        }
        pcursor = nullptr;
    }
    if (pdb != nullptr) {
        auto& v = pdb->vCursors;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (*it == this) {
                v.erase(it);
                break;
            }
        }
        pdb = nullptr;
    }
}

//
// CDB
//

CDB::CDB(const std::string& strFileIn, const char* pszMode, bool fTxn) {
    const std::string strMode = pszMode != nullptr ? pszMode : "";
    const bool fCreate = strMode.find('c') != std::string::npos;
    // Creating a file writes it (and its "version" record), and the library refuses DB_CREATE
    // together with DB_RDONLY, so 'c' makes the handle writable as well.
    fReadOnly = !fCreate && strMode.find('+') == std::string::npos && strMode.find('w') == std::string::npos;
    u_int32_t nFlags = DB_THREAD;
    if (fCreate) nFlags |= DB_CREATE;
    if (fReadOnly) nFlags |= DB_RDONLY;
    if (!fReadOnly || fTxn) nFlags |= DB_AUTO_COMMIT;

    {
        LOCK(dbLock);
        if (!fDbEnvironmentOpen) OpenEnvironment();

        strFile = strFileIn;
        const bool fKnownFile = mapDbFileUseCount.count(strFile) != 0;
        ++mapDbFileUseCount[strFile];

        // Opened under dbLock, so the shut-down flush never closes the environment under a
        // half-opened handle.
        int nError = 0;
        try {
            auto pdbNew = std::make_unique<Db>(dbEnvironment.get(), 0);
            pdbNew->open(nullptr, strFile.c_str(), "main", DB_BTREE, nFlags, OWNER_ONLY_FILE_MODE);
            pdb = std::move(pdbNew);
        } catch (const DbException& e) {
            nError = e.get_errno() != 0 ? e.get_errno() : EINVAL;
        }
        if (nError != 0) {
            // A file that never opened has nothing for the flush to release.
            if (--mapDbFileUseCount[strFile] == 0 && !fKnownFile) mapDbFileUseCount.erase(strFile);
            const std::string strFailed = strFile;
            strFile.clear();
            throw std::runtime_error(
                StrFormat("CDB() : can't open database file %s, error %d\n", strFailed.c_str(), nError));
        }
        vOpenHandles.push_back(this);
    }

    try {
        if (fCreate && !Exists(std::string("version"))) WriteVersion(STREAM_VERSION);
        StirRandomPool();
    } catch (...) {
        Close();  // no destructor runs for a constructor that throws
        throw;
    }
}

CDB::~CDB() {
    Close();
}

void CDB::CloseCursorsOf(DbTxn* ptxn, bool fAll) {
    // Copy: closing a cursor removes it from vCursors.
    const std::vector<CDBCursor*> vLive = vCursors;
    for (CDBCursor* pcursor : vLive) {
        if (fAll || pcursor->ptxn == ptxn) pcursor->CloseLibraryCursor();
    }
}

void CDB::CloseLibraryHandles() {
    CloseCursorsOf(nullptr, true);
    if (!vTxn.empty()) {
        try {
            vTxn.front()->abort();  // takes its children with it
        } catch (const DbException&) {
        }
        vTxn.clear();
    }
    try {
        pdb->close(0);
    } catch (const DbException&) {
        // The handle is released even when close reports an error.
    }
    pdb.reset();
}

void CDB::Close() {
    {
        LOCK(dbLock);
        if (!pdb) return;
        CloseLibraryHandles();
        try {
            CheckpointEnvironment();
        } catch (const DbException&) {
        }
        --mapDbFileUseCount[strFile];
        RemoveOpenHandle(this);
    }
    StirRandomPool();
}

bool CDB::ParseFailure(const std::exception& e) {
    return LogError("CDB::Read() : a record of %s does not parse: %s", strFile.c_str(), e.what());
}

bool CDB::ReadBytes(const CDataStream& ssKey, CDataStream& ssValue) {
    CSharedLockGuard lock(envInUse);
    if (!pdb) return false;
    Dbt datKey = InputDbt(ssKey);
    Dbt datValue;
    datValue.set_flags(DB_DBT_MALLOC);
    int ret = 0;
    try {
        ret = pdb->get(ActiveTxn(), &datKey, &datValue, 0);
    } catch (const DbException& e) {
        CLibraryBuffer bufValue(datValue, nullptr);
        return LogError("CDB::Read() : %s: %s", strFile.c_str(), e.what());
    }
    CLibraryBuffer bufValue(datValue, nullptr);
    if (ret != 0 || datValue.get_data() == nullptr) return false;
    ssValue.clear();
    ssValue.write(DbtBytes(datValue));
    return true;
}

bool CDB::WriteBytes(const CDataStream& ssKey, const CDataStream& ssValue, bool fOverwrite) {
    CSharedLockGuard lock(envInUse);
    if (!pdb) return false;
    Dbt datKey = InputDbt(ssKey);
    Dbt datValue = InputDbt(ssValue);
    try {
        return pdb->put(ActiveTxn(), &datKey, &datValue, fOverwrite ? 0 : DB_NOOVERWRITE) == 0;
    } catch (const DbException& e) {
        return LogError("CDB::Write() : %s: %s", strFile.c_str(), e.what());
    }
}

bool CDB::EraseBytes(const CDataStream& ssKey) {
    CSharedLockGuard lock(envInUse);
    if (!pdb) return false;
    Dbt datKey = InputDbt(ssKey);
    try {
        const int ret = pdb->del(ActiveTxn(), &datKey, 0);
        return ret == 0 || ret == DB_NOTFOUND;
    } catch (const DbException& e) {
        return LogError("CDB::Erase() : %s: %s", strFile.c_str(), e.what());
    }
}

bool CDB::ExistsBytes(const CDataStream& ssKey) {
    CSharedLockGuard lock(envInUse);
    if (!pdb) return false;
    Dbt datKey = InputDbt(ssKey);
    try {
        return pdb->exists(ActiveTxn(), &datKey, 0) == 0;
    } catch (const DbException& e) {
        return LogError("CDB::Exists() : %s: %s", strFile.c_str(), e.what());
    }
}

std::unique_ptr<CDBCursor> CDB::GetCursor() {
    CSharedLockGuard lock(envInUse);
    if (!pdb) return nullptr;
    Dbc* pcursor = nullptr;
    try {
        if (pdb->cursor(ActiveTxn(), &pcursor, 0) != 0 || pcursor == nullptr) return nullptr;
    } catch (const DbException& e) {
        LogError("CDB::GetCursor() : %s: %s", strFile.c_str(), e.what());
        return nullptr;
    }
    std::unique_ptr<CDBCursor> cursor(new CDBCursor(this, pcursor, ActiveTxn()));
    vCursors.push_back(cursor.get());
    return cursor;
}

int CDB::ReadAtCursor(CDBCursor& cursor, CDataStream& ssKey, CDataStream& ssValue, unsigned int fFlags) {
    CSharedLockGuard lock(envInUse);
    if (!pdb || cursor.pcursor == nullptr || cursor.pdb != this) return EINVAL;

    const bool fKeyIn =
        fFlags == DB_SET || fFlags == DB_SET_RANGE || fFlags == DB_GET_BOTH || fFlags == DB_GET_BOTH_RANGE;
    const bool fValueIn = fFlags == DB_GET_BOTH || fFlags == DB_GET_BOTH_RANGE;
    Dbt datKey, datValue;
    if (fKeyIn) datKey = InputDbt(ssKey);
    if (fValueIn) datValue = InputDbt(ssValue);
    datKey.set_flags(DB_DBT_MALLOC);
    datValue.set_flags(DB_DBT_MALLOC);
    const void* pKeyIn = datKey.get_data();
    const void* pValueIn = datValue.get_data();

    int ret = 0;
    try {
        ret = cursor.pcursor->get(&datKey, &datValue, fFlags);
    } catch (const DbException& e) {
        ret = e.get_errno() != 0 ? e.get_errno() : EINVAL;
    }
    CLibraryBuffer bufKey(datKey, pKeyIn);
    CLibraryBuffer bufValue(datValue, pValueIn);
    if (ret != 0) return ret;
    if (datKey.get_data() == nullptr || datValue.get_data() == nullptr) return DB_CURSOR_NO_BUFFER;

    // A buffer the library did not replace already holds what the caller passed in.
    if (datKey.get_data() != pKeyIn) {
        ssKey.clear();
        ssKey.write(DbtBytes(datKey));
    }
    if (datValue.get_data() != pValueIn) {
        ssValue.clear();
        ssValue.write(DbtBytes(datValue));
    }
    ssKey.SetType(DB_STREAM_TYPE);
    ssValue.SetType(DB_STREAM_TYPE);
    return 0;
}

bool CDB::TxnBegin() {
    CSharedLockGuard lock(envInUse);
    if (!pdb) return false;
    DbTxn* ptxn = nullptr;
    try {
        if (dbEnvironment->txn_begin(ActiveTxn(), &ptxn, 0) != 0 || ptxn == nullptr) return false;
    } catch (const DbException& e) {
        return LogError("CDB::TxnBegin() : %s: %s", strFile.c_str(), e.what());
    }
    vTxn.push_back(ptxn);
    return true;
}

bool CDB::EndTxn(bool fCommit) {
    CSharedLockGuard lock(envInUse);
    if (!pdb || vTxn.empty()) return false;
    DbTxn* ptxn = vTxn.back();
    CloseCursorsOf(ptxn, false);
    // The library releases the handle whatever the outcome, so it leaves the list either way.
    vTxn.pop_back();
    try {
        return (fCommit ? ptxn->commit(0) : ptxn->abort()) == 0;
    } catch (const DbException& e) {
        return LogError("CDB::%s() : %s: %s", fCommit ? "TxnCommit" : "TxnAbort", strFile.c_str(), e.what());
    }
}

bool CDB::TxnCommit() {
    return EndTxn(true);
}

bool CDB::TxnAbort() {
    return EndTxn(false);
}

//
// Flush
//

void DBFlush(bool fShutdown) {
    WriteLog("DBFlush(%s)\n", fShutdown ? "true" : "false");
    LOCK(dbLock);
    if (!fDbEnvironmentOpen) return;

    try {
        CheckpointEnvironment();
    } catch (const std::exception& e) {
        WriteLog("DBFlush() : checkpoint failed: %s\n", e.what());
    }

    for (auto it = mapDbFileUseCount.begin(); it != mapDbFileUseCount.end();) {
        if (it->second != 0) {
            ++it;
            continue;
        }
        try {
            ResetFileLsn(it->first);
        } catch (const std::exception& e) {
            WriteLog("DBFlush() : lsn_reset(%s) failed: %s\n", it->first.c_str(), e.what());
        }
        it = mapDbFileUseCount.erase(it);
    }

    if (!fShutdown) return;

    LOCK(envInUse);
    if (mapDbFileUseCount.empty()) {
        char** pList = nullptr;
        try {
            dbEnvironment->log_archive(&pList, DB_ARCH_REMOVE);
        } catch (const DbException&) {
        }
        if (pList != nullptr) std::free(pList);
    }
    // Handles still open would be freed by the environment's close behind their owners' backs;
    // close them here instead, so their later operations fail cleanly. Their files keep the log
    // sequence numbers of this environment, like the log files they may still need.
    const std::vector<CDB*> vStillOpen = vOpenHandles;
    for (CDB* pdb : vStillOpen) {
        pdb->CloseLibraryHandles();
        --mapDbFileUseCount[pdb->strFile];
    }
    vOpenHandles.clear();
    for (auto it = mapDbFileUseCount.begin(); it != mapDbFileUseCount.end();)
        it = it->second == 0 ? mapDbFileUseCount.erase(it) : std::next(it);

    try {
        dbEnvironment->close(0);
    } catch (const DbException&) {
    }
    dbEnvironment.reset();
    pDbErrorFile.reset();
    fDbEnvironmentOpen = false;
}

//
// Backup
//

bool BackupDatabaseFile(const std::string& strFile, const std::string& strDest, const char* pszCaller) {
    const std::string strSource = DataDirectory() + "/" + strFile;
    if (!PathExists(strSource)) return LogError("%s : %s does not exist", pszCaller, strSource.c_str());

    LOCK(dbLock);
    if (fDbEnvironmentOpen) {
        // Puts every committed page into the file itself, so the bytes copied are the whole database.
        try {
            CheckpointEnvironment();
        } catch (const std::exception& e) {
            return LogError("%s : checkpoint failed: %s", pszCaller, e.what());
        }
    }

    CUniqueFd fdSource(open(strSource.c_str(), O_RDONLY | O_CLOEXEC));
    if (fdSource.Get() < 0) return LogError("%s : cannot read %s", pszCaller, strSource.c_str());

    // The copy grows under a temporary name beside the destination and replaces it only when
    // complete: a failure never leaves a partial file, nor destroys an earlier backup there.
    const std::string strAbsDest = AbsolutePath(strDest);
    std::string strTemp = strAbsDest + ".XXXXXX";
    CUniqueFd fdTemp(mkstemp(strTemp.data()));  // mode 0600: the copy holds private keys
    if (fdTemp.Get() < 0) return LogError("%s : cannot write %s", pszCaller, strDest.c_str());

    bool fCopied = true;
    try {
        std::vector<unsigned char> buf(65536);
        for (;;) {
            const ssize_t nRead = read(fdSource.Get(), buf.data(), buf.size());
            if (nRead < 0 && errno == EINTR) continue;
            if (nRead < 0 || (nRead > 0 && !WriteAll(fdTemp.Get(), buf.data(), static_cast<size_t>(nRead)))) {
                fCopied = false;
                break;
            }
            if (nRead == 0) break;
        }
        WipeMemory(buf.data(), buf.size());
        if (fCopied) fCopied = fsync(fdTemp.Get()) == 0;
        if (!fdTemp.Close()) fCopied = false;
    } catch (const std::exception& e) {
        unlink(strTemp.c_str());
        return LogError("%s : %s", pszCaller, e.what());
    }
    if (!fCopied) {
        unlink(strTemp.c_str());
        return LogError("%s : copy to %s failed", pszCaller, strDest.c_str());
    }

    const int nReset = ResetFileStandalone(strTemp, true);
    if (nReset != 0)
        WriteLog(
            "%s : warning -- lsn_reset returned %d; the copy may only open beside this node's database/ "
            "directory\n",
            pszCaller, nReset);

    if (rename(strTemp.c_str(), strAbsDest.c_str()) != 0) {
        unlink(strTemp.c_str());
        return LogError("%s : copy to %s failed", pszCaller, strDest.c_str());
    }
    CUniqueFd fdDir(open(DirectoryOf(strAbsDest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdDir.Get() >= 0) fsync(fdDir.Get());  // the rename itself survives a crash
    return true;
}
