/*
 * Carries out the wallet's one-shot commands: key dump and import, the recovery audit, restoring
 * from a phrase, listing or handing out addresses, paying, and creating a phrase. Functions such
 * as RecoveryAudit and RestoreFromPhrase do the work and fill a result, and their printing
 * counterparts turn it into console text and an exit code. A restore alternates between storing a
 * batch of derived keys and scanning the chain, since a scan recognises only keys the wallet
 * already holds. The code works on the shared key, pool and transaction maps, and takes their
 * locks in short blocks to keep to the order csChain, walletTxLock, keyPoolLock, keyMapsLock.
 */
#include "wallet/walletcmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <vector>

#include "chain/chainstate.h"
#include "consensus/address.h"
#include "consensus/key.h"
#include "consensus/script.h"
#include "runtime/handles.h"
#include "runtime/hex.h"
#include "runtime/secure.h"
#include "runtime/util.h"
#include "wallet/bip39.h"
#include "wallet/keypool.h"
#include "wallet/keystore.h"
#include "wallet/sign.h"
#include "wallet/wallet.h"
#include "wallet/walletdb.h"

namespace {

// Largest derivation index a restore walks to, and the floor of its depth.
constexpr int RESTORE_MAX_INDEX = 9999;
constexpr int RESTORE_MIN_DEPTH = 200;
// Each batch costs one scan of the whole chain, so a smaller batch means more scans for the same
// depth: 1000 indices take ten scans at 100 keys each.
constexpr int RESTORE_BATCH = 100;
constexpr int RESTORE_EMPTY_PASSES = 3;
constexpr int SHOW_DERIVED_DEFAULT = 20;
// One read of the import file; a longer line is read (and counted) in pieces.
constexpr size_t IMPORT_READ_SIZE = 8192;

// Every line starts with '#', which is what makes ImportWallet skip this header when it reads a
// dump back. A line added here must do the same.
const char* const DUMP_HEADER_AFTER_TIME =
    "#\n"
    "# THIS FILE CONTAINS PRIVATE KEYS IN PLAIN TEXT.\n"
    "# Anyone who reads it can spend these coins. Treat it as cash.\n"
    "#\n"
    "# One key per line:  <private-key-hex> <address> [label]\n"
    "# The key is the DER encoding, hex; restore with -importwallet=FILE.\n"
    "#\n";

void AppendText(SecureBytes& vchOut, std::string_view str) {
    vchOut.insert(vchOut.end(), str.begin(), str.end());
}

// Two digits make one byte, so an odd count is refused along with an empty string. ImportWallet
// relies on this when it sizes the key buffer as half the text length.
bool IsHexKeyText(std::string_view str) {
    if (str.empty() || str.size() % 2 != 0) return false;
    return std::all_of(str.begin(), str.end(), IsHexDigit);
}

std::string TrimWhiteSpace(const std::string& str) {
    const char* const WHITE = " \t\r\n\f\v";
    const size_t nBegin = str.find_first_not_of(WHITE);
    if (nBegin == std::string::npos) return std::string();
    const size_t nEnd = str.find_last_not_of(WHITE);
    return str.substr(nBegin, nEnd - nBegin + 1);
}

// Takes walletTxLock itself, which comes before keyPoolLock and keyMapsLock in the lock order, so
// call it with neither of those held.
size_t WalletTxCount() {
    LOCK(walletTxLock);
    return mapWalletTx.size();
}

}  // namespace

// ---- Key export and import ----

bool DumpWallet(const std::string& strFile) {
    if (strFile.empty()) return LogError("DumpWallet() : no destination given");
    struct stat st;
    // lstat does not follow symbolic links, so a link whose target is missing also counts as an
    // existing destination.
    if (::lstat(strFile.c_str(), &st) == 0)
        return LogError("DumpWallet() : %s already exists -- refusing to overwrite", strFile.c_str());

    // The whole text is put together first, so no wallet lock is held while the disk is written.
    SecureBytes vchText;
    AppendText(vchText, "# Orvalith wallet key dump\n");
    AppendText(vchText, StrFormat("# %s\n", FormatLocalTime(NowSeconds()).c_str()));
    AppendText(vchText, DUMP_HEADER_AFTER_TIME);
    int nKeys = 0;
    try {
        LOCK(keyMapsLock);
        for (const auto& [vchPubKey, vchPrivKey] : mapWalletKeys) {
            std::string strLabel;
            const std::string strAddress = AddressFromPubKey(vchPubKey);
            {
                // Taken inside keyMapsLock, once per key; code that needs both locks has to nest
                // them in this same order.
                LOCK(addressLabelsLock);
                const auto it = mapAddressLabels.find(strAddress);
                if (it != mapAddressLabels.end()) strLabel = it->second;
            }
            // One record per line: a label may not break it.
            std::replace(strLabel.begin(), strLabel.end(), '\r', ' ');
            std::replace(strLabel.begin(), strLabel.end(), '\n', ' ');
            // The hex digits go straight into the wiping buffer, so no ordinary string ever holds
            // the private key here.
            AppendHex(vchText, vchPrivKey);
            // The address and label are for the human reader; ImportWallet uses only the text
            // before the first space. A key without a label leaves a trailing space, which does no
            // harm there.
            AppendText(vchText, " " + strAddress + " " + strLabel + "\n");
            ++nKeys;
        }
    } catch (const std::exception& e) {
        return LogError("DumpWallet() : cannot list the keys: %s", e.what());
    }

    // O_EXCL keeps the no-overwrite promise even against a file that appeared since the check.
    CUniqueFd fd(::open(strFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Get() < 0) {
        if (errno == EEXIST)
            return LogError("DumpWallet() : %s already exists -- refusing to overwrite", strFile.c_str());
        return LogError("DumpWallet() : cannot write %s", strFile.c_str());
    }
    // The mode given to open is narrowed by the umask only; 0600 is set outright before any key is written.
    if (::fchmod(fd.Get(), 0600) != 0) {
        fd.Close();
        ::unlink(strFile.c_str());
        return LogError("DumpWallet() : cannot write %s", strFile.c_str());
    }
    const bool fWritten = WriteAll(fd.Get(), vchText.data(), vchText.size());
    // A failed write skips the fsync, but the close below runs either way. The dump counts as
    // written only when all three succeed, because an error in storing the data may show up only
    // at fsync or close.
    const bool fSynced = fWritten && ::fsync(fd.Get()) == 0;
    const bool fClosed = fd.Close();
    if (!fWritten || !fSynced || !fClosed) {
        ::unlink(strFile.c_str());
        return LogError("DumpWallet() : writing %s failed", strFile.c_str());
    }
    WriteLog("DumpWallet() : wrote %d key(s) to %s\n", nKeys, strFile.c_str());
    return true;
}

// Reads the file line by line and stores each key the wallet does not hold yet. Lines that cannot
// be used are counted and skipped, so the result is true even if no key was added. False means the
// file could not be opened or a key could not be stored; keys added before that point stay in the
// wallet, and nAdded still counts them.
bool ImportWallet(const std::string& strFile, int& nAdded, int& nAlreadyPresent) {
    nAdded = nAlreadyPresent = 0;
    int nUnreadable = 0;
    UniqueFile file(std::fopen(strFile.c_str(), "r"));
    if (!file) return LogError("ImportWallet() : cannot read %s", strFile.c_str());
    // The file is key text: its stdio buffer and the line buffer are wiping vectors.
    SecureBytes vchStreamBuffer(BUFSIZ);
    // setvbuf has to come before the first read. From here on the stream uses vchStreamBuffer,
    // which must therefore outlive the open file.
    std::setvbuf(file.get(), reinterpret_cast<char*>(vchStreamBuffer.data()), _IOFBF, vchStreamBuffer.size());
    SecureBytes vchLine(IMPORT_READ_SIZE);
    char* const pszLine = reinterpret_cast<char*>(vchLine.data());

    int nLine = 0;
    while (std::fgets(pszLine, static_cast<int>(vchLine.size()), file.get()) != nullptr) {
        ++nLine;
        size_t nLength = std::strlen(pszLine);
        while (nLength > 0 && (pszLine[nLength - 1] == '\n' || pszLine[nLength - 1] == '\r')) --nLength;
        if (nLength == 0 || pszLine[0] == '#') continue;
        // A view into vchLine, so the key text is not copied; the next fgets overwrites it.
        std::string_view strKey(pszLine, nLength);
        // Without a space, find gives npos and the whole line is taken as the key, so a bare key
        // needs neither address nor label. A line that begins with a space yields an empty key and
        // is counted as unreadable.
        strKey = strKey.substr(0, strKey.find(' '));
        if (!IsHexKeyText(strKey)) {
            WriteLog("ImportWallet() : line %d is not a hex key, skipped\n", nLine);
            ++nUnreadable;
            continue;
        }

        std::vector<unsigned char> vchPubKey;
        try {
            CPrivKey vchPrivKey(strKey.size() / 2);
            ParseHexExact(strKey, vchPrivKey);  // cannot fail: IsHexKeyText has checked length and digits
            CKey key;
            if (!key.SetPrivKey(vchPrivKey)) {
                WriteLog("ImportWallet() : line %d is not a usable key, skipped\n", nLine);
                ++nUnreadable;
                continue;
            }
            // The public key is computed from the private key; the address written on the line is
            // not compared with it.
            vchPubKey = key.GetPubKey();
            bool fPresent;
            {
                LOCK(keyMapsLock);
                fPresent = mapWalletKeys.count(vchPubKey) > 0;
            }
            if (fPresent) {
                ++nAlreadyPresent;
                continue;
            }
            if (!AddKey(key)) {
                // The stream buffer is declared after the file and so would be destroyed first.
                // Closing the file explicitly, here and after the loop, ends its use of the buffer
                // in time.
                file.reset();
                return LogError("ImportWallet() : failed to store key from line %d", nLine);
            }
            ++nAdded;
        } catch (const std::exception& e) {
            WriteLog("ImportWallet() : line %d rejected (%s), skipped\n", nLine, e.what());
            ++nUnreadable;
        }
    }
    file.reset();
    WriteLog("ImportWallet() : %d added, %d already present, %d unreadable\n", nAdded, nAlreadyPresent,
             nUnreadable);
    if (nAdded > 0)
        WriteLog("ImportWallet() : restart the node so it can find transactions belonging to the new keys\n");
    return true;
}

// ---- Recovery audit ----

AuditResult RecoveryAudit() {
    AuditResult result;
    std::set<std::vector<unsigned char>, CPubKeyLess> setDerived;
    {
        // Held only for the derivation. It comes after csChain and walletTxLock in the lock order,
        // so it has to be released before those are taken below.
        LOCK(keyPoolLock);
        result.nKnownDerivedKeys = nHdNextIndex;
        result.fPhrasePresent = IsSeedInstalled();
        if (result.fPhrasePresent) {
            for (uint32_t i = 0; i < nHdNextIndex; ++i) {
                CKey key;
                std::string strError;
                if (!DeriveKeyAt(i, key, strError)) {
                    // The set stays incomplete after a failure, so coins on the underived keys are
                    // counted as wallet-only. PrintRecoveryAudit therefore reports the failed
                    // derivation before it draws any conclusion from those sums.
                    result.fDerivationComplete = false;
                    result.strWarning = StrFormat("derivation failed at index %u: %s", i, strError.c_str());
                    break;
                }
                setDerived.insert(key.GetPubKey());
            }
        }
    }

    LOCK(csChain);
    LOCK(walletTxLock);
    for (auto& [hash, wtx] : mapWalletTx) {
        // The spent flag belongs to the transaction and not to an output, so a flagged transaction
        // is left out with all its outputs.
        if (wtx.fSpentFlag || !wtx.IsLockTimeFinal(nBestChainHeight)) continue;
        const bool fImmature = BlocksToMaturity(wtx) > 0;
        bool fCovered = false, fWalletOnly = false;
        for (const CTxOut& txout : wtx.vout) {
            if (!IsWalletScript(txout.scriptPubKey)) continue;
            std::vector<unsigned char> vchPubKey;
            // Without a phrase the lookup is skipped and every wallet output falls to the
            // wallet-only side. For a pay-to-key-hash output, FindScriptKey turns the hash into
            // the full public key that setDerived is keyed by.
            const bool fPhraseKey = result.fPhrasePresent &&
                                    FindScriptKey(txout.scriptPubKey, true, vchPubKey) &&
                                    setDerived.count(vchPubKey) > 0;
            // Picks one of the four sums by reference. An immature coinbase output on a derived
            // key, for instance, is added to nCoveredImmature.
            int64_t& nSum = fPhraseKey
                                ? (fImmature ? result.nCoveredImmature : result.nCoveredSpendable)
                                : (fImmature ? result.nWalletOnlyImmature : result.nWalletOnlySpendable);
            nSum += txout.nValue;
            (fPhraseKey ? fCovered : fWalletOnly) = true;
        }
        // Counted once per transaction and side. A transaction paying 5 to a phrase key and 3 to
        // another key raises both counters by one, so the two can add up to more than the number
        // of transactions.
        if (fCovered) ++(fImmature ? result.nCoveredImmatureTx : result.nCoveredSpendableTx);
        if (fWalletOnly) ++(fImmature ? result.nWalletOnlyImmatureTx : result.nWalletOnlySpendableTx);
    }
    return result;
}

// Returns 0 when nothing needs attention and 2 when coins are, or may be, outside the phrase's
// reach: no phrase but a balance, an incomplete derivation, or coins on other keys.
int PrintRecoveryAudit() {
    const AuditResult r = RecoveryAudit();
    const int64_t nSpendable = r.nCoveredSpendable + r.nWalletOnlySpendable;
    const int64_t nImmature = r.nCoveredImmature + r.nWalletOnlyImmature;
    std::printf("Wallet recovery audit\n");
    std::printf("  recovery phrase: %s\n", r.fPhrasePresent ? "present" : "not installed");
    if (r.fPhrasePresent) std::printf("  derived keys known to this wallet: %u\n", r.nKnownDerivedKeys);
    if (!r.fDerivationComplete) std::printf("  derivation warning: %s\n", r.strWarning.c_str());
    std::printf("  total spendable balance:      %s ORV\n", FormatAmount(nSpendable).c_str());
    std::printf("  covered by recovery phrase:   %s ORV (%d transaction(s))\n",
                FormatAmount(r.nCoveredSpendable).c_str(), r.nCoveredSpendableTx);
    std::printf("  wallet.dat-only balance:      %s ORV (%d transaction(s))\n",
                FormatAmount(r.nWalletOnlySpendable).c_str(), r.nWalletOnlySpendableTx);
    std::printf("  immature mining rewards:      %s ORV\n", FormatAmount(nImmature).c_str());
    std::printf("    phrase-backed immature:     %s ORV (%d transaction(s))\n",
                FormatAmount(r.nCoveredImmature).c_str(), r.nCoveredImmatureTx);
    std::printf("    wallet.dat-only immature:   %s ORV (%d transaction(s))\n",
                FormatAmount(r.nWalletOnlyImmature).c_str(), r.nWalletOnlyImmatureTx);
    std::printf("\n");

    int nCode = 0;
    if (!r.fPhrasePresent) {
        std::printf("This wallet has no recovery phrase. A file backup is the only backup.\n");
        nCode = nSpendable + nImmature > 0 ? 2 : 0;
    } else if (!r.fDerivationComplete) {
        std::printf(
            "Warning: the audit could not derive every known phrase key, so coverage is incomplete.\n");
        // Tested before the wallet-only sums and returned whatever the balance is, because with
        // keys missing from the set neither a covered nor an uncovered verdict can be relied on.
        nCode = 2;
    } else if (r.nWalletOnlySpendable > 0 || r.nWalletOnlyImmature > 0) {
        std::printf("Warning: some coins are on keys the phrase does not reproduce.\n");
        std::printf(
            "Keep wallet.dat backups until that balance has been moved to a phrase-backed address.\n");
        nCode = 2;
    } else if (nSpendable + nImmature <= 0) {
        std::printf("No wallet balance found yet.\n");
    } else {
        std::printf("All known wallet balance is covered by the recovery phrase.\n");
    }
    std::fflush(stdout);
    return nCode;
}

// ---- Restore from a phrase ----

namespace {

// What a failed restore may have left behind: compared before and after to say whether it changed
// the wallet.
struct WalletMark {
    bool fSeed = false;
    uint32_t nNextIndex = 0;
    size_t nPoolKeys = 0;
    size_t nWalletTx = 0;

    static WalletMark Now() {
        WalletMark mark;
        {
            LOCK(keyPoolLock);
            mark.fSeed = IsSeedInstalled();
            mark.nNextIndex = nHdNextIndex;
            mark.nPoolKeys = mapPoolKeys.size();
        }
        // Called after keyPoolLock has been released, because WalletTxCount takes walletTxLock,
        // which must not be taken inside it.
        mark.nWalletTx = WalletTxCount();
        return mark;
    }
    // Compares all four fields, so a field added to the mark takes part in the check for changes
    // without further work.
    bool operator==(const WalletMark&) const = default;
};

// Derives and stores up to RESTORE_BATCH keys from nHdNextIndex on and moves the stored counter past
// them. Returns the number stored; a key that can be neither derived nor stored ends the batch.
int StoreRestoreBatch() {
    // Held for the whole batch, so that no other user of the counter can take an index between its
    // derivation and the increment.
    LOCK(keyPoolLock);
    int nStored = 0;
    for (; nStored < RESTORE_BATCH; ++nStored) {
        CKey key;
        std::string strDeriveError;
        bool fStored = false;
        try {
            // EnsureKey runs only after a successful derivation. The log line below then says
            // "stored" or "derived" depending on whether an error text was left.
            fStored = DeriveKeyAt(nHdNextIndex, key, strDeriveError) && EnsureKey(key);
        } catch (const std::exception& e) {
            strDeriveError = e.what();
        }
        if (!fStored) {
            WriteLog("RestoreFromPhrase() : key %u could not be %s%s%s\n", nHdNextIndex,
                     strDeriveError.empty() ? "stored" : "derived", strDeriveError.empty() ? "" : ": ",
                     strDeriveError.c_str());
            break;
        }
        // Moves only after the key is stored, so the counter never passes an index that failed,
        // and the next batch starts at that same index.
        ++nHdNextIndex;
    }
    // Written once per batch, and also for one cut short. A refused write is only logged: the
    // counter in memory has moved on and the restore continues from it.
    if (nStored > 0 && !WriteHdNextRecord(nHdNextIndex))
        WriteLog("RestoreFromPhrase() : could not write the derivation counter %u\n", nHdNextIndex);
    return nStored;
}

// The sizes are unsigned, so a plain subtraction would wrap if records had been removed meanwhile:
// 10 before and 8 now gives 0, not a huge number.
int TxGainedSince(size_t nTxBefore) {
    const size_t nNow = WalletTxCount();
    return static_cast<int>(nNow > nTxBefore ? nNow - nTxBefore : 0);
}

}  // namespace

// Installs the phrase, then repeats store and scan until enough passes in a row find nothing, the
// index limit is reached or no key can be stored. Only the first two steps and an exception give
// false; a walk that ends early for lack of a key still counts as a finished restore.
bool RestoreFromPhrase(std::string_view strPhrase, int nMinDepth, RestoreResult& result,
                       std::string& strError) {
    result = RestoreResult();
    const WalletMark markBefore = WalletMark::Now();
    bool fInstalled = false;
    try {
        if (!CheckScanPreconditions(strError)) return false;
        if (!InstallRecoveryPhrase(strPhrase, strError)) {
            // A failed installation may have got part of the way, so the marks are compared
            // instead of assuming that nothing changed.
            result.fWalletChanged = !(WalletMark::Now() == markBefore);
            return false;
        }
        fInstalled = true;
        // The caller can only deepen the walk: 50 is raised to 200, while 1000 stays 1000.
        const int nDepth = std::max(nMinDepth, RESTORE_MIN_DEPTH);

        int i;
        {
            LOCK(keyPoolLock);
            i = static_cast<int>(nHdNextIndex);
        }
        int nEmptyPasses = 0;
        // Tested between batches only, so a batch that starts at or below the limit is run in
        // full. Starting from 0, the last one begins at 9900 and covers index 9999.
        while (i <= RESTORE_MAX_INDEX) {
            const size_t nPassStart = WalletTxCount();
            const int nStored = StoreRestoreBatch();
            // A batch that stores nothing would be repeated forever at the same index: the restore
            // ends here with what earlier batches found.
            if (nStored == 0) {
                WriteLog(
                    "RestoreFromPhrase() : no further key could be derived or stored; stopping at %d "
                    "address(es)\n",
                    i);
                break;
            }
            i += nStored;
            // Starts at the genesis block every time, because payments to the keys just stored may
            // lie anywhere in the chain and earlier passes could not recognise them.
            ScanForWalletTransactions(nullptr);
            std::printf("  %d addresses checked, %d transaction(s) recovered\n", i,
                        TxGainedSince(markBefore.nWalletTx));
            std::fflush(stdout);
            // A pass is empty when it added no record, and a find resets the count. From index 0
            // with nothing found, the third empty pass ends at 300, past the depth of 200, and the
            // walk stops. With a depth of 1000 the count reaches three at 300 as well, but the
            // walk goes on to 1000.
            if (WalletTxCount() > nPassStart) {
                nEmptyPasses = 0;
            } else if (++nEmptyPasses >= RESTORE_EMPTY_PASSES && i >= nDepth) {
                break;
            }
        }

        {
            LOCK(keyPoolLock);
            // Pool keys from before the restore lie below the indices just walked; the pool starts
            // over from the new counter, and its records go with it so a restart does not bring them
            // back.
            std::string strPoolError;
            if (!ClearKeyPool(strPoolError)) WriteLog("RestoreFromPhrase() : %s\n", strPoolError.c_str());
            TopUpKeyPool();
        }
        result.nTxFound = TxGainedSince(markBefore.nWalletTx);
        // This is the index reached, so it also includes indices below the one where the walk
        // began.
        result.nAddresses = i;
        return true;
    } catch (const std::exception& e) {
        strError = e.what();
        // Once the phrase is installed the wallet has changed, even if a later step threw before a
        // key was stored.
        result.fWalletChanged = fInstalled || !(WalletMark::Now() == markBefore);
        return false;
    }
}

// Prints the outcome of RestoreFromPhrase and returns 1 only when that failed; finding no
// transactions is still a success with exit code 0. On failure, fWalletChanged decides whether the
// user is told to run the command again or that nothing was changed.
int RestoreWalletFromPhrase(const std::string& strPhrase, int nMinDepth) {
    std::printf("Checking the phrase and the chain.\n");
    std::fflush(stdout);
    RestoreResult result;
    std::string strError;
    if (!RestoreFromPhrase(strPhrase, nMinDepth, result, strError)) {
        std::fprintf(stderr, "Cannot restore: %s\n", strError.c_str());
        if (result.fWalletChanged)
            std::fprintf(stderr,
                         "The phrase was installed before the restore stopped; run the same -restorephrase "
                         "again to finish it.\n");
        else
            std::fprintf(stderr, "Nothing was changed.\n");
        return 1;
    }
    std::printf("\n");
    if (result.nTxFound == 0) {
        std::printf(
            "No transactions were found for the first %d addresses of that phrase.\n"
            "If you expected coins, check the words and the order.\n",
            result.nAddresses);
    } else {
        std::printf("Restored: %d transaction(s) across %d derived addresses.\n", result.nTxFound,
                    result.nAddresses);
    }
    std::printf("Start the node normally to see the balance.\n");
    std::fflush(stdout);
    return 0;
}

// ---- Addresses, payments and phrases ----

int ShowDerivedAddresses(int nCount) {
    if (!IsSeedInstalled()) {
        std::fprintf(stderr, "This wallet has no recovery phrase installed.\n");
        return 1;
    }
    if (nCount < 1) nCount = SHOW_DERIVED_DEFAULT;
    for (int i = 0; i < nCount; ++i) {
        CKey key;
        std::string strError;
        if (!DeriveKeyAt(static_cast<uint32_t>(i), key, strError)) {
            // Pushes out the rows already printed, so that the error on stderr appears after them.
            std::fflush(stdout);
            std::fprintf(stderr, "derivation failed at %d: %s\n", i, strError.c_str());
            return 1;
        }
        std::printf("%6d  %s\n", i, AddressFromPubKey(key.GetPubKey()).c_str());
    }
    std::fflush(stdout);
    return 0;
}

int PrintNewAddress() {
    std::vector<unsigned char> vchPubKey;
    try {
        vchPubKey = GetKeyFromPool();
    } catch (const std::exception& e) {
        // Only logged, as vchPubKey is still empty then and the check below reports both kinds of
        // failure.
        LogError("PrintNewAddress() : %s", e.what());
    }
    if (vchPubKey.empty()) {
        std::fprintf(stderr, "Could not get a key from the wallet.\n");
        return 1;
    }
    std::printf("%s\n", AddressFromPubKey(vchPubKey).c_str());
    if (!IsSeedInstalled())
        std::printf("(this wallet has no recovery phrase, so only a file backup covers this address)\n");
    std::fflush(stdout);
    return 0;
}

int SendToAddress(const std::string& strArgument) {
    // The last comma separates the two parts, and either may have spaces around it.
    const size_t nComma = strArgument.rfind(',');
    if (nComma == std::string::npos) {
        std::fprintf(stderr, "Usage: -sendto=ADDRESS,AMOUNT   (for example -sendto=B7kQ...,1.5)\n");
        return 1;
    }
    const std::string strAddress = TrimWhiteSpace(strArgument.substr(0, nComma));
    std::string strAmount = TrimWhiteSpace(strArgument.substr(nComma + 1));
    uint160 hashKey;
    if (!KeyHashFromAddress(strAddress, hashKey)) {
        std::fprintf(stderr, "Not a valid address: %s\n", strAddress.c_str());
        return 1;
    }
    int64_t nValue = 0;
    // The money format wants two decimals; one decimal, as in the usage example, means tenths.
    const std::string strAmountTyped = strAmount;
    // "1.5" has its dot second from the end and becomes "1.50", and ".5" becomes ".50". "1.50" and
    // "15" have another character in that place and stay as typed.
    if (strAmount.size() >= 2 && strAmount[strAmount.size() - 2] == '.' &&
        std::isdigit(static_cast<unsigned char>(strAmount.back())))
        strAmount += '0';
    if (strAmount.empty() || !ParseAmount(strAmount, nValue) || nValue <= 0) {
        std::fprintf(stderr, "Not a valid amount: %s\n", strAmountTyped.c_str());
        return 1;
    }
    std::string strReason;
    // Checked before paying, since without the chain the wallet cannot tell which of its coins are
    // still unspent.
    if (!CheckScanPreconditions(strReason)) {
        std::fprintf(
            stderr,
            "The block chain is not loaded, so this wallet cannot tell which coins it still has. Start the "
            "node and let it sync first.\n");
        return 1;
    }
    CWalletTransaction wtx;
    bool fSent = false;
    try {
        // An exception leaves fSent false, so it ends in the same message as an ordinary refusal,
        // with its cause in the log.
        fSent = SendMoney(PayToKeyHashScript(hashKey), nValue, wtx);
    } catch (const std::exception& e) {
        LogError("SendToAddress() : %s", e.what());
    }
    if (!fSent) {
        std::fprintf(
            stderr,
            "The transaction was not created. Usually that means the balance is too low once the fee is "
            "counted.\n");
        return 1;
    }
    std::printf("Sent %s to %s\n", FormatAmount(nValue).c_str(), strAddress.c_str());
    std::printf("  transaction %s\n", wtx.GetHash().ToHex().c_str());
    std::printf("  it needs to be relayed and mined before the other side sees it.\n");
    std::fflush(stdout);
    return 0;
}

// Generates a phrase, installs it and shows it once. A wallet that already has one is refused at
// the start, before anything is generated.
int CreateRecoveryPhrase() {
    if (IsSeedInstalled()) {
        std::printf("This wallet already has a recovery phrase.\n");
        std::printf("Creating another would replace it, and coins on addresses derived from\n");
        std::printf("the current one would no longer come back from the phrase you write down.\n");
        std::printf("Nothing was changed.\n");
        std::fflush(stdout);
        return 1;
    }
    SecureBytes vchPhrase;
    std::string strError;
    // In BIP39, 16 bytes of entropy are 128 bits; with 4 checksum bits that makes 132, or twelve
    // words of 11 bits. The text printed below says twelve, so the two must change together.
    if (!NewMnemonic(16, vchPhrase, strError)) {
        std::fprintf(stderr, "Could not generate a phrase: %s\n", strError.c_str());
        return 1;
    }
    bool fInstalled = false;
    try {
        fInstalled = InstallRecoveryPhrase(PhraseText(vchPhrase), strError);
        // A failure here must not end the command: the seed is already installed, and the words
        // below are the user's only chance to write it down. The handler therefore logs it and
        // treats an exception as fatal only before installation.
        if (fInstalled) TopUpKeyPool();
    } catch (const std::exception& e) {
        if (!fInstalled)
            strError = e.what();
        else
            LogError("CreateRecoveryPhrase() : key pool not refilled: %s", e.what());
    }
    if (!fInstalled) {
        std::fprintf(stderr, "Could not install the seed: %s\n", strError.c_str());
        return 1;
    }
    std::printf("\n");
    std::printf("Write these twelve words down, in order, on paper.\n");
    std::printf("They are the only thing that can rebuild this wallet if the file is lost.\n");
    std::printf("Anyone who reads them can spend your coins. They are not stored anywhere,\n");
    std::printf("and this is the only time they will be shown.\n");
    std::printf("\n");
    // The precision argument bounds the output by the buffer's size, so the phrase needs no
    // terminating zero and no copy in an ordinary string.
    std::printf("    %.*s\n", static_cast<int>(vchPhrase.size()),
                reinterpret_cast<const char*>(vchPhrase.data()));
    std::printf("\n");
    std::printf("Keys already in this wallet are NOT covered by the phrase -- they existed\n");
    std::printf("before it did. Keep your file backups as well.\n");
    std::fflush(stdout);
    return 0;
}
