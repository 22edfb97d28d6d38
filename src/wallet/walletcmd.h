// The one-shot wallet commands the node runs after loading wallet.dat and before exiting: the key
// export and import, derived-address listing, receiving addresses, payments, the recovery-phrase
// audit, phrase creation and the restore from a phrase. No globals of their own; they take the wallet
// locks of walletdb.h and keystore.h in the documented order. Main thread only, before any other
// thread of the node exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes every wallet key to strFile as "<DER-private-key-hex> <address> <label>" lines after a
// comment header. The file is created with permission bits 0600 and never replaces an existing
// file. False with a logged error when no path is given, the file exists, it cannot be created, or
// a write or the close fails; a file this call created is deleted again on failure.
bool DumpWallet(const std::string& strFile);

// Reads the keys of a DumpWallet file back in (only the first field of each line counts; labels
// are not imported). Lines that are not a usable key are logged with their numbers and skipped.
// nAdded / nAlreadyPresent receive the counts. False when the file cannot be read, or when a new key
// cannot be stored (keys stored before it stay). Throws nothing for bad file content.
bool ImportWallet(const std::string& strFile, int& nAdded, int& nAlreadyPresent);

// Coverage of the wallet's coins by the recovery phrase. Amounts in base units.
struct AuditResult {
    bool fPhrasePresent = false;
    bool fDerivationComplete = true;
    uint32_t nKnownDerivedKeys = 0;  // nHdNextIndex
    std::string strWarning;          // the derivation error when incomplete
    int64_t nCoveredSpendable = 0;
    int64_t nWalletOnlySpendable = 0;
    int64_t nCoveredImmature = 0;
    int64_t nWalletOnlyImmature = 0;
    int nCoveredSpendableTx = 0;
    int nWalletOnlySpendableTx = 0;
    int nCoveredImmatureTx = 0;
    int nWalletOnlyImmatureTx = 0;
};

// Sums the unspent final wallet outputs by whether their key is one the phrase derives (indices
// below nHdNextIndex). Takes csChain, walletTxLock and keyPoolLock.
AuditResult RecoveryAudit();

// What a restore did. fWalletChanged tells a failed restore that stopped before touching wallet.dat
// (bad phrase, no chain) from one that failed after the seed or keys were already written.
struct RestoreResult {
    int nTxFound = 0;    // wallet transactions gained
    int nAddresses = 0;  // the derivation index reached
    bool fWalletChanged = false;
};

// Installs the phrase as the wallet's seed, then derives and stores keys in batches of 100,
// rescanning the chain after each batch, until three batches in a row find nothing and at least
// max(nMinDepth, 200) addresses were derived, or 10,000 addresses are reached. A batch that can
// store no key at all ends the restore with what was found so far (logged). Afterwards the key pool
// is refilled from the new derivation index. False with the reason: the scan preconditions, the
// phrase's installation error, or an exception raised on the way (then result.fWalletChanged says
// whether wallet.dat had already been written). Throws nothing. Takes csChain, walletTxLock and
// keyPoolLock.
bool RestoreFromPhrase(std::string_view strPhrase, int nMinDepth, RestoreResult& result,
                       std::string& strError);

// The commands proper: each prints its own lines (standard output, errors on standard error) and
// returns the process exit code.

// /showderived=N: the first N (20 when N < 1) addresses of the installed phrase; 1 without a seed or
// when a derivation fails.
int ShowDerivedAddresses(int nCount);
// /newaddress: the next receiving address from the key pool; 1 when no key can be had.
int PrintNewAddress();
// /sendto=ADDRESS,AMOUNT: validates both parts, then SendMoney; 1 on any refusal.
int SendToAddress(const std::string& strArgument);
// /recoveryaudit: RecoveryAudit's report; 2 when wallet.dat is still needed as a backup.
int PrintRecoveryAudit();
// /newphrase: a twelve-word phrase for a wallet that has none, shown once; 1 when one exists.
int CreateRecoveryPhrase();
// /restorephrase=WORDS with /restoredepth=N: RestoreFromPhrase and its report.
int RestoreWalletFromPhrase(const std::string& strPhrase, int nMinDepth);
