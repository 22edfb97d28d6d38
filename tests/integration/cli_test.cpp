// Black-box runs of orvalith-node: the help text, the option messages, the self-check name check,
// the /generate guard and where the first log line lands. Every run gets its own HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

// Seconds allowed for one run of the node, not for a whole test: a test that loops over cases
// passes it anew for each run. The tests further down read an exit code of -1 as a crash or a
// hang.
constexpr int kTimeoutSeconds = 60;

// The whole of stdout, compared byte for byte, so column padding, blank lines and the final line
// feed all count. Adding or rewording an option in the node's help means changing this text in the
// same way.
const char* const kHelpText =
    "Orvalith command-line options\n"
    "\n"
    "General:\n"
    "  /help, -help, --help, /?\n"
    "  /datadir=PATH\n"
    "  /debug\n"
    "  /gen\n"
    "  /nogui or /daemon\n"
    "  /selftest=wallet-keypool or /selftest=wallet-hd\n"
    "\n"
    "Mining mode:\n"
    "  /operator\n"
    "  /participant=POOL_ORV_ADDRESS\n"
    "  /solomine\n"
    "  /genproclimit=N            (mining threads; 0 or absent = every core but one)\n"
    "  /checkblocks=N             (blocks re-verified at startup, default 288, 0 = all)\n"
    "\n"
    "Pool operator announcement:\n"
    "  /poolname=NAME\n"
    "  /poolfee=PCT\n"
    "  /pooldashboard=URL  (alias: /pooldash=URL)\n"
    "\n"
    ".orv and rendezvous:\n"
    "  /connectorv=PEER_ORV_ADDRESS\n"
    "  /rvrelay=HOST:PORT\n"
    "  /announcerelay=HOST:PORT\n"
    "\n"
    "Network:\n"
    "  /port=N                    (P2P listen port, default 8433)\n"
    "  /orvseed=ADDRESS:ENCHEX    (extra bootstrap peer, repeatable)\n"
    "\n"
    "Wallet:\n"
    "  /backupwallet=FILE         (write a wallet.dat that opens on its own,\n"
    "                              then exit; run it again after new addresses)\n"
    "  /dumpwallet=FILE           (export private keys as text -- readable by\n"
    "                              anyone, so guard it like cash)\n"
    "  /importwallet=FILE         (load keys from such a file back in)\n"
    "  /newaddress                (print the next receiving address, then exit)\n"
    "  /sendto=ADDRESS,AMOUNT     (spend from this wallet, then exit -- the\n"
    "                              only way to send without the window)\n"
    "  /newphrase                 (create a twelve-word recovery phrase for a\n"
    "                              wallet that has none, show it once, exit)\n"
    "  /restorephrase=\"WORDS\"     (rebuild this wallet from a phrase and scan\n"
    "                              the chain for its coins, then exit)\n"
    "  /restoredepth=N            (with /restorephrase: derive at least N\n"
    "                              addresses before giving up)\n"
    "  /showderived=N             (list the first N addresses a phrase\n"
    "                              installed in this wallet derives)\n"
    "  /recoveryaudit             (show how much spendable balance is\n"
    "                              covered by the recovery phrase;\n"
    "                              exits 2 when wallet.dat is still needed)\n"
    "  /rescan                    (walk the chain for coins this wallet owns\n"
    "                              but never recorded, then exit)\n"
    "\n"
    "Testing:\n"
    "  /devnet                    (private development chain with trivial proof of work)\n"
    "  /generate=N                (devnet only: mine N blocks to this wallet, then exit)\n"
    "  /nostrrelay=URL            (ws://HOST[:PORT][/PATH] or wss://...: Nostr relay\n"
    "                              used instead of the built-in ones; repeatable)\n"
    "  /bind=IPv4                 (address the P2P listening socket binds to)\n"
    "\n"
    "Each option also accepts '-' instead of '/'.\n";

// All that stdout holds when the self-check name is 'none'. The list of known names is spelled out
// a second time in UnknownSelfTestNameIsRefused, so a new self-check has to be added in both
// places.
const char* const kUnknownSelfTest =
    "Unknown self-test 'none'\n"
    "Known self-tests: wallet-keypool, wallet-hd, net-message, consensus-limits\n";

// True for a file and a directory alike. stat follows symbolic links, so a link to nothing counts
// as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// HasFailure covers the current test from its start, not just the latest run. Call this after the
// expectations on r; in a loop, once one case has failed, the later cases are printed too. An
// ASSERT that fails returns from the test before reaching it.
void DumpOnFailure(const orvtest::ProcessResult& r) {
    if (testing::Test::HasFailure())
        std::fprintf(stderr, "--- exit %d\n--- stdout:\n%s\n--- stderr:\n%s\n", r.exitCode, r.out.c_str(),
                     r.err.c_str());
}

// Runs the node with HOME pointing at a fresh directory; the node must leave that directory alone.
orvtest::ProcessResult RunWithoutDataDirectory(const std::vector<std::string>& args) {
    orvtest::TempDir home;
    orvtest::ProcessResult r = orvtest::RunNode(args, kTimeoutSeconds, {"HOME=" + home.path()});
    // An EXPECT rather than an ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns a result. A failure is recorded here and the
    // caller still gets r for its own checks and dump.
    EXPECT_FALSE(Exists(home.file(".orvalith"))) << "the data directory was touched";
    return r;
}

// Option messages are printed while the options are processed, before anything else happens; an
// unknown self-check name then ends the run at once, whatever the rest of the node can do.
orvtest::ProcessResult RunOptions(std::vector<std::string> args) {
    // args is a by-value copy, so the added option changes neither the caller's table row nor the
    // trace built from it.
    args.push_back("/selftest=none");
    return RunWithoutDataDirectory(args);
}

TEST(CliTest, HelpIsPrintedExactlyInEveryForm) {
    // The help option sits between bad values on purpose: it has to win whether they come before
    // or after it. Empty stderr shows that /port=0 and /genproclimit=-1 drew no message.
    for (const char* form : {"/help", "-help", "--help", "/?"}) {
        SCOPED_TRACE(form);
        // Bad values beside the help option are never examined.
        const orvtest::ProcessResult r =
            RunWithoutDataDirectory({"/port=0", form, "/genproclimit=-1", "/rescan"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kHelpText);
        EXPECT_EQ(r.err, "");
        DumpOnFailure(r);
    }
}

TEST(CliTest, IgnoredOptionValuesPrintTheirMessage) {
    // The standard lets this return 0 when the count is unknown. The limit and the expected
    // message are both built from it, so the test stops there instead of comparing against a
    // made-up limit.
    const unsigned cores = std::thread::hardware_concurrency();
    ASSERT_NE(cores, 0u);
    // The first refused value: with 8 cores, 32 threads are accepted silently and 33 gives "this
    // machine has 8 core(s)".
    const std::string overLimit = std::to_string(4 * cores + 1);
    struct Case {
        std::vector<std::string> args;
        // The complete stderr of the run; empty means the values were taken silently.
        std::string err;
    };
    // Rows pair values on either side of a limit, such as ports 65535 and 65536. A dash option is
    // reported with a slash for /port and /genproclimit, but /orvseed keeps the spelling it was
    // given. In the row with four bad values the messages come out by option name, not in
    // command-line order, while the two /orvseed values keep their order, x before y. In
    // "addr.orv::" the first colon belongs to the value and the second to the message.
    const Case cases[] = {
        {{"/port=0"}, "Ignoring /port=0: not a port number\n"},
        {{"/port=65536"}, "Ignoring /port=65536: not a port number\n"},
        {{"-port=abc"}, "Ignoring /port=abc: not a port number\n"},
        {{"/port=65535"}, ""},
        {{"/port=1"}, ""},
        {{"/genproclimit=-2"}, "Ignoring /genproclimit=-2: not a thread count\n"},
        {{"-genproclimit=" + overLimit},
         "Ignoring /genproclimit=" + overLimit + ": this machine has " + std::to_string(cores) +
             " core(s)\n"},
        {{"/genproclimit=" + std::to_string(4 * cores)}, ""},
        {{"/genproclimit=0"}, ""},
        {{"/orvseed=nocolon"}, "Ignoring /orvseed=nocolon: expected ADDRESS:ENCHEX\n"},
        {{"-orvseed=addr.orv:"}, "Ignoring -orvseed=addr.orv:: expected ADDRESS:ENCHEX\n"},
        {{"/orvseed=a:b:cc", "/orvseed=:ff", "/orvseed"}, ""},
        {{"/orvseed=x", "/port=0", "/genproclimit=-1", "/orvseed=y"},
         "Ignoring /genproclimit=-1: not a thread count\n"
         "Ignoring /orvseed=x: expected ADDRESS:ENCHEX\n"
         "Ignoring /orvseed=y: expected ADDRESS:ENCHEX\n"
         "Ignoring /port=0: not a port number\n"},
        {{"/poolfee=nan"}, "Ignoring /poolfee=nan: not a percentage\n"},
        // Values the table does not check are taken without a word.
        {{"/checkblocks=abc", "/poolname=", "/participant", "/rvrelay=nonsense", "/connectorv=x", "/nogui",
          "/daemon", "/gen=0", "/unknown=1", "plain"},
         ""},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const orvtest::ProcessResult r = RunOptions(c.args);
        // The exit code 1 comes from the unknown self-check name, so it is the same for accepted
        // and ignored values. Only stderr tells the rows apart.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, kUnknownSelfTest);
        DumpOnFailure(r);
    }
}

TEST(CliTest, UnknownSelfTestNameIsRefused) {
    for (const char* arg : {"/selftest=none", "-selftest=none"}) {
        SCOPED_TRACE(arg);
        const orvtest::ProcessResult r = RunWithoutDataDirectory({arg});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kUnknownSelfTest);
        EXPECT_EQ(r.err, "");
        DumpOnFailure(r);
    }
    // Names are compared exactly.
    const orvtest::ProcessResult r = RunWithoutDataDirectory({"/selftest=Wallet-HD"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out,
              "Unknown self-test 'Wallet-HD'\n"
              "Known self-tests: wallet-keypool, wallet-hd, net-message, consensus-limits\n");
}

TEST(CliTest, GenerateIsRefusedBeforeAnyStoreOutsideTheDevelopmentChain) {
    orvtest::ProcessResult r = RunWithoutDataDirectory({"/generate=5"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "/generate is only available with /devnet\n");
    EXPECT_EQ(r.out, "");
    DumpOnFailure(r);

    // With /devnet the chain guard is passed and the value itself is examined. The message shows a
    // slash although the option was given with a dash.
    r = RunWithoutDataDirectory({"/devnet", "-generate=abc"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "/generate=abc: expected a number of blocks of at least 1\n");
    DumpOnFailure(r);
}

// The first log line creates debug.log: in the current directory when HOME is unset, and in devnet/
// beneath it on the development chain. /rescan is a one-shot command, so the run ends either way.
TEST(CliTest, FirstLogLineLandsInTheDataDirectory) {
    struct Case {
        std::vector<std::string> args;
        std::string logFile;
    };
    const Case cases[] = {
        {{"/rescan"}, "debug.log"},
        {{"/rescan", "/devnet"}, "devnet/debug.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logFile);
        // A fresh directory for each case, so a log left by the previous run cannot satisfy this
        // one.
        orvtest::TempDir cwd;
        // "HOME" without an equals sign removes the variable instead of setting it, and the last
        // argument is the directory the node starts in.
        const orvtest::ProcessResult r = orvtest::RunNode(c.args, kTimeoutSeconds, {"HOME"}, cwd.path());
        // Any other exit code is accepted, since only the place of the log matters here.
        ASSERT_NE(r.exitCode, -1) << "the node crashed or hung";
        const std::string log = orvtest::ReadFile(cwd.file(c.logFile));
        // rfind with position 0 can match only at the very start, so this is a prefix test: the
        // line must be the first in the log, not merely present.
        EXPECT_EQ(log.rfind("Loading block index...\n", 0), 0u) << log;
        EXPECT_EQ(r.out.rfind("Loading block index...\n", 0), 0u);
        DumpOnFailure(r);
    }
}

TEST(CliTest, GivenDataDirectoryHoldsTheLog) {
    orvtest::TempDir home;
    orvtest::TempDir data;
    // The option is given twice, once with each prefix, and the later one must win. The first
    // value is the HOME directory, so a debug.log there would show that the earlier value had been
    // used, and a .orvalith there that the default had been.
    const orvtest::ProcessResult r =
        orvtest::RunNode({"-datadir=" + home.path(), "/datadir=" + data.path(), "/rescan"}, kTimeoutSeconds,
                         {"HOME=" + home.path()});
    ASSERT_NE(r.exitCode, -1);
    EXPECT_EQ(orvtest::ReadFile(data.file("debug.log")).rfind("Loading block index...\n", 0), 0u);
    EXPECT_FALSE(Exists(home.file("debug.log")));
    EXPECT_FALSE(Exists(home.file(".orvalith")));
    DumpOnFailure(r);
}

}  // namespace
