// Option lookups, option processing (messages, defaults, mining-mode precedence) and the data directory.
#include "runtime/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/console_capture.h"
#include "support/test_support.h"

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
    // examined gives false.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets or removes an environment variable for the scope of a test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string at once, because the pointer from getenv may
        // become invalid when the variable is changed.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Running in the destructor restores the variable even when a failed ASSERT leaves the test
    // early.
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Keeps a variable that was not set apart from one set to empty text, so that each is restored
    // as it was.
    std::optional<std::string> old_;
};

class OptionsTest : public ::testing::Test {
protected:
    // The settings are globals shared by all tests in the process, so they are reset on both sides
    // of each test.
    void SetUp() override { ResetSettings(); }
    void TearDown() override { ResetSettings(); }

    // Runs ParseOptions on the arguments (after a program path) and returns what it wrote to stderr.
    static std::string Parse(std::vector<std::string> args) {
        // The argument vector points into program and args, which is why args is taken by value:
        // the strings are writable and outlive the call. The closing null pointer follows the
        // convention of main and is not counted in the argument count.
        std::vector<char*> argv;
        std::string program = "orvalith-node";
        argv.push_back(program.data());
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The capture starts after the arguments are built, so the text returned is what
        // ParseOptions wrote.
        orvtest::ConsoleCapture err(STDERR_FILENO);
        ParseOptions(static_cast<int>(args.size() + 1), argv.data());
        return err.Text();
    }
};

TEST_F(OptionsTest, LookupsFollowTheFirstEqualsSign) {
    SetOptionArguments(
        {"/gen=0", "-datadir=/a", "/datadir", "/datadir=/b=c", "/datadir=/d", "/genx", "/empty="});
    EXPECT_TRUE(HasOption("/gen"));  // "/gen=0" still names /gen
    EXPECT_TRUE(HasOption("/genx"));
    EXPECT_TRUE(HasOption("/empty"));
    EXPECT_FALSE(HasOption("/ge"));
    EXPECT_FALSE(HasOption("/generate"));
    EXPECT_EQ(OptionValue("/datadir"), "/b=c");  // first match with '=', everything after the first '='
    EXPECT_EQ(OptionValue("/gen"), "0");
    EXPECT_EQ(OptionValue("/genx"), "");  // no '=' never yields a value
    EXPECT_EQ(OptionValue("/empty"), "");
    EXPECT_EQ(OptionValue("/missing"), "");
    // The slash form wins although the dash form stands earlier.
    EXPECT_EQ(OptionValueEither("/datadir", "-datadir"), "/b=c");
    EXPECT_EQ(OptionValueEither("/nothing", "-datadir"), "/a");
    EXPECT_TRUE(HasOptionEither("/x", "/genx"));
}

TEST_F(OptionsTest, HelpIsRecognisedInEveryForm) {
    // "/help=1" counts because the name ends at the equals sign.
    for (const char* form : {"/help", "-help", "--help", "/?", "/help=1"}) {
        SCOPED_TRACE(form);
        SetOptionArguments({"/debug", form});
        EXPECT_TRUE(HelpRequested());
    }
    // The whole name has to match, so neither a longer word nor a shortened form asks for help.
    SetOptionArguments({"/helpme", "-h", "?"});
    EXPECT_FALSE(HelpRequested());
}

TEST_F(OptionsTest, DefaultsWithoutOptions) {
    // Unknown options and plain words are passed over without a message.
    EXPECT_EQ(Parse({"unrelated", "/unknown=5"}), "");
    EXPECT_EQ(strDataDir, "");
    EXPECT_FALSE(fDebugLog);
    EXPECT_EQ(nMineMode, MINE_NONE);
    EXPECT_EQ(fGenerateQuorins, 0);
    EXPECT_FALSE(fMiningSetOnCommandLine);
    EXPECT_FALSE(fSoloMine);
    EXPECT_EQ(nGenProcLimit, 0);
    EXPECT_EQ(nCheckBlocks, 288);
    EXPECT_EQ(strPoolName, "Orvalith Pool");
    EXPECT_EQ(dPoolFeePercent, 0.0);
    EXPECT_EQ(vRendezvousRelays.size(), 3u);
    // Comparing from the last colon checks the port whatever the host is. An entry without a colon
    // would make substr throw and fail the test.
    for (const std::string& relay : vRendezvousRelays) EXPECT_EQ(relay.substr(relay.rfind(':')), ":8434");
    EXPECT_TRUE(vExtraSeeds.empty());
    // The port is kept in network byte order, hence htons on the expected side.
    EXPECT_EQ(nP2PPort, htons(8433));
    EXPECT_FALSE(fDevnet);
    EXPECT_EQ(nGenerateBlocks, 0);
    EXPECT_FALSE(fStopRequested);
}

TEST_F(OptionsTest, MiningModePrecedence) {
    struct Case {
        std::vector<std::string> args;
        int32_t mode;
        int32_t generate;
        bool setOnCommandLine;
        std::string pool;
    };
    // Participant wins over operator and operator over gen, whatever their order on the command
    // line. The generate flag follows /gen by itself, even when another mode wins, and "/gen=0"
    // still turns it on because only the name is looked at. /solomine changes neither the mode nor
    // the mark that mining was set on the command line.
    const Case cases[] = {
        {{}, MINE_NONE, 0, false, ""},
        {{"/gen"}, MINE_SOLO, 1, true, ""},
        {{"-gen"}, MINE_SOLO, 1, true, ""},
        {{"/gen=0"}, MINE_SOLO, 1, true, ""},
        {{"/operator"}, MINE_OPERATOR, 0, true, ""},
        {{"/operator", "/gen"}, MINE_OPERATOR, 1, true, ""},
        {{"/gen", "/operator"}, MINE_OPERATOR, 1, true, ""},
        {{"/participant=POOL"}, MINE_PARTICIPANT, 0, true, "POOL"},
        {{"-participant=POOL"}, MINE_PARTICIPANT, 0, true, "POOL"},
        {{"/participant"}, MINE_PARTICIPANT, 0, true, ""},
        {{"/participant=POOL", "/gen"}, MINE_PARTICIPANT, 1, true, "POOL"},
        {{"/gen", "/operator", "/participant=P2"}, MINE_PARTICIPANT, 1, true, "P2"},
        {{"/participant=P2", "/operator"}, MINE_PARTICIPANT, 0, true, "P2"},
        {{"/solomine"}, MINE_NONE, 0, false, ""},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        // Without the reset, settings from the previous case could carry over into this one.
        ResetSettings();
        EXPECT_EQ(Parse(c.args), "");
        EXPECT_EQ(nMineMode, c.mode);
        EXPECT_EQ(fGenerateQuorins, c.generate);
        EXPECT_EQ(fMiningSetOnCommandLine, c.setOnCommandLine);
        EXPECT_EQ(strParticipantPool, c.pool);
    }
    ResetSettings();
    Parse({"-solomine"});
    EXPECT_TRUE(fSoloMine);
    EXPECT_EQ(nMineMode, MINE_NONE);
}

TEST_F(OptionsTest, ValueOptionsFillTheirSettings) {
    // Where two forms are given, the slash form wins over the dash form and /pooldashboard over
    // /pooldash, even though the losing one stands first. One /rvrelay replaces the whole default
    // list and is not added to it.
    EXPECT_EQ(Parse({"-datadir=/dash", "/datadir=/slash", "/debug", "/poolname=Deep Pool", "/poolfee=1.5",
                     "/pooldash=http://b", "/pooldashboard=http://a", "/connectorv=peer.orv",
                     "-announcerelay=10.0.0.1:8434", "/rvrelay=127.0.0.1:9000"}),
              "");
    EXPECT_EQ(strDataDir, "/slash");
    EXPECT_TRUE(fDebugLog);
    EXPECT_EQ(strPoolName, "Deep Pool");
    EXPECT_EQ(dPoolFeePercent, 1.5);
    EXPECT_EQ(strPoolDashboardUrl, "http://a");
    EXPECT_EQ(strConnectOrv, "peer.orv");
    EXPECT_EQ(strAnnounceRelay, "10.0.0.1:8434");
    EXPECT_EQ(vRendezvousRelays, std::vector<std::string>{"127.0.0.1:9000"});

    ResetSettings();
    // An empty slash value is an absent option: the dash form is used, then the alias.
    Parse({"/datadir=", "-datadir=/dash", "/pooldashboard=", "-pooldash=http://b", "/poolfee=abc"});
    EXPECT_EQ(strDataDir, "/dash");
    EXPECT_EQ(strPoolDashboardUrl, "http://b");
    // A fee that is no number leaves 0, and without /rvrelay the three default relays are back
    // after the reset.
    EXPECT_EQ(dPoolFeePercent, 0.0);
    EXPECT_EQ(vRendezvousRelays.size(), 3u);
}

TEST_F(OptionsTest, CheckBlocksUsesLeadingIntegerText) {
    // White space and a sign are skipped and reading stops at the first other character, so "
    // 12abc" gives 12. Text without digits gives 0, not the default of 288. Numbers too large for
    // 32 bits stop at the limit and do not wrap.
    const std::pair<const char*, int32_t> cases[] = {
        {"100", 100},
        {"  12abc", 12},
        {"-5", -5},
        {"+7", 7},
        {"abc", 0},
        {"0", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        ResetSettings();
        EXPECT_EQ(Parse({std::string("/checkblocks=") + text}), "");
        EXPECT_EQ(nCheckBlocks, expected);
    }
}

TEST_F(OptionsTest, GenProcLimitRejectsNegativeAndExcessiveCounts) {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, and the limits below are
    // computed from it.
    ASSERT_NE(cores, 0u) << "the machine must report its thread count for this test";
    // The highest count accepted is four times the reported threads: with 8 of them, 32 passes and
    // 33 is refused.
    const std::string atLimit = std::to_string(4 * cores);
    const std::string overLimit = std::to_string(4 * cores + 1);
    struct Case {
        std::string value;
        std::string message;
        int32_t limit;
    };
    // Refused counts leave the limit at 0. A negative count is reported with the text as it was
    // typed, but one above the limit is reported as the number after saturation, so 99999999999
    // appears as 2147483647. The messages name the slash form although the dash form is passed in.
    const Case cases[] = {
        {"3", "", 3},
        {"0", "", 0},
        {"abc", "", 0},
        {atLimit, "", static_cast<int32_t>(4 * cores)},
        {"-1", "Ignoring /genproclimit=-1: not a thread count\n", 0},
        {"-99999999999", "Ignoring /genproclimit=-99999999999: not a thread count\n", 0},
        {overLimit,
         "Ignoring /genproclimit=" + overLimit + ": this machine has " + std::to_string(cores) + " core(s)\n",
         0},
        {"99999999999",
         "Ignoring /genproclimit=2147483647: this machine has " + std::to_string(cores) + " core(s)\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ResetSettings();
        EXPECT_EQ(Parse({"-genproclimit=" + c.value}), c.message);
        EXPECT_EQ(nGenProcLimit, c.limit);
    }
}

TEST_F(OptionsTest, PortMustBeAWholeNumberInRange) {
    // Ports 1 and 65535 are the two ends of the accepted range.
    const std::pair<const char*, int> accepted[] = {{"1", 1}, {"65535", 65535}, {"18444", 18444}};
    for (const auto& [text, port] : accepted) {
        SCOPED_TRACE(text);
        ResetSettings();
        EXPECT_EQ(Parse({std::string("/port=") + text}), "");
        EXPECT_EQ(nP2PPort, htons(static_cast<uint16_t>(port)));
    }
    // Here the whole text has to be a number, so "80x" is refused where /checkblocks would take
    // the leading digits. The last text does not fit in 64 bits and must be refused, not wrapped
    // into the range.
    for (const char* text : {"0", "65536", "abc", "-1", "80x", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        ResetSettings();
        EXPECT_EQ(Parse({std::string("-port=") + text}),
                  std::string("Ignoring /port=") + text + ": not a port number\n");
        // A refused port leaves the default in place.
        EXPECT_EQ(nP2PPort, htons(8433));
    }
}

TEST_F(OptionsTest, ExtraSeedsSplitAtTheLastColon) {
    // "a:b:cc" splits into "a:b" and "cc", so an address may contain colons itself. An empty
    // address is accepted but an empty part after the colon is not. "/orvseed" without an equals
    // sign and the longer name "/orvseedx" are passed over without a message.
    const std::string err = Parse({"/orvseed=addr1.orv:aa11", "/orvseed", "-orvseed=a:b:cc", "/orvseed=:ff",
                                   "/orvseed=nocolon", "-orvseed=trailing:", "/orvseedx=x:y", "/orvseed="});
    // Each message repeats the argument with the prefix it was given, in command-line order. The
    // second colon after "trailing:" belongs to the message.
    EXPECT_EQ(err,
              "Ignoring /orvseed=nocolon: expected ADDRESS:ENCHEX\n"
              "Ignoring -orvseed=trailing:: expected ADDRESS:ENCHEX\n"
              "Ignoring /orvseed=: expected ADDRESS:ENCHEX\n");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"addr1.orv", "aa11"}, {"a:b", "cc"}, {"", "ff"}};
    EXPECT_EQ(vExtraSeeds, expected);
}

TEST_F(OptionsTest, PoolFeeNeverBecomesNaN) {
    // NaN compares false with every number, so it could slip through a later range clamp; it has
    // to be stopped when the option is read.
    EXPECT_EQ(Parse({"/poolfee=nan"}), "Ignoring /poolfee=nan: not a percentage\n");
    EXPECT_EQ(dPoolFeePercent, 0.0);
    ResetSettings();
    EXPECT_EQ(Parse({"/poolfee=250"}), "");  // the payout split clamps the range; any number is kept
    EXPECT_EQ(dPoolFeePercent, 250.0);
}

TEST_F(OptionsTest, DevnetAndGenerate) {
    EXPECT_EQ(Parse({"-devnet", "/generate=12"}), "");
    EXPECT_TRUE(fDevnet);
    EXPECT_EQ(nGenerateBlocks, 12);
    // A count that is not a whole positive number in range leaves the setting at 0. Unlike a bad
    // port, it is dropped without a message.
    for (const char* text : {"0", "-3", "abc", "5x", "99999999999"}) {
        SCOPED_TRACE(text);
        ResetSettings();
        EXPECT_EQ(Parse({std::string("/generate=") + text}), "");
        EXPECT_EQ(nGenerateBlocks, 0);
    }
}

TEST_F(OptionsTest, DataDirectoryFromHome) {
    orvtest::TempDir home;
    // HOME points into a temporary directory, so the real home is not touched. env is declared
    // after home and thus restores the variable before the directory object is destroyed.
    ScopedEnv env("HOME", home.path().c_str());
    const std::string expected = home.path() + "/.orvalith";
    ASSERT_FALSE(IsDirectory(expected));
    EXPECT_EQ(DataDirectory(), expected);
    EXPECT_TRUE(IsDirectory(expected));
    struct stat st {};
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    // The umask can be read only by setting it, so it is cleared and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0700u & ~mask);
    // Created once per process: a removed directory is not made again.
    ASSERT_EQ(rmdir(expected.c_str()), 0);
    EXPECT_EQ(DataDirectory(), expected);
    EXPECT_FALSE(IsDirectory(expected));
}

// The permission bits of a path, or -1 when it does not exist.
int ModeOf(const std::string& path) {
    struct stat st {};
    // The mask keeps the set-id and sticky bits too, so an unexpected one would fail the
    // comparison.
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Start-up makes a missing data directory (the given one too) for its owner alone, whatever the umask;
// its parent must exist, and a path that cannot be a directory is named in the error.
TEST_F(OptionsTest, PrepareDataDirectoryCreatesOnlyTheLastComponentForTheOwner) {
    orvtest::TempDir base;
    ASSERT_TRUE(orvtest::WriteFile(base.file("plain-file"), "x"));
    ASSERT_EQ(mkdir(base.file("existing").c_str(), 0755), 0);
    // mkdir applies the umask to the mode it is given, so chmod sets 0755 exactly.
    ASSERT_EQ(chmod(base.file("existing").c_str(), 0755), 0);
    struct Case {
        std::string strDir;
        bool fDevnet;
        bool fOk;
        std::string strError;
    };
    const Case cases[] = {
        {base.file("fresh"), false, true, ""},
        {base.file("fresh-devnet"), true, true, ""},
        {base.file("existing"), true, true, ""},
        {base.file("missing/child"), false, false,
         "Error: cannot create the data directory " + base.file("missing/child") + ": its parent directory " +
             base.file("missing") + " does not exist"},
        {base.file("plain-file"), false, false,
         "Error: the data directory " + base.file("plain-file") + " is not a directory"},
    };
    // With the umask cleared, a mode of 0700 can come only from the code under test; a restrictive
    // umask could hide one that is too wide. The loop uses EXPECT and not ASSERT, which would
    // return before the umask is restored.
    const mode_t maskBefore = umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strDir);
        ResetSettings();
        strDataDir = c.strDir;
        fDevnet = c.fDevnet;
        // The old text must be gone after a success, when an empty error is expected.
        std::string strError = "left over";
        EXPECT_EQ(PrepareDataDirectory(strError), c.fOk);
        EXPECT_EQ(strError, c.strError);
    }
    umask(maskBefore);
    EXPECT_EQ(ModeOf(base.file("fresh")), 0700);
    EXPECT_EQ(ModeOf(base.file("fresh-devnet")), 0700);
    EXPECT_EQ(ModeOf(base.file("fresh-devnet/devnet")), 0700);
    EXPECT_EQ(ModeOf(base.file("existing")), 0755) << "an existing directory is left as it is";
    // The devnet subdirectory is private to the owner even inside a directory that others may
    // read.
    EXPECT_EQ(ModeOf(base.file("existing/devnet")), 0700);
    // A refused path must not leave its parent behind.
    EXPECT_EQ(ModeOf(base.file("missing")), -1);
}

TEST_F(OptionsTest, DataDirectoryGivenIsUsedVerbatimAndNotCreated) {
    orvtest::TempDir base;
    // The odd spelling shows that the path is returned without being tidied: "a/.." and the double
    // slash stay in it.
    const std::string given = base.path() + "/a/../missing//";
    strDataDir = given;
    EXPECT_EQ(DataDirectory(), given);
    EXPECT_FALSE(IsDirectory(base.path() + "/missing"));
}

TEST_F(OptionsTest, DataDirectoryWithoutHomeIsTheCurrentDirectory) {
    orvtest::TempDir home;
    {
        // The inner block ends before HOME is set again, so the two guards restore it in turn and
        // do not overlap.
        ScopedEnv env("HOME", nullptr);
        EXPECT_EQ(DataDirectory(), ".");
    }
    // Nothing was created and the once-only creation is still pending for a later HOME.
    ScopedEnv env("HOME", home.path().c_str());
    EXPECT_EQ(DataDirectory(), home.path() + "/.orvalith");
    EXPECT_TRUE(IsDirectory(home.path() + "/.orvalith"));
}

TEST_F(OptionsTest, DevnetDirectoryIsASubdirectory) {
    orvtest::TempDir home;
    {
        ScopedEnv env("HOME", home.path().c_str());
        fDevnet = true;
        // The temporary home is empty, so both .orvalith and devnet inside it have to be created
        // here.
        EXPECT_EQ(DataDirectory(), home.path() + "/.orvalith/devnet");
        EXPECT_TRUE(IsDirectory(home.path() + "/.orvalith/devnet"));
    }
    ResetSettings();
    fDevnet = true;
    // A given directory is used without being created in ordinary mode, but with fDevnet set its
    // devnet subdirectory is made.
    strDataDir = home.path();
    EXPECT_EQ(DataDirectory(), home.path() + "/devnet");
    EXPECT_TRUE(IsDirectory(home.path() + "/devnet"));

    // Without HOME the base is the current directory.
    ResetSettings();
    fDevnet = true;
    orvtest::TempDir cwd;
    char previous[4096];
    // The current directory belongs to the whole process, so it is remembered here and put back
    // further down.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    std::string dir;
    {
        ScopedEnv env("HOME", nullptr);
        dir = DataDirectory();
    }
    // The relative path has to be checked while the temporary directory is still current. The
    // results are stored and compared after the change back, so a failed comparison cannot leave
    // the process in the wrong directory.
    const bool created = IsDirectory("devnet");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(dir, "./devnet");
    EXPECT_TRUE(created);
}

}  // namespace
