// debug.log writer, rate limiter, error and exception reporters, formatting, amounts, random
// numbers, clock offset and date/duration text.
#include "runtime/util.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/handles.h"
#include "runtime/options.h"
#include "support/console_capture.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// The text appended to debug.log since construction.
class LogTail {
public:
    // Tests share one debug.log, so the length at this moment marks where the text of interest
    // starts. Create the object before the calls whose output is checked.
    LogTail() : nStart_(orvtest::ReadFile(LogFilePath()).size()) {}
    std::string Text() const {
        std::string strAll = orvtest::ReadFile(LogFilePath());
        // A file shorter than the remembered length was replaced in the meantime, so all of it is
        // new; substr would also throw for a start beyond the end.
        return strAll.size() >= nStart_ ? strAll.substr(nStart_) : strAll;
    }

private:
    size_t nStart_;
};

// The debug flag, the mock time and the peer clock samples are process-wide, so they are reset
// both before and after a test. Mock time 0 means the real clock.
class UtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvtest::UseTestDataDir();
        fDebugLog = false;
        SetMockTime(0);
        ResetPeerClockSamples();
    }
    void TearDown() override {
        fDebugLog = false;
        SetMockTime(0);
        ResetPeerClockSamples();
    }
};

// A base time far from any earlier test's, so that rate-limit entries left by them are stale.
int64_t FreshMockBase() {
    static int64_t nBase = 1700000000;
    // Every call moves on by 1,000,000 seconds, starting at 1701000000, while the rate-limit tests
    // step at most 3600 seconds away from their base.
    nBase += 1000000;
    return nBase;
}

// A source-file name no earlier test (or earlier --gtest_repeat round) used, so its sites start fresh.
std::string FreshFileName(const char* pszName) {
    static int nRound = 0;
    // The counter goes into the name, for example "r1/a.cpp" and then "r2/b.cpp", so two calls
    // with the same argument still give different rate-limit keys.
    return StrFormat("r%d/%s", ++nRound, pszName);
}

// ---- WriteLog ----

TEST_F(UtilTest, WriteLogAppendsExactTextToFileAndStdout) {
    EXPECT_EQ(LogFilePath(), strDataDir + "/debug.log");
    LogTail tail;
    orvtest::ConsoleCapture out(STDOUT_FILENO);
    int nLen = WriteLog("plain %d %s", 42, "text");
    int nLen2 = WriteLog("|second line\n");
    const std::string strOut = out.Text();
    // The result is the number of bytes written: "plain 42 text" has 13, and "|second line" has 12
    // plus its newline. No newline is added, which is why both calls end up on one line.
    EXPECT_EQ(nLen, 13);
    EXPECT_EQ(nLen2, 13);
    EXPECT_EQ(tail.Text(), "plain 42 text|second line\n");
    EXPECT_EQ(strOut, "plain 42 text|second line\n");
}

TEST_F(UtilTest, WriteLogPassesEachTextWholeToTheInstalledSinks) {
    // The sinks are registered by address and live on this stack frame, so each one must be
    // removed before the function returns.
    struct Sink : CLogSink {
        void LogText(std::string_view strText) override { vTexts.emplace_back(strText); }
        std::vector<std::string> vTexts;
    } sinkA, sinkB;
    WriteLog("before\n");
    AddLogSink(&sinkA);
    AddLogSink(&sinkB);
    WriteLog("both %d\n", 2);
    RemoveLogSink(&sinkA);
    // Text without a newline reaches the sink at once as its own entry; sinks receive one piece
    // per WriteLog call and do not wait for a complete line.
    WriteLog("only B");
    RemoveLogSink(&sinkB);
    WriteLog("after\n");
    EXPECT_EQ(sinkA.vTexts, (std::vector<std::string>{"both 2\n"}));
    EXPECT_EQ(sinkB.vTexts, (std::vector<std::string>{"both 2\n", "only B"}));
}

TEST_F(UtilTest, WriteLogRecreatesRemovedFile) {
    WriteLog("before removal\n");
    // The next write has to notice that the path is gone. A writer that went on using an already
    // open handle would put its text into the unlinked file, and the path would stay absent.
    ASSERT_EQ(std::remove(LogFilePath().c_str()), 0);
    WriteLog("after removal\n");
    // The whole file is compared, since a recreated one must not contain the text written before
    // the removal.
    EXPECT_EQ(orvtest::ReadFile(LogFilePath()), "after removal\n");
}

TEST_F(UtilTest, WriteLogWritesLongTextWhole) {
    std::string strLong(200000, 'x');
    LogTail tail;
    orvtest::ConsoleCapture out(STDOUT_FILENO);
    // 200000 characters plus the newline: neither the return value nor the two outputs may be cut
    // at an internal buffer size.
    EXPECT_EQ(WriteLog("%s\n", strLong.c_str()), 200001);
    EXPECT_EQ(out.Text(), strLong + "\n");
    EXPECT_EQ(tail.Text(), strLong + "\n");
}

TEST_F(UtilTest, ConcurrentWriteLogLinesStayWholeInFile) {
    constexpr int kThreads = 4, kLines = 50;
    LogTail tail;
    orvtest::ConsoleCapture out(STDOUT_FILENO);  // keeps the long lines off the console
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            // Longer than a stdio buffer, so one line takes several write calls.
            std::string strBody(9000, static_cast<char>('a' + t));
            // Each thread writes its own digit and its own letter, so bytes from another thread
            // inside a line can be recognised.
            for (int i = 0; i < kLines; i++) WriteLog("<%d:%s>\n", t, strBody.c_str());
        });
    for (auto& th : threads) th.join();
    out.Text();

    std::string strText = tail.Text();
    int nLines = 0;
    size_t nPos = 0;
    while (nPos < strText.size()) {
        size_t nEnd = strText.find('\n', nPos);
        ASSERT_NE(nEnd, std::string::npos);
        std::string strLine = strText.substr(nPos, nEnd - nPos);
        // Without the newline a line is "<", one digit, ":", 9000 letters and ">", which makes
        // 9004.
        ASSERT_EQ(strLine.size(), 9004u);
        // One character is enough for the thread number as long as kThreads stays at 10 or below.
        int t = strLine[1] - '0';
        // The line is rebuilt from its thread number alone; a single foreign byte makes the
        // comparison fail. The order of lines between threads is left open.
        ASSERT_EQ(strLine, StrFormat("<%d:%s>", t, std::string(9000, static_cast<char>('a' + t)).c_str()));
        nLines++;
        nPos = nEnd + 1;
    }
    EXPECT_EQ(nLines, kThreads * kLines);
}

// ---- Categories ----

TEST_F(UtilTest, LogAcceptCategory) {
    // Three categories pass whatever fDebugLog says; the others need the flag. The match is
    // case-sensitive, so "Pool" is not "pool", and an empty or null category is treated like an
    // unknown one.
    struct Case {
        const char* pszCategory;
        bool fWithoutDebug;
        bool fWithDebug;
    } cases[] = {
        {"pool", true, true},   {"worker", true, true}, {"payout", true, true}, {"net", false, true},
        {"nostr", false, true}, {"Pool", false, true},  {"", false, true},      {nullptr, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszCategory ? c.pszCategory : "(null)");
        fDebugLog = false;
        EXPECT_EQ(LogAcceptCategory(c.pszCategory), c.fWithoutDebug);
        fDebugLog = true;
        EXPECT_EQ(LogAcceptCategory(c.pszCategory), c.fWithDebug);
    }
}

TEST_F(UtilTest, CategoryMacrosDoNotFormatRejectedLines) {
    int nEvaluated = 0;
    // The counter is raised only if the macro evaluates its arguments, so a count of 0 shows that
    // a rejected line costs no formatting.
    auto count = [&] { return ++nEvaluated; };
    LogTail tail;
    LOG_CATEGORY("net", "net line %d\n", count());
    LOG_RATE_LIMITED("nostr", "nostr line %d\n", count());
    EXPECT_EQ(nEvaluated, 0);
    EXPECT_EQ(tail.Text(), "");

    SetMockTime(FreshMockBase());
    LOG_CATEGORY("pool", "[pool] line %d\n", count());
    LOG_RATE_LIMITED("worker", "line %d\n", count());
    fDebugLog = true;
    LOG_CATEGORY("net", "net line %d\n", count());
    EXPECT_EQ(nEvaluated, 3);
    // LOG_CATEGORY writes the text as given, so "[pool]" had to be part of the format, while
    // LOG_RATE_LIMITED puts "[worker]" in front itself. The numbers 1 to 3 show that each accepted
    // line evaluated its argument once.
    EXPECT_EQ(tail.Text(), "[pool] line 1\n[worker] line 2\nnet line 3\n");
}

// ---- LogRateLimited ----

TEST_F(UtilTest, RateLimitedSiteLoggingEverySecond) {
    int64_t t0 = FreshMockBase();
    LogTail tail;
    // The different line endings check that trailing \r and \n are stripped: "tick 2\r\n" must fit
    // inside the summary's parentheses, and "tick 3\n\n" must end in a single newline.
    const char* messages[] = {"tick 0\n", "tick 1\n", "tick 2\r\n", "tick 3\n\n"};
    std::vector<std::string> afterEach;
    for (int i = 0; i < 4; i++) {
        SetMockTime(t0 + i);
        // Tick 0 is printed and opens the window. Ticks 1 and 2 come one and two seconds later and
        // are only counted, with the last text kept. Tick 3 is three seconds after the printed
        // line, so the summary is written first and then the new message.
        LogRateLimited("pool", "rpc.cpp", 123, messages[i]);
        afterEach.push_back(tail.Text());
    }
    EXPECT_EQ(afterEach[0], "[pool] tick 0\n");
    EXPECT_EQ(afterEach[1], afterEach[0]);
    EXPECT_EQ(afterEach[2], afterEach[0]);
    EXPECT_EQ(afterEach[3], "[pool] tick 0\n[pool] (2 similar in 3s, last: tick 2)\n[pool] tick 3\n");
}

TEST_F(UtilTest, RateLimitedKeysAreCategoryFileAndLine) {
    int64_t t0 = FreshMockBase();
    SetMockTime(t0);
    std::string strA = FreshFileName("a.cpp"), strB = FreshFileName("b.cpp");
    LogTail tail;
    // Against the first call, the next three change the line, the file and the category in turn;
    // each change alone makes a separate site that may print at once.
    LogRateLimited("pool", strA.c_str(), 1, "one");
    LogRateLimited("pool", strA.c_str(), 2, "two");
    LogRateLimited("pool", strB.c_str(), 1, "three");
    LogRateLimited("worker", strA.c_str(), 1, "four");
    LogRateLimited("pool", strA.c_str(), 1, "five");  // same site as "one": swallowed
    EXPECT_EQ(tail.Text(), "[pool] one\n[pool] two\n[pool] three\n[worker] four\n");
}

TEST_F(UtilTest, RateLimitedSummaryAlwaysNamesThreeSecondsAndOnlyWhenSomethingWasSwallowed) {
    int64_t t0 = FreshMockBase();
    LogTail tail;
    SetMockTime(t0);
    LogRateLimited("payout", "p.cpp", 7, "first");
    SetMockTime(t0 + 3);  // older than 2 s, nothing swallowed: no summary
    LogRateLimited("payout", "p.cpp", 7, "second");
    // This is two seconds after "second" was printed, which still falls inside the window.
    SetMockTime(t0 + 5);
    LogRateLimited("payout", "p.cpp", 7, "swallowed");
    // The gap is now 495 seconds, yet the expected summary says 3s: that part is fixed text, not a
    // measured time.
    SetMockTime(t0 + 500);
    LogRateLimited("payout", "p.cpp", 7, "third");
    EXPECT_EQ(
        tail.Text(),
        "[payout] first\n[payout] second\n[payout] (1 similar in 3s, last: swallowed)\n[payout] third\n");
}

TEST_F(UtilTest, RateLimitedSiteSpeaksAgainAfterTheClockStepsBack) {
    int64_t t0 = FreshMockBase();
    LogTail tail;
    SetMockTime(t0);
    LogRateLimited("pool", "step.cpp", 3, "before");
    SetMockTime(t0 - 3600);  // the wall clock set back an hour
    LogRateLimited("pool", "step.cpp", 3, "after the step");
    // The line printed after the step restarted the window at the earlier time, so this call in
    // the same second is swallowed. If the window still began at t0, the elapsed time would be
    // negative and the site would stay silent until the clock caught up.
    LogRateLimited("pool", "step.cpp", 3, "swallowed");
    SetMockTime(t0 - 3600 + 3);
    LogRateLimited("pool", "step.cpp", 3, "later");
    EXPECT_EQ(tail.Text(),
              "[pool] before\n[pool] after the step\n[pool] (1 similar in 3s, last: swallowed)\n[pool] later\n");
}

// A detached thread (a dial, a tunnel pump) may still be logging when the process exits; the logging
// state it uses must outlive the static destructors. The thread here logs without pause through the
// whole exit; the sanitizer builds report any use of a destroyed table or lock.
TEST_F(UtilTest, AThreadStillLoggingWhileTheProcessExitsFindsTheLoggingStateIntact) {
    // In this style the child process runs the test binary anew instead of continuing from a plain
    // fork, so it does not inherit a copy of this process's threads and locks in mid-use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must leave with status 0; the empty pattern accepts whatever it prints to stderr.
    // std::exit does not unwind the block, so fStarted, which the detached thread holds by
    // reference, is not destroyed while that thread runs.
    EXPECT_EXIT(
        {
            std::atomic<bool> fStarted{false};
            std::thread([&fStarted] {
                for (int i = 0;; i++) {
                    // Eight line numbers give eight keys, so the thread keeps using several table
                    // entries during the exit. The flag is set after the first call, so the exit
                    // begins only once the logging state is in use.
                    LogRateLimited("net", "exit.cpp", 1 + i % 8, "still dialling");
                    fStarted = true;
                }
            }).detach();
            while (!fStarted) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UtilTest, RateLimitedKeyIsCutAt511Characters) {
    SetMockTime(FreshMockBase());
    // Two file names that differ only beyond the key's 511 characters share one entry.
    std::string strFileA = FreshFileName(std::string(600, 'f').c_str()), strFileB = strFileA;
    // The names have more than 600 characters and differ in the last one only, so the difference
    // lies past the cut.
    strFileB.back() = 'g';
    LogTail tail;
    // The line appears although fDebugLog is off: the function itself does not filter by category,
    // which LOG_RATE_LIMITED does before calling it.
    LogRateLimited("net", strFileA.c_str(), 1, "first");
    LogRateLimited("net", strFileB.c_str(), 1, "second");
    EXPECT_EQ(tail.Text(), "[net] first\n");
}

TEST_F(UtilTest, ConcurrentRateLimitedCallsCountEverySwallowedLine) {
    constexpr int kThreads = 4, kCalls = 1000;
    int64_t t0 = FreshMockBase();
    // The mock time stands still while the threads run, so however slow they are, no call falls
    // outside the window and only the first one prints.
    SetMockTime(t0);
    LogTail tail;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([] {
            for (int i = 0; i < kCalls; i++) LogRateLimited("worker", "concurrent.cpp", 9, "same");
        });
    for (auto& th : threads) th.join();
    SetMockTime(t0 + 3);
    LogRateLimited("worker", "concurrent.cpp", 9, "after");
    // 4 threads with 1000 calls each make 4000; one was printed, so the summary must report 3999.
    // A lost update of the counter would show as a smaller number.
    EXPECT_EQ(tail.Text(),
              StrFormat("[worker] same\n[worker] (%d similar in 3s, last: same)\n[worker] after\n",
                        kThreads * kCalls - 1));
}

// ---- LogError and LogException ----

TEST_F(UtilTest, LogErrorLogsAndReturnsFalse) {
    LogTail tail;
    // The prefix "ERROR: " and the newline are added by LogError, so messages carry neither. The
    // constant false lets a caller log and fail in one return statement.
    EXPECT_FALSE(LogError("CheckBlock() : size limits failed"));
    EXPECT_FALSE(LogError("%s() : %d inputs", "ConnectInputs", 3));
    EXPECT_EQ(tail.Text(), "ERROR: CheckBlock() : size limits failed\nERROR: ConnectInputs() : 3 inputs\n");
}

TEST_F(UtilTest, LogErrorCutsTheMessageAt49999Bytes) {
    std::string strLong(60000, 'e');
    LogTail tail;
    orvtest::ConsoleCapture out(STDOUT_FILENO);  // keeps the long line off the console
    LogError("%s", strLong.c_str());
    out.Text();
    // The limit applies to the formatted message alone; prefix and newline come on top, so the cut
    // line still ends properly.
    EXPECT_EQ(tail.Text(), StrFormat("ERROR: %s\n", std::string(49999, 'e').c_str()));
}

struct CustomFailure : std::runtime_error {
    CustomFailure() : std::runtime_error("custom failure") {}
};

TEST_F(UtilTest, LogExceptionBanner) {
    LogTail tail;
    std::runtime_error error("stream read failed");
    LogException(&error, "ThreadSocketHandler()");
    // The type is the raw typeid name: St stands for std and 13 is the length of "runtime_error".
    // The runs of seven spaces are part of the banner and are compared too.
    EXPECT_EQ(tail.Text(),
              "\n\n************************\n"
              "EXCEPTION: St13runtime_error       \nstream read failed       \n"
              "orvalith-node in ThreadSocketHandler()       \n");
}

TEST_F(UtilTest, LogExceptionWithoutException) {
    LogTail tail;
    // A null exception pointer selects the unknown heading, and the line with the message is left
    // out.
    LogException(nullptr, "QuorinMiner()");
    EXPECT_EQ(tail.Text(),
              "\n\n************************\n"
              "UNKNOWN EXCEPTION       \norvalith-node in QuorinMiner()       \n");
}

TEST_F(UtilTest, LogExceptionTypeNameHasNoLeadingStar) {
    // CustomFailure has internal linkage (anonymous namespace), whose type name GCC marks with '*'.
    // The banner shows the mangled name, e.g. "N12_GLOBAL__N_113CustomFailureE".
    LogTail tail;
    CustomFailure failure;
    LogException(&failure, "t");
    std::string strText = tail.Text();
    std::string strPrefix = "\n\n************************\nEXCEPTION: ";
    ASSERT_EQ(strText.compare(0, strPrefix.size(), strPrefix), 0) << strText;
    EXPECT_NE(strText[strPrefix.size()], '*');
    // Only the end of the mangled name is compared, where 13 is the length of "CustomFailure".
    EXPECT_NE(strText.find("13CustomFailureE       \ncustom failure       \norvalith-node in t       \n"),
              std::string::npos)
        << strText;
}

TEST_F(UtilTest, LogExceptionBannerIsCutAt999Bytes) {
    std::runtime_error error(std::string(5000, 'm'));
    LogTail tail;
    LogException(&error, "ThreadX");
    std::string strBanner = "\n\n************************\n";
    std::string strText = tail.Text();
    // The line of stars and its newlines are written outside the limit, so 999 counts from
    // "EXCEPTION" onwards.
    ASSERT_EQ(strText.size(), strBanner.size() + 999);
    // "EXCEPTION: " has 11 characters, the type name 17, and seven spaces with a newline make 8.
    // That is 36, which leaves 963 of the 5000 message characters; the thread name and the final
    // newline are cut off.
    EXPECT_EQ(strText.substr(strBanner.size()),
              StrFormat("EXCEPTION: St13runtime_error       \n%s", std::string(963, 'm').c_str()));
}

TEST_F(UtilTest, RunLoggingExceptionsReportsAndSwallows) {
    LogTail tail;
    bool fRan = false;
    EXPECT_TRUE(RunLoggingExceptions("ThreadA", [&] { fRan = true; }));
    EXPECT_TRUE(fRan);
    EXPECT_EQ(tail.Text(), "");
    // The exception ends inside the call, so the caller learns of it only through the false result
    // and the log.
    EXPECT_FALSE(RunLoggingExceptions("ThreadB", [] { throw std::logic_error("bad"); }));
    // An int is not a std::exception, so there is neither a type name nor a message to show and
    // the unknown banner is used.
    EXPECT_FALSE(RunLoggingExceptions("ThreadC", [] { throw 7; }));
    EXPECT_EQ(tail.Text(),
              "\n\n************************\nEXCEPTION: St11logic_error       \nbad       \n"
              "orvalith-node in ThreadB       \n"
              "\n\n************************\nUNKNOWN EXCEPTION       \norvalith-node in ThreadC       \n");
}

// ---- StrFormat and BoundedSnprintf ----

TEST_F(UtilTest, StrFormatReturnsWholeTextOfAnyLength) {
    EXPECT_EQ(StrFormat("%s-%05d-%.2f", "a", 42, 1.5), "a-00042-1.50");
    EXPECT_EQ(StrFormat("%s", ""), "");
    // The lengths lie just below, at and above 50000 and far beyond it, so that a fixed buffer or
    // a single retry of limited size would show.
    for (size_t nLen : {49999u, 50000u, 50001u, 100000u, 250000u}) {
        SCOPED_TRACE(nLen);
        std::string strIn(nLen, 'z');
        // A distinct last character reveals a result that lost its end, which a run of equal
        // letters would make hard to see in a failure message.
        strIn.back() = 'E';
        EXPECT_EQ(StrFormat("%s", strIn.c_str()), strIn);
    }
}

TEST_F(UtilTest, BoundedSnprintf) {
    // Eight bytes hold seven characters and the terminator.
    char buf[8];
    EXPECT_EQ(BoundedSnprintf(buf, sizeof(buf), "%s", "abc"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(BoundedSnprintf(buf, sizeof(buf), "%s", "1234567"), 7);  // exactly fits
    EXPECT_STREQ(buf, "1234567");
    // The result is the number of characters stored, 7 here. Plain snprintf would return 8, the
    // length it wanted, and a caller using that as an offset would step past the text.
    EXPECT_EQ(BoundedSnprintf(buf, sizeof(buf), "%s", "12345678"), 7);  // one too long
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(BoundedSnprintf(buf, sizeof(buf), "%d-%s", 99, "a long tail"), 7);
    EXPECT_STREQ(buf, "99-a lo");
    // The marker shows that a size of 0 writes nothing, not even a terminator; with size 1 below,
    // the terminator is all that fits.
    buf[0] = 'Q';
    EXPECT_EQ(BoundedSnprintf(buf, 0, "%s", "anything"), 0);
    EXPECT_EQ(buf[0], 'Q');
    EXPECT_EQ(BoundedSnprintf(buf, 1, "%s", "anything"), 0);
    EXPECT_EQ(buf[0], '\0');
}

// ---- Amounts ----

TEST_F(UtilTest, AmountConstants) {
    EXPECT_EQ(UNITS_PER_COIN, 100000000);
    EXPECT_EQ(UNITS_PER_CENT, 1000000);
    // 21,000,000 coins times 100,000,000 units.
    EXPECT_EQ(MAX_AMOUNT, 2100000000000000);
}

TEST_F(UtilTest, FormatAmount) {
    // Amounts are cut to whole cents towards zero, and the sign follows from what is left:
    // 199999999 gives 1.99, while -999999 gives 0.00 without a minus and 500 gives 0.00 without a
    // plus. INT64_MIN is listed because negating it directly would overflow.
    struct Case {
        int64_t n;
        bool fPlus;
        const char* pszExpected;
    } cases[] = {
        {0, false, "0.00"},
        {0, true, "0.00"},
        {99999999999, false, "999.99"},
        {-150000000, false, "-1.50"},
        {150000000, true, "+1.50"},
        {150000000, false, "1.50"},
        {500, true, "0.00"},
        {-500, false, "0.00"},
        {-999999, false, "0.00"},
        {-1000000, false, "-0.01"},
        {999999, true, "0.00"},
        {1000000, true, "+0.01"},
        {123456789012, false, "1,234.56"},
        {-123456789012, false, "-1,234.56"},
        {123456789012, true, "+1,234.56"},
        {100000000000, false, "1,000.00"},
        {12345678900000, false, "123,456.78"},
        {100000000000000, false, "1,000,000.00"},
        {MAX_AMOUNT, false, "21,000,000.00"},
        {INT64_MAX, false, "92,233,720,368.54"},
        {INT64_MIN, false, "-92,233,720,368.54"},
        {INT64_MIN, true, "-92,233,720,368.54"},
        {199999999, false, "1.99"},
        {-199999999, false, "-1.99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StrFormat("%lld %d", static_cast<long long>(c.n), c.fPlus));
        EXPECT_EQ(FormatAmount(c.n, c.fPlus), c.pszExpected);
    }
}

TEST_F(UtilTest, ParseAmountAccepts) {
    // Outer whitespace is ignored and blank text means zero. The first digit group may have any
    // length, but each comma must be followed by exactly three digits, so "1234,567" is 1,234,567
    // coins. A fraction has exactly two digits, and the whole part may be absent before it.
    struct Case {
        const char* pszText;
        int64_t nExpected;
    } cases[] = {
        {"1,234.50", 123450000000},
        {"12", 1200000000},
        {"  7.00  ", 700000000},
        {"", 0},
        {"   ", 0},
        {"0", 0},
        {"0.01", 1000000},
        {"0.99", 99000000},
        {".50", 50000000},
        {"1,234,567.89", 123456789000000},
        {"1234,567", 123456700000000},
        {"21,000,000.00", MAX_AMOUNT},
        {"\t12\n", 1200000000},
        {"12 ", 1200000000},
        {"00000000000000001", 100000000},
        {"92233720368.54", 9223372036854000000},
        {"92,233,720,368", 9223372036800000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszText);
        // The start value is none of the expected results, so a parser that returned true without
        // storing anything would fail, also in the cases expecting 0.
        int64_t n = -1;
        EXPECT_TRUE(ParseAmount(c.pszText, n));
        EXPECT_EQ(n, c.nExpected);
    }
}

TEST_F(UtilTest, ParseAmountRejects) {
    // Besides malformed text, the list covers size: 92233720368.54 still fits in 64 bits, but .55
    // would need 9223372036855000000, just above INT64_MAX. Long digit runs are refused by length
    // as well, leading zeros included.
    const char* cases[] = {
        "7.0",
        "7.000",
        "7x",
        ",700",
        "1.5",
        "1.234",
        "1,23",
        "-1",
        "+1",
        "1,2345",
        "1 2",
        "7.",
        "1,",
        "1.00 x",
        "1..00",
        "1,234,56",
        "1e5",
        "1,000.5",
        " ,700",
        "1.,00",
        "1 .00",
        "0x10",
        "1,234 ,",
        "١٢",
        "92233720368.55",
        "92233720369",
        "99999999999999999",
        "000000000000000001",
        "123456789012345678",
    };
    for (const char* psz : cases) {
        SCOPED_TRACE(psz);
        int64_t n = 12345;
        EXPECT_FALSE(ParseAmount(psz, n));
        EXPECT_EQ(n, 12345) << "a failed parse leaves the result alone";
    }
    int64_t n = 12345;
    // The string is three characters long with a zero byte in the middle; a parser that stopped
    // there would read "1" and accept it. The literal is split because "\02" would be a single
    // octal escape.
    EXPECT_FALSE(ParseAmount(std::string("1\0"
                                         "2",
                                         3),
                             n));
}

TEST_F(UtilTest, FormatThenParseRoundTrips) {
    // Only whole cents survive formatting, so the amounts are built from cents. The last value is
    // the largest number of cents whose amount still fits in int64_t.
    for (int64_t nCents : {0LL, 1LL, 99LL, 100LL, 123456LL, 99999999LL, 2100000000LL, 9223372036854LL}) {
        SCOPED_TRACE(nCents);
        int64_t nAmount = nCents * UNITS_PER_CENT, nParsed = -1;
        ASSERT_TRUE(ParseAmount(FormatAmount(nAmount), nParsed));
        EXPECT_EQ(nParsed, nAmount);
        ASSERT_TRUE(ParseAmount(StrFormat(" %s  ", FormatAmount(nAmount).c_str()), nParsed));
        EXPECT_EQ(nParsed, nAmount);
    }
}

// ---- Random numbers ----

TEST_F(UtilTest, RandomBelowStaysInRange) {
    // A bound of 0 leaves no valid result, so 0 is the agreed answer instead of a division by
    // zero.
    EXPECT_EQ(RandomBelow(0), 0u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(RandomBelow(1), 0u);
    const uint64_t nLarge = (uint64_t(1) << 63) + 1;  // about half of all draws are rejected
    for (int i = 0; i < 200; i++) EXPECT_LT(RandomBelow(nLarge), nLarge);
}

TEST_F(UtilTest, RandomBelowIsRoughlyUniform) {
    constexpr int kBuckets = 10, kDraws = 20000;
    int counts[kBuckets] = {};
    for (int i = 0; i < kDraws; i++) {
        uint64_t r = RandomBelow(kBuckets);
        // This is an ASSERT because r is used as an index in the next step; a value out of range
        // has to stop the test first.
        ASSERT_LT(r, uint64_t(kBuckets));
        counts[r]++;
    }
    // Expected 2000 each; standard deviation about 42, so these bounds fail only for a broken generator.
    for (int b = 0; b < kBuckets; b++) {
        SCOPED_TRACE(b);
        // The bounds are 300 away from the expected 2000, about seven standard deviations.
        EXPECT_GT(counts[b], 1700);
        EXPECT_LT(counts[b], 2300);
    }
}

TEST_F(UtilTest, RandomBelowMaxGivesDistinctWords) {
    std::set<uint64_t> seen;
    // With 64 draws from nearly 2^64 values a repeat is practically impossible, so a duplicate
    // points to a generator that returns too few random bits.
    for (int i = 0; i < 64; i++) seen.insert(RandomBelow(UINT64_MAX));
    EXPECT_EQ(seen.size(), 64u);
}

TEST_F(UtilTest, StirRandomPoolKeepsGeneratorReady) {
    for (int i = 0; i < 10; i++) StirRandomPool();
    // OpenSSL returns 1 here when its generator has been seeded sufficiently.
    EXPECT_EQ(RAND_status(), 1);
    EXPECT_LT(RandomBelow(1000), 1000u);
}

// ---- Time ----

TEST_F(UtilTest, NowSecondsAndMockTime) {
    // The real clock is read on both sides of the call, so a second that ticks over in between
    // does not fail the test.
    int64_t nBefore = static_cast<int64_t>(std::time(nullptr));
    int64_t nNow = NowSeconds();
    int64_t nAfter = static_cast<int64_t>(std::time(nullptr));
    EXPECT_LE(nBefore, nNow);
    EXPECT_LE(nNow, nAfter);
    SetMockTime(1234567890);
    EXPECT_EQ(NowSeconds(), 1234567890);
    // Without peer samples the offset is 0, so network time equals the local clock.
    EXPECT_EQ(NetworkTime(), 1234567890);
    SetMockTime(0);
    EXPECT_GE(NowSeconds(), nAfter);
}

TEST_F(UtilTest, FourthDistinctPeerSetsMedianOffset) {
    const int64_t t0 = 1700000000;
    SetMockTime(t0);
    LogTail tail;
    // The first peer also brings in the node's own clock as a sample of 0, which is why the log
    // starts at "samples 2" and four peers give five samples.
    AddPeerClockSample("ip:127.0.0.1", 0x0100007f, t0 + 100);
    AddPeerClockSample("ip:127.0.0.2", 0x0200007f, t0 - 90);
    AddPeerClockSample("ip:127.0.0.3", 0x0300007f, t0 + 30);
    EXPECT_EQ(nTimeOffset.load(), 0) << "four samples: no correction yet";
    AddPeerClockSample("ip:127.0.0.2", 0x0200007f, t0 + 500);  // repeated identity: ignored, no log line
    EXPECT_EQ(nTimeOffset.load(), 0);
    AddPeerClockSample("ip:10.0.0.1", 0x0a000001, t0 + 600);
    // Samples {0, 100, -90, 30, 600} sorted: -90 0 30 100 600, median 30.
    EXPECT_EQ(nTimeOffset.load(), 30);
    EXPECT_EQ(NetworkTime(), t0 + 30);
    // Minutes are seconds divided by 60 and cut towards zero: +100 gives +1, -90 gives -1 and +30
    // gives +0. The sorted list is logged only when a median was taken, and the ignored repeat
    // leaves no line.
    EXPECT_EQ(tail.Text(),
              "Added time data, samples 2, ip 0100007f, offset +100 (+1 minutes)\n"
              "Added time data, samples 3, ip 0200007f, offset -90 (-1 minutes)\n"
              "Added time data, samples 4, ip 0300007f, offset +30 (+0 minutes)\n"
              "Added time data, samples 5, ip 0a000001, offset +600 (+10 minutes)\n"
              "-90  +0  +30  +100  +600  |  nTimeOffset = +30  (+0 minutes)\n");
}

TEST_F(UtilTest, EvenSampleCountKeepsPreviousOffset) {
    const int64_t t0 = 1700000000;
    SetMockTime(t0);
    for (uint32_t ip = 1; ip <= 4; ip++) AddPeerClockSample("peer" + std::to_string(ip), ip, t0 + 300 * ip);
    // {0, 300, 600, 900, 1200}: median 600.
    EXPECT_EQ(nTimeOffset.load(), 600);
    LogTail tail;
    AddPeerClockSample("peer5", 5, t0 - 4000);  // six samples: unchanged
    EXPECT_EQ(nTimeOffset.load(), 600);
    // With an even number of samples the line for the sample is all that is logged. -4000 seconds
    // are -66.7 minutes, shown as -66.
    EXPECT_EQ(tail.Text(), "Added time data, samples 6, ip 00000005, offset -4000 (-66 minutes)\n");
    AddPeerClockSample("peer6", 6, t0 - 4100);  // seven: {-4100, -4000, 0, 300, 600, 900, 1200}, median 300
    EXPECT_EQ(nTimeOffset.load(), 300);
}

// A peer that reconnects gets a fresh synthetic address each time, but its identity stays: only the
// identity decides whether its clock was counted already, and a peer without one is never counted.
TEST_F(UtilTest, ClockSamplesCountOncePerIdentityAndStayBounded) {
    const int64_t t0 = 1700000000;
    SetMockTime(t0);
    for (uint32_t nLink = 0; nLink < 50; ++nLink) AddPeerClockSample("orv:aa", 0x0a000000 + nLink, t0 + 3000);
    EXPECT_EQ(PeerClockSampleCount(), 2u) << "the node's own clock and the one peer";
    for (uint32_t nLink = 0; nLink < 50; ++nLink) AddPeerClockSample("", 0x0a100000 + nLink, t0 + 3000);
    EXPECT_EQ(PeerClockSampleCount(), 2u) << "peers without an identity are not counted";
    // Two samples are fewer than the five needed, so even a peer 3000 seconds ahead changes
    // nothing.
    EXPECT_EQ(nTimeOffset.load(), 0);

    // However many identities there are, the samples (and the identities remembered) stop at the bound;
    // the median taken last stays.
    for (int i = 0; i < 1000; ++i) AddPeerClockSample("ip:" + std::to_string(i), 0, t0 + 60);
    EXPECT_EQ(PeerClockSampleCount(), MAX_CLOCK_SAMPLES);
    EXPECT_EQ(nTimeOffset.load(), 60);
}

// Offsets beyond 70 minutes are not counted however they come, with one warning for the process; peer
// times at the 64-bit limits neither overflow nor count.
TEST_F(UtilTest, ClockOffsetsBeyondSeventyMinutesAreIgnoredWithOneWarning) {
    const int64_t t0 = 1700000000;
    struct Case {
        const char* pszName;
        int64_t nPeerTime;
        bool fCounted;
    };
    // 70 minutes are 4200 seconds, and the limit itself still counts. For the smallest time a
    // plain subtraction of t0 would overflow, so the difference needs care before it is compared.
    const Case cases[] = {
        {"70 minutes ahead", t0 + 4200, true},       {"70 minutes behind", t0 - 4200, true},
        {"one second more ahead", t0 + 4201, false}, {"one second more behind", t0 - 4201, false},
        {"three hours ahead", t0 + 3 * 3600, false}, {"the largest time", INT64_MAX, false},
        {"the smallest time", INT64_MIN, false},
    };
    SetMockTime(t0);
    orvtest::LogCapture log;
    size_t nExpected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        AddPeerClockSample(c.pszName, 0x7f000001, c.nPeerTime);
        // The first counted peer adds the node's own sample too, so the count goes from 0 to 2;
        // from then on a counted peer adds one.
        if (c.fCounted) nExpected = std::max<size_t>(nExpected, 1) + 1;
        EXPECT_EQ(PeerClockSampleCount(), nExpected);
    }
    // An ignored peer is not remembered either: its clock counts once it is within the bound.
    AddPeerClockSample("three hours ahead", 0x7f000001, t0 + 10);
    EXPECT_EQ(PeerClockSampleCount(), nExpected + 1);

    const std::string strLog = log.Text();
    const size_t nWarning = strLog.find("WARNING: a peer's clock is more than 70 minutes off ours");
    EXPECT_NE(nWarning, std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("WARNING", nWarning + 1), std::string::npos) << "warned more than once";

    // 200 distinct peers three hours ahead move nothing.
    for (int i = 0; i < 200; ++i) AddPeerClockSample("ahead" + std::to_string(i), 0, t0 + 3 * 3600);
    EXPECT_EQ(PeerClockSampleCount(), nExpected + 1);
    // Only four samples were accepted in all, one fewer than a correction needs.
    EXPECT_EQ(nTimeOffset.load(), 0);
}

// The clock moves on after the samples were taken: now + offset may pass the 64-bit limits, and the
// network time stays at them instead of wrapping to the far side.
TEST_F(UtilTest, NetworkTimeSaturatesAtTheLimits) {
    // The peers' clocks are 4000 seconds ahead, inside the 4200 limit, so they count; with the
    // node's own 0 the median of the five is 4000.
    SetMockTime(INT64_MAX - 4000);
    for (int i = 0; i < 4; ++i) AddPeerClockSample("late" + std::to_string(i), 0, INT64_MAX);
    EXPECT_EQ(nTimeOffset.load(), 4000);
    EXPECT_EQ(NetworkTime(), INT64_MAX);
    // Now the sum would be 3990 above the limit, where the call before reached it exactly.
    SetMockTime(INT64_MAX - 10);
    EXPECT_EQ(NetworkTime(), INT64_MAX);

    // Without this the late peers' samples would remain and be mixed into the median for the lower
    // limit.
    ResetPeerClockSamples();
    SetMockTime(INT64_MIN + 4000);
    for (int i = 0; i < 4; ++i) AddPeerClockSample("early" + std::to_string(i), 0, INT64_MIN);
    EXPECT_EQ(nTimeOffset.load(), -4000);
    EXPECT_EQ(NetworkTime(), INT64_MIN);
    SetMockTime(INT64_MIN + 10);
    EXPECT_EQ(NetworkTime(), INT64_MIN);
}

// Files the node creates are its owner's alone whatever the umask; a file that exists keeps its mode.
TEST_F(UtilTest, OpenOwnerOnlyFileCreatesFilesForTheOwnerOnly) {
    orvtest::TempDir dir;
    const auto ModeOf = [](const std::string& strPath) {
        // On failure the result is -1, which equals no permission value, so a file that is absent
        // cannot pass the mode checks.
        struct stat st {};
        return stat(strPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    // With an empty umask nothing is masked out, so the 0600 seen below must come from the
    // function itself. The umask belongs to the whole process and is put back further down.
    const mode_t maskBefore = umask(0);
    for (const char* pszMode : {"w", "wb", "a", "ab", "w+", "a+b"}) {
        SCOPED_TRACE(pszMode);
        const std::string strPath = dir.file(std::string("new-") + pszMode);
        UniqueFile file(OpenOwnerOnlyFile(strPath, pszMode));
        ASSERT_TRUE(file);
        EXPECT_EQ(std::fputs("text", file.get()), 1);
        // The mode is checked while the file is still open, so it is already restricted when the
        // first text goes in.
        EXPECT_EQ(ModeOf(strPath), 0600);
    }
    ASSERT_TRUE(orvtest::WriteFile(dir.file("shared"), "old"));
    // The mode is set explicitly, so the later check for 0644 does not depend on how the helper
    // creates files.
    ASSERT_EQ(chmod(dir.file("shared").c_str(), 0644), 0);
    {
        // The handle closes at the end of this block, which flushes " more" before the content is
        // read back.
        UniqueFile file(OpenOwnerOnlyFile(dir.file("shared"), "a"));
        ASSERT_TRUE(file);
        std::fputs(" more", file.get());
    }
    umask(maskBefore);
    EXPECT_EQ(ModeOf(dir.file("shared")), 0644);
    EXPECT_EQ(orvtest::ReadFile(dir.file("shared")), "old more");
    {
        UniqueFile file(OpenOwnerOnlyFile(dir.file("shared"), "r"));
        ASSERT_TRUE(file);
    }
    EXPECT_EQ(OpenOwnerOnlyFile(dir.file("absent"), "r"), nullptr);
    EXPECT_EQ(OpenOwnerOnlyFile(dir.file("no-such-dir/file"), "w"), nullptr);
    // errno belongs to the call just before, so no other call may come between the two.
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(UtilTest, FormatLocalTime) {
    const char* pszOldTz = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned;
    // afterwards the pointer serves only to tell whether TZ was set.
    std::string strOldTz = pszOldTz ? pszOldTz : "";
    setenv("TZ", "UTC", 1);
    // The C library takes over a changed TZ when tzset is called, so it follows both the change
    // and the restoration.
    tzset();
    EXPECT_EQ(FormatLocalTime(0), "01/01/70 00:00");
    EXPECT_EQ(FormatLocalTime(1700000000), "11/14/23 22:13");
    EXPECT_EQ(FormatLocalTime(INT64_MAX), "") << "a time whose year overflows cannot be converted";
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // not there is removed again.
    if (pszOldTz)
        setenv("TZ", strOldTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(UtilTest, FormatDuration) {
    // Below a minute only seconds are shown, below an hour minutes and seconds, and from 3600 on
    // hours and minutes with the seconds dropped: 3659 is 1h00m. Hours do not roll over into days,
    // so 90000 is 25h00m. Negative values give "never".
    struct Case {
        int64_t n;
        const char* pszExpected;
    } cases[] = {
        {59, "59s"},       {61, "1m01s"},     {3600, "1h00m"},  {-1, "never"},   {INT64_MIN, "never"},
        {0, "0s"},         {60, "1m00s"},     {3599, "59m59s"}, {3661, "1h01m"}, {3659, "1h00m"},
        {90000, "25h00m"}, {86399, "23h59m"}, {600, "10m00s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(FormatDuration(c.n), c.pszExpected);
    }
}

// ---- Files ----

TEST_F(UtilTest, PathExists) {
    orvtest::TempDir dir;
    // A directory counts as existing too, not just a regular file.
    EXPECT_TRUE(PathExists(dir.path()));
    EXPECT_FALSE(PathExists(dir.file("missing")));
    ASSERT_TRUE(orvtest::WriteFile(dir.file("present"), "x"));
    EXPECT_TRUE(PathExists(dir.file("present")));
    ASSERT_EQ(chmod(dir.file("present").c_str(), 0), 0);
    EXPECT_TRUE(PathExists(dir.file("present"))) << "existence only, not readability";
    EXPECT_FALSE(PathExists(""));
}

}  // namespace
