#include "runtime/sync.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace lockorder {

namespace {

// One level of a lock the thread holds, and where it was taken.
struct CHeldLock {
    CLockId id;
    const char* pszFile;
    unsigned nLine;
};

// Set when the thread's record below is destroyed. A thread's thread_local objects go before the
// process's static ones, so a static object whose destructor takes a lock at exit (the script-check
// workers' queue stopping its threads) would otherwise write into a freed record; its locks then go
// unrecorded, as nothing else runs on that thread any more.
thread_local bool fHeldLocksGone = false;

struct CHeldLocks {
    std::vector<CHeldLock> vHeld;
    ~CHeldLocks() { fHeldLocksGone = true; }
};

// Created on first use, so locks taken from static initialisers are recorded too; nullptr once the
// thread's record is gone.
std::vector<CHeldLock>* HeldLocks() {
    if (fHeldLocksGone) return nullptr;
    thread_local CHeldLocks held;
    return &held.vHeld;
}

void DefaultReport(const char* pszReport) {
    std::fprintf(stderr, "%s\n", pszReport);
    std::fflush(stderr);
    std::abort();
}

std::atomic<ReportHandler> reportHandler{DefaultReport};

// The source path from the tree's top (src/..., tests/..., bench/...), as the build passes it in full.
std::string_view TreePath(const char* pszFile) {
    const std::string_view path(pszFile);
    size_t nTop = std::string_view::npos;
    for (const char* pszTop : {"/src/", "/tests/", "/bench/"}) {
        const size_t nPos = path.rfind(pszTop);
        if (nPos != std::string_view::npos && (nTop == std::string_view::npos || nPos > nTop)) nTop = nPos;
    }
    return nTop == std::string_view::npos ? path : path.substr(nTop + 1);
}

std::string Place(const char* pszName, const char* pszFile, unsigned nLine) {
    const std::string_view file = TreePath(pszFile);
    return std::string(pszName != nullptr ? pszName : "(unnamed)") + " (" + std::string(file) + ":" +
           std::to_string(nLine) + ")";
}

}  // namespace

ReportHandler SetReportHandler(ReportHandler handler) {
    return reportHandler.exchange(handler != nullptr ? handler : DefaultReport);
}

void CheckBeforeWait(const CLockId& id, const CSourceLocation& where) {
    const std::vector<CHeldLock>* pHeld = HeldLocks();
    if (pHeld == nullptr) return;
    const std::vector<CHeldLock>& vHeld = *pHeld;
    // Taking again a recursive mutex the thread holds waits for nobody.
    if (id.fRecursive) {
        for (const CHeldLock& held : vHeld) {
            if (held.id.pMutex == id.pMutex) return;
        }
    }
    // The most recently taken offender is named: it is the one nearest the acquisition in the code.
    for (auto it = vHeld.rbegin(); it != vHeld.rend(); ++it) {
        if (it->id.pMutex != id.pMutex && static_cast<int>(id.rank) > static_cast<int>(it->id.rank)) continue;
        const std::string strReport =
            "lock order inversion: " + Place(id.pszName, where.file_name(), where.line()) +
            " taken while holding " + Place(it->id.pszName, it->pszFile, it->nLine);
        reportHandler.load()(strReport.c_str());
        return;
    }
}

void NoteAcquired(const CLockId& id, const CSourceLocation& where) {
    if (std::vector<CHeldLock>* pHeld = HeldLocks()) pHeld->push_back({id, where.file_name(), where.line()});
}

void NoteReleased(const void* pMutex) {
    // Usually the last one; a lock moved out of the call that took it (a peer's open message) may be
    // released after locks taken later.
    std::vector<CHeldLock>* pHeld = HeldLocks();
    if (pHeld == nullptr) return;
    std::vector<CHeldLock>& vHeld = *pHeld;
    for (auto it = vHeld.rbegin(); it != vHeld.rend(); ++it) {
        if (it->id.pMutex == pMutex) {
            vHeld.erase(std::next(it).base());
            return;
        }
    }
}

size_t HeldCount() {
    const std::vector<CHeldLock>* pHeld = HeldLocks();
    return pHeld != nullptr ? pHeld->size() : 0;
}

}  // namespace lockorder
