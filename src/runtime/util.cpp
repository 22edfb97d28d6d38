#include "runtime/util.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

#include "runtime/handles.h"
#include "runtime/neverdestroyed.h"
#include "runtime/options.h"
#include "runtime/sync.h"

std::atomic<int64_t> nTimeOffset{0};

namespace {

const char* const PROGRAM_LABEL = "orvalith-node";

// StrFormat starts with this much room and doubles it while the text does not fit.
constexpr size_t FORMAT_BUFFER_SIZE = 50000;
// A format that fails outright (negative vsnprintf) fails at every size; stop doubling here.
constexpr size_t FORMAT_BUFFER_GIVE_UP = FORMAT_BUFFER_SIZE << 8;

// A rate-limited site stays silent while now - last print <= this many seconds.
constexpr int64_t RATE_LIMIT_QUIET_SECONDS = 2;
// The window reported in the "(N similar in Ns, ...)" line.
constexpr long long RATE_LIMIT_WINDOW_SECONDS = 3;

// Created on first use so that logging works from static initialisers and from every thread.
CRecursiveMutex& LogLock() {
    static NeverDestroyed<CRecursiveMutex> cs(LockRank::LogFile, "LogLock");
    return cs.Get();
}

// The installed log sinks; guarded by the mutex, counted in nLogSinks so that WriteLog skips the mutex
// while there are none. Never destroyed: threads may still log while static destructors run.
struct CLogSinks {
    CMutex cs{LockRank::LogSinks, "csLogSinks"};
    std::vector<CLogSink*> vSinks;
};
NeverDestroyed<CLogSinks> logSinks;
std::atomic<int> nLogSinks{0};

void PassToLogSinks(std::string_view strText) {
    CLogSinks& sinks = logSinks.Get();
    LOCK(sinks.cs);
    for (CLogSink* pSink : sinks.vSinks) pSink->LogText(strText);
}

struct CRateLimitEntry {
    int64_t nLastPrint = 0;
    int nSuppressed = 0;
    std::string strLastSuppressed;
};

CRecursiveMutex& RateLimitLock() {
    static NeverDestroyed<CRecursiveMutex> cs(LockRank::RateLimit, "RateLimitLock");
    return cs.Get();
}

// One entry per call site that has logged; entries are never removed. Guarded by RateLimitLock().
std::map<std::string, CRateLimitEntry>& RateLimitTable() {
    static NeverDestroyed<std::map<std::string, CRateLimitEntry>> table;
    return table.Get();
}

std::atomic<int64_t> nMockTime{0};

// Peer clock samples. No lock: AddPeerClockSample runs under csChain. Both stay within
// MAX_CLOCK_SAMPLES: an identity enters the set only together with its sample.
std::set<std::string> setClockSamplePeers;
std::vector<int64_t> vClockOffsets;
// Set by the first offset beyond MAX_CLOCK_OFFSET_SECONDS, which is the only one logged.
bool fClockOffsetWarned = false;

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}
bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// ---- Formatting ----

namespace {
// Formats the whole text into strOut, starting from FORMAT_BUFFER_SIZE bytes and doubling while it does
// not fit. False when vsnprintf fails outright (an encoding error), which no buffer size cures.
bool FormatWhole(std::string& strOut, const char* pszFormat, va_list args) {
    std::vector<char> buffer(FORMAT_BUFFER_SIZE);
    while (true) {
        va_list argsCopy;
        va_copy(argsCopy, args);
        int nLen = std::vsnprintf(buffer.data(), buffer.size(), pszFormat, argsCopy);
        va_end(argsCopy);
        if (nLen >= 0 && static_cast<size_t>(nLen) < buffer.size()) {
            strOut.assign(buffer.data(), nLen);
            return true;
        }
        if (nLen < 0 && buffer.size() >= FORMAT_BUFFER_GIVE_UP) return false;
        // A successful vsnprintf reports the exact length; doubling is only a guess after a failure.
        size_t nNext = buffer.size() * 2;
        if (nLen >= 0) nNext = std::max(nNext, static_cast<size_t>(nLen) + 1);
        buffer.assign(nNext, '\0');
    }
}
}  // namespace

std::string StrFormatV(const char* pszFormat, va_list args) {
    std::string str;
    if (!FormatWhole(str, pszFormat, args)) str.clear();
    return str;
}

std::string StrFormat(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::string str = StrFormatV(pszFormat, args);
    va_end(args);
    return str;
}

int BoundedVsnprintf(char* pBuf, size_t nSize, const char* pszFormat, va_list args) {
    if (nSize == 0) return 0;
    int nLen = std::vsnprintf(pBuf, nSize, pszFormat, args);
    if (nLen < 0 || static_cast<size_t>(nLen) >= nSize) {
        pBuf[nSize - 1] = '\0';
        return static_cast<int>(nSize - 1);
    }
    return nLen;
}

int BoundedSnprintf(char* pBuf, size_t nSize, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    int nLen = BoundedVsnprintf(pBuf, nSize, pszFormat, args);
    va_end(args);
    return nLen;
}

// ---- Logging ----

// The logging state below is created on first use and never destroyed, like the log sinks: detached
// threads (dials, tunnel pumps) may still log while static destructors run at exit.
const std::string& LogFilePath() {
    static NeverDestroyed<std::string> strPath([] {
        std::string strDir = DataDirectory();
        return strDir.empty() ? std::string("debug.log") : strDir + "/debug.log";
    }());
    return strPath.Get();
}

int WriteLog(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::string strText;
    bool fFormatted = FormatWhole(strText, pszFormat, args);
    va_end(args);
    if (!fFormatted) return -1;

    {
        LOCK(LogLock());
        UniqueFile file(OpenOwnerOnlyFile(LogFilePath(), "a"));
        if (file) std::fwrite(strText.data(), 1, strText.size(), file.get());
    }
    // Outside the lock: console lines of different threads may interleave, debug.log lines may not.
    std::fwrite(strText.data(), 1, strText.size(), stdout);
    std::fflush(stdout);
    if (nLogSinks.load(std::memory_order_acquire) != 0) PassToLogSinks(strText);
    return static_cast<int>(strText.size());
}

void AddLogSink(CLogSink* pSink) {
    CLogSinks& sinks = logSinks.Get();
    LOCK(sinks.cs);
    sinks.vSinks.push_back(pSink);
    nLogSinks.store(static_cast<int>(sinks.vSinks.size()), std::memory_order_release);
}

void RemoveLogSink(CLogSink* pSink) {
    CLogSinks& sinks = logSinks.Get();
    LOCK(sinks.cs);
    std::erase(sinks.vSinks, pSink);
    nLogSinks.store(static_cast<int>(sinks.vSinks.size()), std::memory_order_release);
}

bool LogAcceptCategory(const char* pszCategory) {
    if (pszCategory != nullptr) {
        std::string_view category(pszCategory);
        if (category == "pool" || category == "worker" || category == "payout") return true;
    }
    return fDebugLog;
}

namespace {

// The rate limit shared by category lines and error lines: one entry per key (kind and source location).
// Writes the line (and first the count and the last of those swallowed since the site's previous line)
// as strPrefix + text + "\n", unless the site wrote within its quiet time.
void WriteRateLimited(const char* pszKind, const std::string& strPrefix, const char* pszFile, int nLine,
                      const std::string& strMessage) {
    std::string strMsg = strMessage;
    while (!strMsg.empty() && (strMsg.back() == '\n' || strMsg.back() == '\r')) strMsg.pop_back();

    char szKey[512];
    BoundedSnprintf(szKey, sizeof(szKey), "%s|%s:%d", pszKind, pszFile, nLine);
    int64_t nNow = NowSeconds();

    int nSwallowed = 0;
    std::string strSwallowed;
    {
        LOCK(RateLimitLock());
        auto& table = RateLimitTable();
        auto it = table.find(szKey);
        if (it == table.end()) {
            table.emplace(szKey, CRateLimitEntry{nNow, 0, strMsg});
        } else if (nNow >= it->second.nLastPrint &&
                   static_cast<uint64_t>(nNow) - static_cast<uint64_t>(it->second.nLastPrint) <=
                       static_cast<uint64_t>(RATE_LIMIT_QUIET_SECONDS)) {
            // A clock stepped back starts a new window: measured against a later stamp, the site would
            // stay silent for as long as the step.
            it->second.nSuppressed++;
            it->second.strLastSuppressed = strMsg;
            return;
        } else {
            nSwallowed = it->second.nSuppressed;
            strSwallowed = std::move(it->second.strLastSuppressed);
            it->second = CRateLimitEntry{nNow, 0, strMsg};
        }
    }
    // The table's mutex is released before WriteLog takes the log lock.
    if (nSwallowed > 0)
        WriteLog("%s(%d similar in %llds, last: %s)\n", strPrefix.c_str(), nSwallowed,
                 RATE_LIMIT_WINDOW_SECONDS, strSwallowed.c_str());
    WriteLog("%s%s\n", strPrefix.c_str(), strMsg.c_str());
}

}  // namespace

void LogRateLimited(const char* pszCategory, const char* pszFile, int nLine, const std::string& strMessage) {
    WriteRateLimited(pszCategory, StrFormat("[%s] ", pszCategory), pszFile, nLine, strMessage);
}

bool LogErrorRateLimited(const char* pszFile, int nLine, const std::string& strMessage) {
    // Cut as LogError cuts its message.
    WriteRateLimited("ERROR", "ERROR: ", pszFile, nLine, strMessage.substr(0, FORMAT_BUFFER_SIZE - 1));
    return false;
}

bool LogError(const char* pszFormat, ...) {
    std::vector<char> buffer(FORMAT_BUFFER_SIZE);
    va_list args;
    va_start(args, pszFormat);
    BoundedVsnprintf(buffer.data(), buffer.size(), pszFormat, args);
    va_end(args);
    WriteLog("ERROR: %s\n", buffer.data());
    return false;
}

namespace {

// What LogException writes below its line of stars.
std::string ExceptionBanner(const std::exception* pex, const char* pszThread) {
    char szMessage[1000];
    if (pex != nullptr) {
        const char* pszType = typeid(*pex).name();
        // GCC marks the type names of internal-linkage classes with a leading '*'.
        if (*pszType == '*') pszType++;
        BoundedSnprintf(szMessage, sizeof(szMessage), "EXCEPTION: %s       \n%s       \n%s in %s       \n",
                        pszType, pex->what(), PROGRAM_LABEL, pszThread);
    } else {
        BoundedSnprintf(szMessage, sizeof(szMessage), "UNKNOWN EXCEPTION       \n%s in %s       \n",
                        PROGRAM_LABEL, pszThread);
    }
    return szMessage;
}

constexpr const char* EXCEPTION_STARS = "\n\n************************\n";

}  // namespace

void LogException(const std::exception* pex, const char* pszThread) {
    WriteLog("%s%s", EXCEPTION_STARS, ExceptionBanner(pex, pszThread).c_str());
}

void LogExceptionRateLimited(const std::exception* pex, const char* pszThread, const char* pszFile,
                             int nLine) {
    WriteRateLimited("EXCEPTION", EXCEPTION_STARS, pszFile, nLine, ExceptionBanner(pex, pszThread));
}

// ---- Amounts ----

std::string FormatAmount(int64_t nAmount, bool fPlus) {
    // Division first, so that INT64_MIN never reaches the absolute value.
    int64_t nHundredths = nAmount / UNITS_PER_CENT;
    if (nHundredths < 0) nHundredths = -nHundredths;
    std::string str = StrFormat("%lld.%02lld", static_cast<long long>(nHundredths / 100),
                                static_cast<long long>(nHundredths % 100));

    for (size_t i = 6; i < str.size(); i += 4)
        if (IsDigit(str[str.size() - i - 1])) str.insert(str.size() - i, 1, ',');

    if (nAmount < -(UNITS_PER_CENT - 1))
        str.insert(0, 1, '-');
    else if (fPlus && nAmount > UNITS_PER_CENT - 1)
        str.insert(0, 1, '+');
    return str;
}

bool ParseAmount(const std::string& str, int64_t& nRet) {
    constexpr size_t MAX_WHOLE_DIGITS = 17;
    const size_t nLen = str.size();
    auto digitAt = [&](size_t i) { return i < nLen && IsDigit(str[i]); };

    std::string strWhole;
    int64_t nHundredths = 0;
    size_t i = 0;
    while (i < nLen && IsSpace(str[i])) i++;
    for (; i < nLen; i++) {
        char c = str[i];
        if (IsDigit(c)) {
            strWhole.push_back(c);
        } else if (c == ',') {
            // A thousands comma: a digit before it, exactly three after it.
            if (!(i > 0 && IsDigit(str[i - 1]) && digitAt(i + 1) && digitAt(i + 2) && digitAt(i + 3) &&
                  !digitAt(i + 4)))
                return false;
        } else if (c == '.') {
            if (!(digitAt(i + 1) && digitAt(i + 2) && !digitAt(i + 3))) return false;
            nHundredths = (str[i + 1] - '0') * 10 + (str[i + 2] - '0');
            i += 3;
            break;
        } else if (IsSpace(c)) {
            break;
        } else {
            return false;
        }
    }
    for (; i < nLen; i++)
        if (!IsSpace(str[i])) return false;

    if (strWhole.size() > MAX_WHOLE_DIGITS) return false;
    int64_t nWhole = 0;
    for (char c : strWhole) nWhole = nWhole * 10 + (c - '0');  // at most 17 digits: cannot overflow

    int64_t nValue = 0;
    if (__builtin_mul_overflow(nWhole, UNITS_PER_COIN, &nValue)) return false;
    if (__builtin_add_overflow(nValue, nHundredths * UNITS_PER_CENT, &nValue)) return false;
    nRet = nValue;
    return true;
}

// ---- Random numbers ----

uint64_t RandomBelow(uint64_t n) {
    if (n == 0) return 0;
    // Largest multiple of n not above UINT64_MAX: draws at or beyond it would favour small results.
    const uint64_t nLimit = UINT64_MAX - (UINT64_MAX % n);
    uint64_t r = 0;
    do {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r)) != 1)
            throw std::runtime_error("RandomBelow() : RAND_bytes failed");
    } while (r >= nLimit);
    return r % n;
}

void StirRandomPool() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t reading[2] = {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
    RAND_add(reading, sizeof(reading), 1.5);
}

// ---- Time ----

int64_t NowSeconds() {
    int64_t nMock = nMockTime.load(std::memory_order_relaxed);
    if (nMock != 0) return nMock;
    return static_cast<int64_t>(std::time(nullptr));
}

void SetMockTime(int64_t nTime) {
    nMockTime.store(nTime, std::memory_order_relaxed);
}

int64_t NetworkTime() {
    // Saturating: a clock read near the 64-bit limits must not wrap around to the far side.
    const int64_t nOffset = nTimeOffset.load(std::memory_order_relaxed);
    int64_t nTime = 0;
    if (__builtin_add_overflow(NowSeconds(), nOffset, &nTime)) return nOffset > 0 ? INT64_MAX : INT64_MIN;
    return nTime;
}

void AddPeerClockSample(const std::string& strPeerIdentity, uint32_t nPeerIPv4, int64_t nPeerTime) {
    // Overflow means the peer's time is farther off than any offset that counts.
    int64_t nOffset = 0;
    const bool fOverflow = __builtin_sub_overflow(nPeerTime, NowSeconds(), &nOffset);
    if (fOverflow || nOffset > MAX_CLOCK_OFFSET_SECONDS || nOffset < -MAX_CLOCK_OFFSET_SECONDS) {
        if (!fClockOffsetWarned) {
            fClockOffsetWarned = true;
            WriteLog(
                "WARNING: a peer's clock is more than %lld minutes off ours (ip %08x, time %lld); such "
                "offsets are ignored. If most peers report this, check this computer's date and time\n",
                static_cast<long long>(MAX_CLOCK_OFFSET_SECONDS / 60), nPeerIPv4,
                static_cast<long long>(nPeerTime));
        }
        return;
    }
    if (strPeerIdentity.empty()) return;
    if (vClockOffsets.size() >= MAX_CLOCK_SAMPLES) return;
    if (!setClockSamplePeers.insert(strPeerIdentity).second) return;
    if (vClockOffsets.empty()) vClockOffsets.push_back(0);  // the node's own clock
    vClockOffsets.push_back(nOffset);
    WriteLog("Added time data, samples %d, ip %08x, offset %+lld (%+lld minutes)\n",
             static_cast<int>(vClockOffsets.size()), nPeerIPv4, static_cast<long long>(nOffset),
             static_cast<long long>(nOffset / 60));

    // An odd count has a single middle element; with an even count the previous correction stays.
    if (vClockOffsets.size() >= 5 && vClockOffsets.size() % 2 == 1) {
        std::sort(vClockOffsets.begin(), vClockOffsets.end());
        const int64_t nMedian = vClockOffsets[vClockOffsets.size() / 2];
        nTimeOffset.store(nMedian, std::memory_order_relaxed);
        std::string strLine;
        for (int64_t n : vClockOffsets) strLine += StrFormat("%+lld  ", static_cast<long long>(n));
        strLine += StrFormat("|  nTimeOffset = %+lld  (%+lld minutes)\n", static_cast<long long>(nMedian),
                             static_cast<long long>(nMedian / 60));
        WriteLog("%s", strLine.c_str());
    }
}

size_t PeerClockSampleCount() {
    return vClockOffsets.size();
}

void ResetPeerClockSamples() {
    setClockSamplePeers.clear();
    vClockOffsets.clear();
    fClockOffsetWarned = false;
    nTimeOffset.store(0, std::memory_order_relaxed);
}

std::string FormatLocalTime(int64_t nTime) {
    time_t t = static_cast<time_t>(nTime);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return std::string();
    char szBuf[32];
    size_t nLen = std::strftime(szBuf, sizeof(szBuf), "%m/%d/%y %H:%M", &local);
    return std::string(szBuf, nLen);
}

std::string FormatDuration(int64_t nSeconds) {
    long long n = nSeconds;
    if (n < 0) return "never";
    if (n < 60) return StrFormat("%llds", n);
    if (n < 3600) return StrFormat("%lldm%02llds", n / 60, n % 60);
    return StrFormat("%lldh%02lldm", n / 3600, (n % 3600) / 60);
}

void SleepMillis(int64_t nMillis) {
    std::this_thread::sleep_for(std::chrono::milliseconds(nMillis));
}

bool SleepUnlessStopped(int64_t nMillis) {
    constexpr int64_t nStepMillis = 100;
    for (int64_t nSlept = 0; nSlept < nMillis; nSlept += nStepMillis) {
        if (fStopRequested) return false;
        SleepMillis(std::min(nStepMillis, nMillis - nSlept));
    }
    return !fStopRequested;
}

// ---- Files ----

bool PathExists(const std::string& strPath) {
    return access(strPath.c_str(), F_OK) == 0;
}

FILE* OpenOwnerOnlyFile(const std::string& strPath, const char* pszMode) {
    const std::string_view strMode(pszMode);
    if (strMode.empty() || strMode[0] == 'r') return std::fopen(strPath.c_str(), pszMode);
    const bool fUpdate = strMode.find('+') != std::string_view::npos;
    int nFlags = (fUpdate ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC;
    if (strMode[0] == 'w')
        nFlags |= O_TRUNC;
    else if (strMode[0] == 'a')
        nFlags |= O_APPEND;
    else {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = ::open(strPath.c_str(), nFlags, OWNER_ONLY_FILE_MODE);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, pszMode);
    if (file == nullptr) {
        const int nErr = errno;
        ::close(fd);
        errno = nErr;
    }
    return file;
}

bool WriteAll(int fd, const void* p, size_t n) {
    const unsigned char* pNext = static_cast<const unsigned char*>(p);
    while (n > 0) {
        const ssize_t nWritten = ::write(fd, pNext, n);
        if (nWritten < 0 && errno == EINTR) continue;
        if (nWritten <= 0) return false;
        pNext += nWritten;
        n -= static_cast<size_t>(nWritten);
    }
    return true;
}
