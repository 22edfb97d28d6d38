/*
 * Holds the process-wide settings, fills them from the command line and works out where the data
 * directory is. SetOptionArguments stores the arguments in vOptionArgs, and the lookup functions
 * search that list afresh on each call. ParseOptions stores the list first and then applies one
 * option after another, leaving a setting untouched when its option is absent. DataDirectory and
 * PrepareDataDirectory depend on strDataDir and fDevnet, so they belong after parsing.
 * ResetSettings puts both the settings and the once-only directory flags back.
 */
#include "runtime/options.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/util.h"

std::string strDataDir;
bool fDebugLog = false;
int32_t nMineMode = MINE_NONE;
std::atomic<int32_t> fGenerateQuorins{0};
bool fMiningSetOnCommandLine = false;
std::string strParticipantPool;
bool fSoloMine = false;
int32_t nGenProcLimit = 0;
int32_t nCheckBlocks = DEFAULT_CHECK_BLOCKS;
std::string strPoolName = "Orvalith Pool";
double dPoolFeePercent = 0.0;
std::string strPoolDashboardUrl;
std::string strConnectOrv;
std::vector<std::string> vRendezvousRelays = DefaultRendezvousRelays();
std::string strAnnounceRelay;
// Runs before main, yet can read ORV_NOSTR_DEFAULT_RELAYS further down: that array holds only
// string literals and is constant-initialized.
std::vector<std::string> vNostrRelays = DefaultNostrRelays();
std::string strBindAddress;
std::vector<std::pair<std::string, std::string>> vExtraSeeds;
uint16_t nP2PPort = htons(DEFAULT_P2P_PORT);
bool fDevnet = false;
int32_t nGenerateBlocks = 0;
std::atomic<bool> fStopRequested{false};

namespace {

// Arguments after the program path, in command-line order.
std::vector<std::string> vOptionArgs;

// DataDirectory creates each directory once per process; later calls trust it is there.
std::atomic<bool> fDataDirCreated{false};
std::atomic<bool> fDevnetDirCreated{false};

// The option name of an argument: its text before the first '=', or all of it.
std::string ArgumentName(const std::string& arg) {
    // Without a '=' find returns npos, and substr then takes the whole argument.
    return arg.substr(0, arg.find('='));
}

int32_t SaturateToInt32(long long n) {
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

// strtol semantics: leading blanks, optional sign, trailing text ignored, no digits gives 0.
// Values beyond 32 bits saturate instead of wrapping into a different, valid-looking count.
int32_t ParseLeadingInt32(const std::string& text) {
    // strtoll itself stops at the limits of long long, so longer numbers saturate too:
    // "5000000000" gives 2147483647, "12abc" gives 12 and "abc" gives 0.
    return SaturateToInt32(std::strtoll(text.c_str(), nullptr, 10));
}

// The whole text must be a base-10 integer that fits a long; anything else is not a number.
bool ParseWholeInteger(const std::string& text, long& value) {
    if (text.empty()) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would make a
    // good number look bad.
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    // Comparing end with the start catches text without digits, and the '\0' test catches
    // leftovers: "80x" stops at 'x' and is refused. Leading blanks still pass, because strtol
    // skips them.
    return errno == 0 && end != text.c_str() && *end == '\0';
}

void ApplyGenProcLimit(const std::string& text) {
    const int32_t n = ParseLeadingInt32(text);
    if (n < 0) {
        std::fprintf(stderr, "Ignoring /genproclimit=%s: not a thread count\n", text.c_str());
        return;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, and then no upper limit
    // applies. With 8 cores, 32 threads are accepted and 33 refused. The 4LL makes the product and
    // the comparison signed 64-bit.
    if (cores != 0 && static_cast<long long>(n) > 4LL * cores) {
        std::fprintf(stderr, "Ignoring /genproclimit=%d: this machine has %u core(s)\n", n, cores);
        return;
    }
    nGenProcLimit = n;
}

void ApplyPoolFee(const std::string& text) {
    // Text that does not start with a number gives 0.0, and trailing text is ignored: "2.5%" gives
    // 2.5. The range is not checked here.
    const double fee = std::strtod(text.c_str(), nullptr);
    // The payout split clamps the fee to [0, 100] %, but no comparison can clamp NaN and the
    // miners' share would become an undefined conversion, so NaN never becomes the fee.
    if (std::isnan(fee)) {
        std::fprintf(stderr, "Ignoring /poolfee=%s: not a percentage\n", text.c_str());
        return;
    }
    dPoolFeePercent = fee;
}

// Every /orvseed=ADDRESS:ENCHEX argument adds one seed; the split is at the last ':' because
// the key part is hex and never holds one.
void CollectExtraSeeds() {
    // Walks the list itself because OptionValue would return only the first match. Seeds are
    // appended, so parsing again without ResetSettings adds them a second time.
    for (const std::string& arg : vOptionArgs) {
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = arg.substr(0, eq);
        if (name != "/orvseed" && name != "-orvseed") continue;
        const std::string value = arg.substr(eq + 1);
        const size_t colon = value.rfind(':');
        // Refuses a value with no ':' or with nothing after the last one. "host:12:ff" splits into
        // "host:12" and "ff"; whether the key really is hex is not checked here.
        if (colon == std::string::npos || colon + 1 == value.size()) {
            std::fprintf(stderr, "Ignoring %s: expected ADDRESS:ENCHEX\n", arg.c_str());
            continue;
        }
        vExtraSeeds.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    }
}

void ApplyPort(const std::string& text) {
    long port = 0;
    // The order of the tests matters: the range is looked at only once the text has parsed as a
    // number. The upper bound keeps the cast to 16 bits below from cutting off digits.
    if (!ParseWholeInteger(text, port) || port < 1 || port > 65535) {
        std::fprintf(stderr, "Ignoring /port=%s: not a port number\n", text.c_str());
        return;
    }
    // Stored in network byte order, so code that prints or compares the port needs ntohs first. On
    // a little-endian machine 8433 (0x20F1) is held as 0xF120, which reads as 61728.
    nP2PPort = htons(static_cast<uint16_t>(port));
}

void ApplyGenerate(const std::string& text) {
    // Unlike the thread and block-check counts, this one must be a whole number: "10x" is refused
    // instead of being read as 10.
    long n = 0;
    // Left at 0 when unusable; the one-shot dispatch refuses a zero count with its own message.
    if (ParseWholeInteger(text, n) && n >= 1 && n <= INT32_MAX) nGenerateBlocks = static_cast<int32_t>(n);
}

void MakeDirectoryOnce(std::atomic<bool>& fDone, const std::string& path) {
    // exchange lets a single caller through even when several threads arrive together. The flag is
    // set before mkdir runs, so a failed attempt is not repeated until ResetSettings clears it.
    if (fDone.exchange(true)) return;
    // Normally fails with EEXIST; any real problem shows up when the first file is opened.
    (void)mkdir(path.c_str(), OWNER_ONLY_DIR_MODE);
}

// The directory exists afterwards (created with OWNER_ONLY_DIR_MODE when missing, never its parents);
// false with strError naming the path otherwise.
bool EnsureDataDirectory(const std::string& strPath, std::string& strError) {
    struct stat st {};
    // stat follows symbolic links, so a link to an existing directory is accepted.
    if (::stat(strPath.c_str(), &st) != 0) {
        if (::mkdir(strPath.c_str(), OWNER_ONLY_DIR_MODE) == 0) return true;
        // Saved at once, because the string work and the second stat below may change errno.
        const int nErr = errno;
        if (nErr == ENOENT) {
            const size_t nSlash = strPath.find_last_of('/');
            // Used only for the message: "/a/b" names "/a", a bare "data" names ".", and "/data"
            // leaves an empty string that is shown as "/".
            const std::string strParent = nSlash == std::string::npos ? "." : strPath.substr(0, nSlash);
            strError = "Error: cannot create the data directory " + strPath + ": its parent directory " +
                       (strParent.empty() ? "/" : strParent) + " does not exist";
            return false;
        }
        // Made meanwhile by someone else: judged below like any existing path.
        if (nErr != EEXIST || ::stat(strPath.c_str(), &st) != 0) {
            strError = "Error: cannot create the data directory " + strPath + ": " + std::strerror(nErr);
            return false;
        }
    }
    // Reached when the path existed from the start or appeared between stat and mkdir; in both
    // cases st describes what is there now.
    if (!S_ISDIR(st.st_mode)) {
        strError = "Error: the data directory " + strPath + " is not a directory";
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> DefaultRendezvousRelays() {
    // The meeting nodes this build ships with; a deployment lists the relays it operates here.
    return {"rv1.orvalith.net:8434", "rv2.orvalith.net:8434", "rv3.orvalith.net:8434"};
}

// The size comes from the header. Too many entries would not compile, but too few would leave null
// pointers at the end, which DefaultNostrRelays would turn into strings; change the count together
// with the list.
const char* const ORV_NOSTR_DEFAULT_RELAYS[ORV_NOSTR_DEFAULT_RELAY_COUNT] = {
    "wss://relay.damus.io",   "wss://nos.lol",   "wss://relay.nostr.band",
    "wss://relay.primal.net", "wss://nostr.mom", "wss://relay.snort.social",
    "wss://nostr.wine",
};

std::vector<std::string> DefaultNostrRelays() {
    return {std::begin(ORV_NOSTR_DEFAULT_RELAYS), std::end(ORV_NOSTR_DEFAULT_RELAYS)};
}

// Slash and dash forms are collected in one pass, so mixed forms keep their command-line order. An
// empty result tells ParseOptions to keep the built-in relays.
std::vector<std::string> NostrRelayOptionValues() {
    std::vector<std::string> vValues;
    for (const std::string& arg : vOptionArgs) {
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = arg.substr(0, eq);
        if (name != "/nostrrelay" && name != "-nostrrelay") continue;
        if (eq + 1 < arg.size()) vValues.push_back(arg.substr(eq + 1));
    }
    return vValues;
}

void SetOptionArguments(int argc, char* argv[]) {
    std::vector<std::string> args;
    // Starts at 1 to leave out the program path; null entries are skipped because a std::string
    // cannot be built from one.
    for (int i = 1; i < argc; i++)
        if (argv[i]) args.emplace_back(argv[i]);
    SetOptionArguments(std::move(args));
}

void SetOptionArguments(std::vector<std::string> args) {
    vOptionArgs = std::move(args);
}

bool HasOption(const std::string& name) {
    // Names must match in full and in case: "/generate=5" does not count as "/gen".
    for (const std::string& arg : vOptionArgs)
        if (arg == name || ArgumentName(arg) == name) return true;
    return false;
}

std::string OptionValue(const std::string& name) {
    for (const std::string& arg : vOptionArgs) {
        const size_t eq = arg.find('=');
        if (eq != std::string::npos && arg.compare(0, eq, name) == 0) return arg.substr(eq + 1);
    }
    return "";
}

std::string OptionValueEither(const std::string& slashName, const std::string& dashName) {
    std::string value = OptionValue(slashName);
    // An empty slash value falls through to the dash form: "/port=" with "-port=9000" gives
    // "9000".
    if (value.empty()) value = OptionValue(dashName);
    return value;
}

bool HasOptionEither(const std::string& slashName, const std::string& dashName) {
    return HasOption(slashName) || HasOption(dashName);
}

bool HelpRequested() {
    return HasOption("/help") || HasOption("-help") || HasOption("--help") || HasOption("/?");
}

const std::string& HelpText() {
    // Built on the first call and kept, so the returned reference stays valid. The defaults 288
    // and 8433 are typed into the text and must be changed along with DEFAULT_CHECK_BLOCKS and
    // DEFAULT_P2P_PORT.
    static const std::string text =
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
    return text;
}

void ParseOptions(int argc, char* argv[]) {
    // Must come first, since every lookup below reads the stored list.
    SetOptionArguments(argc, argv);

    std::string value = OptionValueEither("/datadir", "-datadir");
    if (!value.empty()) strDataDir = value;

    if (HasOptionEither("/debug", "-debug")) fDebugLog = true;

    // Only the presence of the option counts, not its value. Solo is chosen only if no mode is set
    // yet.
    if (HasOptionEither("/gen", "-gen")) {
        fGenerateQuorins = 1;
        if (nMineMode == MINE_NONE) nMineMode = MINE_SOLO;
        fMiningSetOnCommandLine = true;
    }

    if (HasOptionEither("/solomine", "-solomine")) fSoloMine = true;

    value = OptionValueEither("/checkblocks", "-checkblocks");
    // Nothing is refused here: the number saturates to 32 bits, and 0 or less means all blocks.
    if (!value.empty()) nCheckBlocks = ParseLeadingInt32(value);

    value = OptionValueEither("/genproclimit", "-genproclimit");
    if (!value.empty()) ApplyGenProcLimit(value);

    // /operator and /participant come after /gen so that they override the solo mode it picks.
    if (HasOptionEither("/operator", "-operator")) {
        nMineMode = MINE_OPERATOR;
        fMiningSetOnCommandLine = true;
    }

    // Comes after /operator, so participant mode wins when both are given. A bare /participant
    // still selects the mode, with an empty pool address.
    if (HasOptionEither("/participant", "-participant")) {
        nMineMode = MINE_PARTICIPANT;
        strParticipantPool = OptionValueEither("/participant", "-participant");
        fMiningSetOnCommandLine = true;
    }

    value = OptionValueEither("/poolname", "-poolname");
    if (!value.empty()) strPoolName = value;

    value = OptionValueEither("/pooldashboard", "-pooldashboard");
    // The short alias counts only when the long name gave no value.
    if (value.empty()) value = OptionValueEither("/pooldash", "-pooldash");
    if (!value.empty()) strPoolDashboardUrl = value;

    value = OptionValueEither("/poolfee", "-poolfee");
    if (!value.empty()) ApplyPoolFee(value);

    value = OptionValueEither("/connectorv", "-connectorv");
    if (!value.empty()) strConnectOrv = value;

    value = OptionValueEither("/rvrelay", "-rvrelay");
    // The named relay replaces the whole built-in list, and only one can be given because the
    // lookup stops at the first match.
    if (!value.empty()) vRendezvousRelays = {value};

    value = OptionValueEither("/announcerelay", "-announcerelay");
    if (!value.empty()) strAnnounceRelay = value;

    CollectExtraSeeds();

    value = OptionValueEither("/port", "-port");
    if (!value.empty()) ApplyPort(value);

    // May be set this late because nothing in ParseOptions asks for the data directory, whose path
    // depends on it.
    if (HasOptionEither("/devnet", "-devnet")) fDevnet = true;

    // Checked at start-up (an unusable value stops the node there), not here.
    const std::vector<std::string> vRelayValues = NostrRelayOptionValues();
    // Given relays replace the built-in ones and are not added to them.
    if (!vRelayValues.empty()) vNostrRelays = vRelayValues;

    value = OptionValueEither("/bind", "-bind");
    if (!value.empty()) strBindAddress = value;

    value = OptionValueEither("/generate", "-generate");
    if (!value.empty()) ApplyGenerate(value);
}

// Repeats the initial values from the definitions at the top, so a new setting or a changed
// default has to be entered in both places. It takes no lock, and the strings and vectors must not
// be in use by other threads meanwhile.
void ResetSettings() {
    vOptionArgs.clear();
    strDataDir.clear();
    fDebugLog = false;
    nMineMode = MINE_NONE;
    fGenerateQuorins = 0;
    fMiningSetOnCommandLine = false;
    strParticipantPool.clear();
    fSoloMine = false;
    nGenProcLimit = 0;
    nCheckBlocks = DEFAULT_CHECK_BLOCKS;
    strPoolName = "Orvalith Pool";
    dPoolFeePercent = 0.0;
    strPoolDashboardUrl.clear();
    strConnectOrv.clear();
    vRendezvousRelays = DefaultRendezvousRelays();
    strAnnounceRelay.clear();
    vNostrRelays = DefaultNostrRelays();
    strBindAddress.clear();
    vExtraSeeds.clear();
    nP2PPort = htons(DEFAULT_P2P_PORT);
    fDevnet = false;
    nGenerateBlocks = 0;
    fStopRequested = false;
    // Clearing both flags lets the next DataDirectory call create directories again, for example
    // after HOME has changed.
    fDataDirCreated = false;
    fDevnetDirCreated = false;
}

namespace {

// The directory before the development-chain subdirectory is added.
std::string BaseDataDirectory() {
    // A directory given by the user is returned without trying to create it; that is left to
    // PrepareDataDirectory.
    if (!strDataDir.empty()) return strDataDir;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::string(".");
    std::string dir = std::string(home) + "/.orvalith";
    MakeDirectoryOnce(fDataDirCreated, dir);
    return dir;
}

}  // namespace

std::string DataDirectory() {
    if (!fDevnet) return BaseDataDirectory();
    // mkdir makes only the last component, so the base must exist by now. With strDataDir "/data"
    // the result is "/data/devnet".
    std::string dir = BaseDataDirectory() + "/devnet";
    MakeDirectoryOnce(fDevnetDirCreated, dir);
    return dir;
}

bool PrepareDataDirectory(std::string& strError) {
    strError.clear();
    // Takes the base rather than DataDirectory(), so that the base is checked before its
    // subdirectory is attempted. The default path may already have been through MakeDirectoryOnce,
    // which ignores errors; the check below is what reports them.
    const std::string strBase = BaseDataDirectory();
    if (!EnsureDataDirectory(strBase, strError)) return false;
    // Outside the development chain the base alone decides. Otherwise the subdirectory comes
    // second, because it can be created only inside an existing base.
    return !fDevnet || EnsureDataDirectory(strBase + "/devnet", strError);
}
