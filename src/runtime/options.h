// Command-line options and the process-wide settings they fill, plus the data directory.
// Defines every setting below. The main thread writes them in ParseOptions before any other
// thread exists; afterwards they are read-only, so no lock guards them. fStopRequested is the
// one exception: any thread and the signal handler may set it, and every long-running loop polls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// How the node mines; held in nMineMode. Whether mining threads run at all is fGenerateQuorins.
enum MineMode : int32_t {
    MINE_NONE = 0,
    MINE_SOLO = 1,
    MINE_OPERATOR = 2,     // runs the pool server
    MINE_PARTICIPANT = 3,  // mines for the pool named by strParticipantPool
};

constexpr int32_t DEFAULT_CHECK_BLOCKS = 288;
constexpr uint16_t DEFAULT_P2P_PORT = 8433;

extern std::string strDataDir;                      // /datadir=PATH; empty means the default location
extern bool fDebugLog;                              // /debug: write the "net" and "nostr" log categories
extern int32_t nMineMode;                           // a MineMode value
// Non-zero: start the mining threads. Mining threads read it without a lock while they run, and clearing
// it stops them, so it is atomic.
extern std::atomic<int32_t> fGenerateQuorins;
extern bool fMiningSetOnCommandLine;                // wallet.dat's mining records are then skipped
extern std::string strParticipantPool;              // .orv address of the pool in participant mode
extern bool fSoloMine;                              // /solomine
extern int32_t nGenProcLimit;                       // mining threads; 0 = every core but one
extern int32_t nCheckBlocks;                        // blocks re-verified at start-up; <= 0 = all
extern std::string strPoolName;                     // announced pool name
extern double dPoolFeePercent;                      // announced and charged pool fee, in percent
extern std::string strPoolDashboardUrl;             // announced dashboard URL
extern std::string strConnectOrv;                   // .orv address of a peer to keep connected
extern std::vector<std::string> vRendezvousRelays;  // "HOST:PORT" meeting nodes
extern std::string strAnnounceRelay;                // "HOST:PORT" announced as this node's relay
// Nostr relays ("ws://..." or "wss://...") that discovery publishes to and asks, in this order: the
// built-in ones, none on the development chain, or the /nostrrelay=URL values in command-line order.
extern std::vector<std::string> vNostrRelays;
// /bind=IPv4: the dotted address the P2P listening socket binds to and the node takes as its own,
// instead of the host name's first address. Empty: resolve the host name.
extern std::string strBindAddress;
// Extra bootstrap peers: (.orv address, encryption public key in hex).
extern std::vector<std::pair<std::string, std::string>> vExtraSeeds;
// P2P port in network byte order: both the listening port and the port of the node's own address.
extern uint16_t nP2PPort;
// Private development chain with trivial proof of work; its files live in DataDirectory()/devnet.
extern bool fDevnet;
// /generate=N on the development chain: blocks to mine before exiting (0 = not requested or invalid).
extern int32_t nGenerateBlocks;

// Set by the SIGINT/SIGTERM handler and by StopNode; lock-free, so setting it is signal-safe.
extern std::atomic<bool> fStopRequested;
static_assert(std::atomic<bool>::is_always_lock_free,
              "fStopRequested must be settable from a signal handler");

// Built-in rendezvous relays, used unless /rvrelay=HOST:PORT names one.
std::vector<std::string> DefaultRendezvousRelays();

// Built-in Nostr relays of the main network: widely used public relays, "wss://" + host name.
constexpr size_t ORV_NOSTR_DEFAULT_RELAY_COUNT = 7;
extern const char* const ORV_NOSTR_DEFAULT_RELAYS[ORV_NOSTR_DEFAULT_RELAY_COUNT];
// ORV_NOSTR_DEFAULT_RELAYS in their order, used unless /nostrrelay=URL names relays.
std::vector<std::string> DefaultNostrRelays();
// The values of every /nostrrelay=URL argument, in command-line order (empty values skipped).
std::vector<std::string> NostrRelayOptionValues();

// Remembers the arguments after the program path for the lookups below; replaces any earlier list.
void SetOptionArguments(int argc, char* argv[]);
void SetOptionArguments(std::vector<std::string> args);

// True if an argument equals name, or its text before the first '=' does ("/gen=0" counts as "/gen").
bool HasOption(const std::string& name);
// Everything after the first '=' of the first argument whose text before that '=' equals name;
// empty if none. An empty value stands for an absent option.
std::string OptionValue(const std::string& name);
// OptionValue(slashName), or OptionValue(dashName) when that is empty: the slash form wins.
std::string OptionValueEither(const std::string& slashName, const std::string& dashName);
// HasOption of either form.
bool HasOptionEither(const std::string& slashName, const std::string& dashName);

// True if any of /help, -help, --help or /? is present.
bool HelpRequested();
// The help text, every line ending in "\n".
const std::string& HelpText();

// Stores the arguments and applies every option to the settings, in a fixed order that makes the
// result independent of the argument order. Bad values print "Ignoring ..." to stderr and leave the
// setting at its default; nothing here fails, throws or touches the data directory.
void ParseOptions(int argc, char* argv[]);

// Restores every setting (and DataDirectory's once-only creation) to the state at process start.
void ResetSettings();

// The data directory: strDataDir verbatim if set; "." when HOME is unset; else $HOME/.orvalith, created
// (mode 0700) by the first call that reaches it. With fDevnet, "/devnet" is appended and that
// directory is created the same way. Creation failures are ignored; the first file access reports them.
std::string DataDirectory();

// Start-up, before the first file is opened in it: the data directory (the /datadir path included) and,
// with fDevnet, its "devnet" subdirectory exist afterwards; a missing one is created with mode 0700.
// Only the last component is ever created. False with strError ("Error: ...", naming the path) when a
// parent directory does not exist, the path is not a directory, or it cannot be created.
bool PrepareDataDirectory(std::string& strError);
