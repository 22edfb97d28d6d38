#include "init.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "chain/chainstate.h"
#include "chain/scriptcheck.h"
#include "consensus/chainparams.h"
#include "market/review.h"
#include "mining/generate.h"
#include "mining/miner.h"
#include "mining/pool_server.h"
#include "net/externalip.h"
#include "net/net.h"
#include "net/netthreads.h"
#include "net/orvconnect.h"
#include "nostr/nostrrelay.h"
#include "overlay/identity.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "selftest/selftest.h"
#include "storage/db.h"
#include "wallet/wallet.h"
#include "wallet/walletcmd.h"
#include "wallet/walletdb.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Calls into the stores, the wallet, the network and the miners. Each function below stands for
// exactly one call into another subsystem; while that subsystem is missing from the build it says
// so in the log and makes the program exit 1, so no run ever reports a success that did not happen.
// ---------------------------------------------------------------------------------------------

// Thrown by a step whose real call has no failure path of its own. It is deliberately not a
// std::exception, so the block-index and wallet handlers do not mistake it for an unreadable file.
struct CMissingPiece {};

[[noreturn, maybe_unused]] void MissingPiece(const char* pszLine) {
    WriteLog("%s", pszLine);
    throw CMissingPiece();
}

// LoadBlockIndex with new-chain creation allowed: RandomX set-up, the database environment, the index
// scan and re-verification, the genesis block on an empty store. False or a std::exception on failure.
bool StepLoadBlockIndex() {
    LOCK(csChain);
    return LoadBlockIndex(true);
}

// Loads wallet.dat, its settings (mining-mode precedence) and its key pool, and makes the default
// key on a first run. False or a std::exception.
bool StepLoadWallet() {
    return OpenWallet();
}

// Height of the best block, -1 while the chain is empty.
int StepBestHeight() {
    LOCK(csChain);
    return nBestChainHeight;
}

// Enables the pool server and starts ThreadRPCServer; false only when the thread could not be started.
bool StepStartPoolServer() {
    return StartPoolServer();
}

bool StepCheckScanPreconditions(std::string& strReason) {
    return CheckScanPreconditions(strReason);
}

// ScanForWalletTransactions from the genesis block; returns the number of transactions added or updated.
int StepScanForWalletTransactions() {
    return ScanForWalletTransactions(nullptr);
}

bool CommandBackupWallet(const std::string& strFile) {
    return BackupWallet(strFile);
}

bool CommandDumpWallet(const std::string& strFile) {
    return DumpWallet(strFile);
}

bool CommandImportWallet(const std::string& strFile, int& nImported, int& nAlreadyPresent) {
    return ImportWallet(strFile, nImported, nAlreadyPresent);
}

int CommandShowDerived(int nCount) {
    return ShowDerivedAddresses(nCount);
}

int CommandNewAddress() {
    return PrintNewAddress();
}

int CommandSendTo(const std::string& strArgument) {
    return SendToAddress(strArgument);
}

int CommandRecoveryAudit() {
    return PrintRecoveryAudit();
}

int CommandNewPhrase() {
    return CreateRecoveryPhrase();
}

int CommandRestorePhrase(const std::string& strPhrase, int nMinDepth) {
    return RestoreWalletFromPhrase(strPhrase, nMinDepth);
}

// Mines nBlocks blocks on the development chain to this wallet.
int CommandGenerate(int nBlocks) {
    return GenerateBlocks(nBlocks);
}

// ---------------------------------------------------------------------------------------------
// One-shot commands
// ---------------------------------------------------------------------------------------------

// Base-10 count; values beyond 32 bits saturate rather than wrap.
int ParseCount(const std::string& strValue) {
    const long long n = std::strtoll(strValue.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

int RunBackupWallet(const std::string& strFile) {
    if (!CommandBackupWallet(strFile)) {
        std::fprintf(stderr, "Backup failed -- nothing was written.\n");
        return 1;
    }
    WriteLog("Backed up to %s\n", strFile.c_str());
    WriteLog("This file opens on its own -- it does not need the database/ directory beside it.\n");
    WriteLog(
        "It is a snapshot: coins paid to addresses created after now are not in it, so back up again "
        "whenever "
        "you receive to a new address.\n");
    return 0;
}

int RunDumpWallet(const std::string& strFile) {
    if (!CommandDumpWallet(strFile)) {
        std::fprintf(stderr, "Export failed -- nothing was written.\n");
        return 1;
    }
    WriteLog("Wrote %s\n", strFile.c_str());
    WriteLog(
        "It holds your private keys as readable text. Anyone with the file can spend these coins -- keep it "
        "off "
        "shared storage and delete it once you have it somewhere safe.\n");
    return 0;
}

int RunImportWallet(const std::string& strFile) {
    int nImported = 0, nAlreadyPresent = 0;
    if (!CommandImportWallet(strFile, nImported, nAlreadyPresent)) {
        std::fprintf(stderr, "Import failed.\n");
        return 1;
    }
    WriteLog("Imported %d key(s); %d were already here.\n", nImported, nAlreadyPresent);
    if (nImported < 1) return 0;
    std::string strReason;
    if (!StepCheckScanPreconditions(strReason)) {
        std::fprintf(stderr, "Cannot scan for imported coins: %s\n", strReason.c_str());
        std::fprintf(
            stderr, "The key import was written, but the wallet balance was not proven against the chain.\n");
        return 1;
    }
    WriteLog("Looking through the chain for coins belonging to the imported key(s)...\n");
    const int nFound = StepScanForWalletTransactions();
    WriteLog("Found %d transaction(s). Start the node normally to see the balance.\n", nFound);
    return 0;
}

int RunShowDerived(const std::string& strValue) {
    return CommandShowDerived(ParseCount(strValue));
}
int RunNewAddress(const std::string&) {
    return CommandNewAddress();
}
int RunSendTo(const std::string& strValue) {
    return CommandSendTo(strValue);
}
int RunRecoveryAudit(const std::string&) {
    return CommandRecoveryAudit();
}
int RunNewPhrase(const std::string&) {
    return CommandNewPhrase();
}

int RunRestorePhrase(const std::string& strWords) {
    const std::string strDepth = OptionValueEither("/restoredepth", "-restoredepth");
    return CommandRestorePhrase(strWords, strDepth.empty() ? 0 : ParseCount(strDepth));
}

int RunRescan(const std::string&) {
    std::string strReason;
    if (!StepCheckScanPreconditions(strReason)) {
        std::fprintf(stderr, "Cannot rescan wallet transactions: %s\n", strReason.c_str());
        return 1;
    }
    WriteLog("Rescanning the chain for this wallet's transactions...\n");
    const int nFound = StepScanForWalletTransactions();
    WriteLog("Rescan done: %d transaction(s) added or updated.\n", nFound);
    return 0;
}

// Refuses /generate before any store is opened: it must never mine on the main chain.
int CheckGenerate(const std::string& strValue) {
    if (!fDevnet) {
        std::fprintf(stderr, "/generate is only available with /devnet\n");
        return 1;
    }
    if (nGenerateBlocks < 1) {
        std::fprintf(stderr, "/generate=%s: expected a number of blocks of at least 1\n", strValue.c_str());
        return 1;
    }
    return -1;
}

int RunGenerate(const std::string&) {
    return CommandGenerate(nGenerateBlocks);
}

struct COneShotCommand {
    const char* pszSlashName;
    const char* pszDashName;
    bool fTakesValue;  // present only with a non-empty value; otherwise a flag
    // Optional check run right after option parsing; an exit code, or -1 to go on.
    int (*precheck)(const std::string& strValue);
    int (*run)(const std::string& strValue);
};

// In order of precedence: the first command present runs and the others are ignored.
constexpr COneShotCommand ONE_SHOT_COMMANDS[] = {
    {"/backupwallet", "-backupwallet", true, nullptr, RunBackupWallet},
    {"/dumpwallet", "-dumpwallet", true, nullptr, RunDumpWallet},
    {"/importwallet", "-importwallet", true, nullptr, RunImportWallet},
    {"/showderived", "-showderived", true, nullptr, RunShowDerived},
    {"/newaddress", "-newaddress", false, nullptr, RunNewAddress},
    {"/sendto", "-sendto", true, nullptr, RunSendTo},
    {"/recoveryaudit", "-recoveryaudit", false, nullptr, RunRecoveryAudit},
    {"/newphrase", "-newphrase", false, nullptr, RunNewPhrase},
    {"/restorephrase", "-restorephrase", true, nullptr, RunRestorePhrase},
    {"/rescan", "-rescan", false, nullptr, RunRescan},
    {"/generate", "-generate", true, CheckGenerate, RunGenerate},
};

// The command this command line asks for, or null for node mode; strValue receives its value.
const COneShotCommand* FindOneShotCommand(std::string& strValue) {
    for (const COneShotCommand& command : ONE_SHOT_COMMANDS) {
        if (command.fTakesValue) {
            strValue = OptionValueEither(command.pszSlashName, command.pszDashName);
            if (!strValue.empty()) return &command;
        } else if (HasOptionEither(command.pszSlashName, command.pszDashName)) {
            strValue.clear();
            return &command;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Start-up and stop
// ---------------------------------------------------------------------------------------------

extern "C" void HandleStopSignal(int) {
    fStopRequested = true;
}

void InstallStopSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = HandleStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Files of the data directory that hold private keys. Created readable by the owner only; one that
// others can read (copied in, or left by an older build) is named at start, since the node cannot know
// whether that was meant.
void ReportReadableKeyFiles() {
    const std::string strDir = DataDirectory();
    for (const char* pszName : {ORV_SIGNING_KEY_FILE, ORV_ENCRYPTION_KEY_FILE, "wallet.dat"}) {
        const std::string strPath = strDir + "/" + pszName;
        struct stat st {};
        if (::stat(strPath.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) continue;
        WriteLog(
            "WARNING: %s can be read by other users of this computer (mode %03o); it holds private keys, so "
            "only its owner should be able to read it (chmod 600 %s)\n",
            strPath.c_str(), static_cast<unsigned>(st.st_mode & 0777), strPath.c_str());
    }
}

// Steps 4 and 5: the stores. Returns an exit code, or -1 when both are loaded.
int LoadStores() {
    WriteLog("Loading block index...\n");
    try {
        if (!StepLoadBlockIndex()) {
            std::fprintf(stderr, "LoadBlockIndex failed\n");
            return 1;
        }
    } catch (const std::exception& e) {
        // Nothing is flushed on this path: the files stay exactly as they were found.
        std::fprintf(stderr, "Cannot read the block index: %s\n", e.what());
        std::fprintf(
            stderr,
            "blkindex.dat and blk0001.dat may be from another machine or incomplete. Deleting both is safe "
            "-- they are re-downloaded -- but never delete wallet.dat, which holds your keys.\n");
        return 1;
    }

    WriteLog("Loading wallet...\n");
    try {
        if (!StepLoadWallet()) {
            std::fprintf(stderr, "LoadWallet failed\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot read wallet.dat: %s\n", e.what());
        std::fprintf(
            stderr,
            "The file was left untouched. A wallet.dat written by a different platform's Berkeley DB is "
            "the usual cause; back it up before trying anything else.\n");
        return 1;
    }
    // From here on the chain offers connected transactions to the wallet; then the wallet's spent flags
    // catch up with what the chain already spent.
    InstallWalletSeams();
    RescanSpentFlags();
    return -1;
}

int RunNode() {
    ReacceptWalletTxs();

    // The peer network, the market and the miners join the layers below them before the network
    // starts: chain announcements, orphan-parent requests and the wallet's payments go to peers, peers'
    // reviews are filed in reviews.dat, and StopNode waits for the miners.
    InstallNetSeams();
    InstallMarketSeams();
    InstallMiningSeams();
    std::string strError;
    if (!StartNode(strError)) {
        std::fprintf(stderr, "StartNode: %s\n", strError.c_str());
        return 1;
    }

    // Operator mode serves its pool whether or not this node also mines.
    if (nMineMode == MINE_OPERATOR && !StepStartPoolServer())
        WriteLog("Error: _beginthread(ThreadRPCServer) failed\n");

    if (fGenerateQuorins) StartMiningThreads();

    // Until here SIGINT and SIGTERM end the process at once; nothing is running that needs a clean stop.
    InstallStopSignalHandlers();
    WriteLog("Running headless. Ctrl-C to stop.\n");
    while (!fStopRequested) SleepMillis(500);

    // StopNode returns once the socket, message and miner threads are out of the chain and the wallet;
    // only then are the databases closed.
    StopNode();
    // No block connects any more: the script-check workers end here.
    StopScriptCheckQueue();
    DBFlush(true);
    return 0;
}

// The development chain is private: it has no built-in rendezvous relays, seed or external-address
// services (those belong to the main network), so its nodes reach only what the command line names
// (/rvrelay, /nostrrelay, /orvseed, /connectorv), and it listens on its own port.
void UsePrivateNetworkDefaults() {
    if (OptionValueEither("/rvrelay", "-rvrelay").empty()) vRendezvousRelays.clear();
    if (NostrRelayOptionValues().empty()) vNostrRelays.clear();
    // Its own port too, so that a development node never answers on the main network's.
    if (OptionValueEither("/port", "-port").empty()) nP2PPort = htons(Params().nDefaultPort);
    vExternalIpServices.clear();
    fUseBuiltinSeed = false;
}

// The relay URLs and the listen address are used only once the network starts, long after start-up;
// a typing error there must stop the node now rather than leave it quietly unreachable.
bool CheckNetworkOptions() {
    for (const std::string& strUrl : NostrRelayOptionValues()) {
        RelayUrl url;
        if (!ParseRelayUrl(strUrl, url)) {
            std::fprintf(stderr,
                         "Error: /nostrrelay=%s is not a relay URL (expected ws://HOST[:PORT][/PATH] or "
                         "wss://HOST[:PORT][/PATH])\n",
                         strUrl.c_str());
            return false;
        }
    }
    in_addr addr{};
    if (!strBindAddress.empty() && ::inet_pton(AF_INET, strBindAddress.c_str(), &addr) != 1) {
        std::fprintf(stderr, "Error: /bind=%s is not a dotted IPv4 address\n", strBindAddress.c_str());
        return false;
    }
    return true;
}

int RunStartUp(int argc, char* argv[]) {
    SetOptionArguments(argc, argv);
    if (HelpRequested()) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }

    ParseOptions(argc, argv);
    if (!CheckNetworkOptions()) return 1;
    // The network's parameters (genesis, proof-of-work limit, whether miners build the dataset) must be
    // fixed before anything reads them, and no other thread exists yet.
    SelectParams(fDevnet);
    if (fDevnet) UsePrivateNetworkDefaults();

    const std::string strSelfTest = OptionValueEither("/selftest", "-selftest");
    // Self-checks report on standard output only and run in a throw-away directory of their own.
    if (!strSelfTest.empty()) return RunSelfTest(strSelfTest);

    std::string strCommandValue;
    const COneShotCommand* pCommand = FindOneShotCommand(strCommandValue);
    if (pCommand && pCommand->precheck) {
        const int nCode = pCommand->precheck(strCommandValue);
        if (nCode >= 0) return nCode;
    }

    // Before the first log line, which already writes into it: a directory that cannot be made is
    // named plainly here, rather than showing up as a database that will not open.
    std::string strDirError;
    if (!PrepareDataDirectory(strDirError)) {
        std::fprintf(stderr, "%s\n", strDirError.c_str());
        return 1;
    }
    ReportReadableKeyFiles();

    StirRandomPool();
    const int nCode = LoadStores();
    if (nCode >= 0) return nCode;

    WriteLog("Height=%d\n", StepBestHeight());

    if (pCommand) {
        const int nCommandCode = pCommand->run(strCommandValue);
        DBFlush(true);
        return nCommandCode;
    }
    return RunNode();
}

}  // namespace

int RunNodeProgram(int argc, char* argv[]) {
    // Whatever the caller's umask, every file and directory the node creates is its owner's alone; the
    // places that create files also ask for those modes themselves.
    ::umask(077);
    try {
        return RunStartUp(argc, argv);
    } catch (const CMissingPiece&) {
        return 1;  // the step has already logged what is missing
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Stopped by an unexpected error: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "Stopped by an unexpected error of unknown type\n");
        return 1;
    }
}
