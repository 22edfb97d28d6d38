// Small services every subsystem uses: debug.log and its categories, the rate-limited logger, error and
// exception reporters, printf-style formatting, amount text, random numbers, wall-clock and network time
// with the peer clock-offset estimate, date/duration text, thread-loop sleeps and whole-buffer fd writes.
// Globals: nTimeOffset (atomic, written only by AddPeerClockSample). Private: the log lock (debug.log
// writes), the log sinks' mutex and the rate-limit table's mutex, each taken alone and briefly. Callable
// from any thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#define ORV_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// ---- Amounts: signed 64-bit counts of base units ----

constexpr int64_t UNITS_PER_COIN = 100000000;
constexpr int64_t UNITS_PER_CENT = 1000000;
constexpr int64_t MAX_AMOUNT = 21000000 * UNITS_PER_COIN;

// ---- Logging ----

// Appends the formatted text to debug.log in the data directory (opened and closed for every call, so the
// file may be rotated at any time; a failed open skips the file silently), then echoes it to standard
// output and flushes. Adds no time stamp, prefix or newline. Returns the length of the formatted text,
// or -1 when the format cannot be expanded (nothing is written then).
int WriteLog(const char* pszFormat, ...) ORV_PRINTF_FORMAT(1, 2);

// Receives every text WriteLog writes, whole and on the writing thread, after debug.log and the console
// echo. Tests install one to see what the code under test logs without reading a debug.log that an
// earlier test in the process fixed, or the console. A sink must not log.
class CLogSink {
public:
    virtual ~CLogSink() = default;
    virtual void LogText(std::string_view strText) = 0;
};

// Installs a sink (not owned; it must stay alive until removed). While no sink is installed, WriteLog
// pays one atomic load for them. Takes the log sinks' mutex.
void AddLogSink(CLogSink* pSink);
// Removes an installed sink; returns only once no WriteLog is passing text to it any more.
void RemoveLogSink(CLogSink* pSink);

// The file WriteLog appends to: DataDirectory() + "/debug.log", fixed by the first call for the life of
// the process. The first call creates the default data directory (see DataDirectory).
const std::string& LogFilePath();

// "pool", "worker" and "payout" are always written; every other category ("net", "nostr") only with /debug.
bool LogAcceptCategory(const char* pszCategory);

// Writes "[category] message\n" at most once per 3-second window per key (category, file, line). Lines
// swallowed in between are counted, and the count and the last of them are written before the site's next
// line. Trailing '\n' and '\r' of the message are dropped. Callers test LogAcceptCategory before they
// format the message; LOG_RATE_LIMITED does both.
void LogRateLimited(const char* pszCategory, const char* pszFile, int nLine, const std::string& strMessage);

// Logs "ERROR: <message>\n" (message cut at 49,999 bytes) and returns false, so that a failing function
// can report and return in one statement: return LogError("CheckBlock() : size limits failed");
bool LogError(const char* pszFormat, ...) ORV_PRINTF_FORMAT(1, 2);

// LogError's line under LogRateLimited's limit: "ERROR: <message>\n" at most once per 3-second window per
// source location, the swallowed ones counted and the last of them written before the site's next line
// as "ERROR: (N similar in 3s, last: ...)". For failures a peer can cause at will, whatever the log
// categories. Returns false; LOG_ERROR_RATE_LIMITED formats the message and passes the call site.
bool LogErrorRateLimited(const char* pszFile, int nLine, const std::string& strMessage);

// Logs the banner for an exception that reached a thread body: its runtime type name and message, or
// "UNKNOWN EXCEPTION" when pex is null (the catch (...) case), with the program and thread labels.
void LogException(const std::exception* pex, const char* pszThread);
// The same banner under the rate limit of LogErrorRateLimited (the count of those swallowed comes under
// a line of stars too), for exceptions a peer can cause at will: a malformed message. LOG_EXCEPTION_RATE_LIMITED passes the
// call site.
void LogExceptionRateLimited(const std::exception* pex, const char* pszThread, const char* pszFile,
                             int nLine);
#define LOG_EXCEPTION_RATE_LIMITED(pex, pszThread) LogExceptionRateLimited(pex, pszThread, __FILE__, __LINE__)

// Runs body(); an exception escaping it is reported with LogException and the thread label and does not
// propagate. Returns true when body() returned normally. For thread bodies that end or restart on failure.
template <typename Body>
bool RunLoggingExceptions(const char* pszThread, Body&& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        LogException(&e, pszThread);
    } catch (...) {
        LogException(nullptr, pszThread);
    }
    return false;
}

// Writes a debug line only when its category is accepted; the arguments are not even evaluated otherwise.
#define LOG_CATEGORY(category, ...)                             \
    do {                                                        \
        if (LogAcceptCategory(category)) WriteLog(__VA_ARGS__); \
    } while (0)

// A rate-limited line keyed by this source location; formatted only when the category is accepted.
#define LOG_RATE_LIMITED(category, ...)                                           \
    do {                                                                          \
        if (LogAcceptCategory(category))                                          \
            LogRateLimited(category, __FILE__, __LINE__, StrFormat(__VA_ARGS__)); \
    } while (0)

// return LOG_ERROR_RATE_LIMITED("AcceptTransaction() : CheckTransaction failed");
#define LOG_ERROR_RATE_LIMITED(...) LogErrorRateLimited(__FILE__, __LINE__, StrFormat(__VA_ARGS__))

// ---- Formatting ----

// The whole formatted text, however long. Returns "" if the format cannot be expanded at all (an
// encoding error of %ls or %lc); the printf attribute rejects mismatched arguments at compile time.
std::string StrFormat(const char* pszFormat, ...) ORV_PRINTF_FORMAT(1, 2);
std::string StrFormatV(const char* pszFormat, va_list args);

// snprintf that reports truncation as a full buffer: when the text does not fit (or cannot be formatted)
// the last byte is set to 0 and nSize - 1 is returned. A size of 0 writes nothing and returns 0.
int BoundedSnprintf(char* pBuf, size_t nSize, const char* pszFormat, ...) ORV_PRINTF_FORMAT(3, 4);
int BoundedVsnprintf(char* pBuf, size_t nSize, const char* pszFormat, va_list args);

// "1,234.56": the amount truncated toward zero to hundredths of a coin, two decimals, commas between
// thousands, '-' when negative by at least one hundredth, '+' likewise when positive and fPlus is set.
std::string FormatAmount(int64_t nAmount, bool fPlus = false);

// Parses the text form: optional surrounding white space, whole coins with optional thousands commas,
// optionally '.' and exactly two decimals. Empty text is 0. Returns false (nRet untouched) on any other
// text, on more than 17 whole digits, or when the amount overflows 64 bits. Does not check MAX_AMOUNT.
bool ParseAmount(const std::string& str, int64_t& nRet);

// ---- Random numbers (OpenSSL's generator) ----

// Uniform in [0, n); 0 when n is 0. RandomBelow(UINT64_MAX) is the way to draw a random 64-bit word.
// Throws std::runtime_error if OpenSSL cannot produce random bytes.
uint64_t RandomBelow(uint64_t n);

// Feeds the monotonic clock to OpenSSL's pool (start-up, database open/close, each socket-thread pass).
void StirRandomPool();

// ---- Time ----

// Wall-clock seconds since the epoch, or the mock time when one is set.
int64_t NowSeconds();

// Tests only: makes NowSeconds return nTime; 0 returns to the wall clock.
void SetMockTime(int64_t nTime);

// Network clock correction in seconds: the median of the peer offsets, see AddPeerClockSample. Always
// within +-MAX_CLOCK_OFFSET_SECONDS.
extern std::atomic<int64_t> nTimeOffset;

// A peer clock further off ours than this (70 minutes either way) is not counted: the correction it
// could pull the node's clock by stays below the 2-hour future allowance of blocks, so peers that lie
// about their time cannot make the node accept or refuse blocks by it.
constexpr int64_t MAX_CLOCK_OFFSET_SECONDS = 70 * 60;
// Clock samples kept for the life of the process, the node's own 0 included; later peers are not
// counted. Odd, so that the last sample taken still moves the median. Bounds the memory a stream of
// new peer identities can take here.
constexpr size_t MAX_CLOCK_SAMPLES = 199;

// NowSeconds() + nTimeOffset, saturating at the 64-bit limits instead of wrapping.
int64_t NetworkTime();

// Counts a peer's clock once per peer identity for the life of the process: the whole overlay key of a
// peer the node dialled, the address of a plain peer. An empty identity (a peer that proved nothing
// about who it is, such as one that reached us through a rendezvous relay) is not counted, nor are
// offsets beyond +-MAX_CLOCK_OFFSET_SECONDS (the first of them is logged as a warning) or samples after
// MAX_CLOCK_SAMPLES. From five samples on (the node's own 0 included), every odd count sets nTimeOffset
// to the median. nPeerIPv4 only names the peer in the log line. Overflow-free for any nPeerTime. Called
// from "version" handling, which holds csChain; takes no lock itself, so callers must be serialised.
void AddPeerClockSample(const std::string& strPeerIdentity, uint32_t nPeerIPv4, int64_t nPeerTime);

// Samples held now, the node's own 0 included (0 before the first peer's). Same serialisation.
size_t PeerClockSampleCount();

// Tests only: forgets every peer sample and the warning, and sets nTimeOffset back to 0.
void ResetPeerClockSamples();

// Sleeps the whole nMillis milliseconds, shut-down or not: for waits that are themselves part of stopping
// (StopNode's polling) or that watch for the stop on their own.
void SleepMillis(int64_t nMillis);

// Sleeps up to nMillis milliseconds in steps of at most 100 ms and ends early once fStopRequested is set.
// False when the stop was requested (before or during the sleep), true when the whole time passed.
bool SleepUnlessStopped(int64_t nMillis);

// Local time as "%m/%d/%y %H:%M"; "" when the time cannot be converted.
std::string FormatLocalTime(int64_t nTime);

// "never" for negative values, else "59s", "1m01s" or "1h00m".
std::string FormatDuration(int64_t nSeconds);

// ---- Files ----

bool PathExists(const std::string& strPath);

// Mode of every file the node creates (owner read and write only): the files of the data directory
// hold keys, payments and the peers the node talks to. Directories it creates get OWNER_ONLY_DIR_MODE.
constexpr unsigned OWNER_ONLY_FILE_MODE = 0600;
constexpr unsigned OWNER_ONLY_DIR_MODE = 0700;

// fopen for the files the node creates: with "w" or "a" (and "+", "b" as fopen takes them) a file that
// does not exist yet is created with OWNER_ONLY_FILE_MODE, whatever the umask (which can only narrow
// it); an existing file keeps its mode. "r" opens as fopen does. Null with errno set on failure.
FILE* OpenOwnerOnlyFile(const std::string& strPath, const char* pszMode);

// Writes all n bytes to the descriptor, retrying short writes and calls interrupted by a signal. False as
// soon as a write fails (errno is then that write's) or writes nothing.
bool WriteAll(int fd, const void* p, size_t n);
