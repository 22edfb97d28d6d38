// wallet.dat: every record kind with its key and value layout, the wallet state loaded from it at
// start-up (LoadWallet), the first-run creation of the default key (OpenWallet) and BackupWallet.
// Globals: mapWalletTx (walletTxLock); mapPoolKeys, the recovery seed, nHdNextIndex, the default
// key (keyPoolLock); mapAddressLabels (addressLabelsLock, a leaf lock); the settings nTransactionFee
// and addrIncoming; ResetWalletState for all of the wallet's globals. Called from start-up, the key pool,
// wallet transactions and commands, the network's external-address probe, and the miner and pool threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "consensus/key.h"
#include "runtime/peeraddress.h"
#include "runtime/secure.h"
#include "runtime/sync.h"
#include "runtime/uint256.h"
#include "storage/db.h"
#include "wallet/keystore.h"
#include "wallet/wallettx.h"

// Wallet locks nest csChain -> csMemPool -> walletTxLock -> keyPoolLock -> keyMapsLock (keystore.h).
extern CRecursiveMutex walletTxLock;
extern std::map<uint256, CWalletTransaction> mapWalletTx;  // guarded by walletTxLock

extern CRecursiveMutex keyPoolLock;
// Receiving keys not yet handed out, by pool index; the smallest goes first.
extern std::map<int64_t, std::vector<unsigned char>> mapPoolKeys;  // guarded by keyPoolLock
// The recovery seed: installed exactly when both are 32 bytes.
extern SecureBytes vchHdMasterKey;                   // guarded by keyPoolLock
extern SecureBytes vchHdChainCode;                   // guarded by keyPoolLock
extern uint32_t nHdNextIndex;                        // guarded by keyPoolLock
extern std::vector<unsigned char> vchDefaultPubKey;  // guarded by keyPoolLock
extern CKey keyDefault;                              // guarded by keyPoolLock

// Taken alone (or innermost, inside any wallet lock) and only while the map is read or changed.
extern CRecursiveMutex addressLabelsLock;
extern std::map<std::string, std::string> mapAddressLabels;  // address -> label; guarded by addressLabelsLock

// Settings read from wallet.dat by LoadWallet during start-up, before other threads exist.
extern int64_t nTransactionFee;  // per started 1,000 bytes of a payment the wallet makes
// The node's remembered external address; the network code that updates it after start-up
// serialises its own accesses.
extern CPeerAddress addrIncoming;

// Puts every wallet global back as a process has it before wallet.dat is loaded and the network starts:
// the tables and settings above, the key maps (keystore.h), the recovery seed (wiped), the key record
// writer and the transaction relayer uninstalled, the rebroadcast time forgotten, and the wallet no
// longer registered with the chain. For tests that run many wallets in one process. A new wallet global
// must be reset here too, or it leaks from one test into the next. Takes csChain, walletTxLock,
// keyPoolLock, keyMapsLock and addressLabelsLock, one at a time.
void ResetWalletState();

// The label every first-run default key gets.
constexpr const char* DEFAULT_KEY_LABEL = "Your Address";

// A handle on wallet.dat with one method per record kind. Throws like CDB's constructor.
class CWalletDB : public CDB {
public:
    explicit CWalletDB(const char* pszMode = "r+") : CDB("wallet.dat", pszMode) {}

    // "key": public key -> DER private key, never overwriting (an existing key gives false).
    bool WriteKey(const std::vector<unsigned char>& vchPubKey, const CPrivKey& vchPrivKey) {
        return Write(std::make_pair(std::string("key"), vchPubKey), vchPrivKey, false);
    }
    bool WriteDefaultKey(const std::vector<unsigned char>& vchPubKey) {
        return Write(std::string("defaultkey"), vchPubKey);
    }
    bool ReadDefaultKey(std::vector<unsigned char>& vchPubKey) {
        return Read(std::string("defaultkey"), vchPubKey);
    }
    // "name": the record only; SetAddressLabel also updates mapAddressLabels.
    bool WriteName(const std::string& strAddress, const std::string& strLabel) {
        return Write(std::make_pair(std::string("name"), strAddress), strLabel);
    }
    bool WriteTx(const uint256& hash, const CWalletTransaction& wtx) {
        return Write(std::make_pair(std::string("tx"), hash), wtx);
    }
    bool EraseTx(const uint256& hash) { return Erase(std::make_pair(std::string("tx"), hash)); }
    bool WritePool(int64_t nIndex, const std::vector<unsigned char>& vchPubKey) {
        return Write(std::make_pair(std::string("pool"), nIndex), vchPubKey);
    }
    bool ErasePool(int64_t nIndex) { return Erase(std::make_pair(std::string("pool"), nIndex)); }
    bool WriteHdMaster(const SecureBytes& vch) { return Write(std::string("hdmaster"), vch); }
    bool WriteHdChainCode(const SecureBytes& vch) { return Write(std::string("hdchaincode"), vch); }
    bool WriteHdNext(uint32_t nIndex) { return Write(std::string("hdnext"), nIndex); }

    // "setting": name -> value in the type the setting has (see LoadWallet).
    template <typename T>
    bool WriteSetting(const std::string& strName, const T& value) {
        return Write(std::make_pair(std::string("setting"), strName), value);
    }
    template <typename T>
    bool ReadSetting(const std::string& strName, T& value) {
        return Read(std::make_pair(std::string("setting"), strName), value);
    }

    // Reads every record into the wallet state and applies the mining-setting rules; vchDefaultKeyRet
    // receives the stored default public key (empty when there is none). False, with the file left
    // as it is, when the cursor fails or a record does not parse (logged). Takes walletTxLock,
    // keyPoolLock and keyMapsLock in that order for the scan.
    bool LoadWallet(std::vector<unsigned char>& vchDefaultKeyRet);
};

// Each of these opens its own "r+" handle on wallet.dat and closes it again. False when the write
// fails or wallet.dat cannot be opened (logged).
bool WriteDefaultKeyRecord(const std::vector<unsigned char>& vchPubKey);
// Writes the "name" record with overwrite and, when that succeeds, mapAddressLabels[strAddress].
bool SetAddressLabel(const std::string& strAddress, const std::string& strLabel);
bool WriteWalletTxRecord(const uint256& hash, const CWalletTransaction& wtx);
bool EraseWalletTxRecord(const uint256& hash);
bool WritePoolRecord(int64_t nIndex, const std::vector<unsigned char>& vchPubKey);
bool ErasePoolRecord(int64_t nIndex);
bool WriteHdNextRecord(uint32_t nIndex);
bool WriteHdMasterRecord(const SecureBytes& vch);
bool WriteHdChainCodeRecord(const SecureBytes& vch);
bool WriteAddrIncomingSetting(const CPeerAddress& addr);

// The default of keystore's wallethooks::WriteKeyRecord: the "key" record, without overwrite; a refused
// write is AlreadyStored when the record is found on disk, Failed otherwise.
KeyRecordWrite WriteKeyRecordToWalletDb(const std::vector<unsigned char>& vchPubKey,
                                        const CPrivKey& vchPrivKey);

// Start-up: opens wallet.dat (creating it when missing), runs LoadWallet, closes it, then provides
// keyDefault: the stored default key when its private key is in the wallet, otherwise a fresh key
// that is added, labelled "Your Address" and stored as "defaultkey". False when loading or any of
// those writes fails; throws std::runtime_error when the database cannot be opened, key_error when
// the key library fails.
bool OpenWallet();

// Writes a copy of wallet.dat to strDest that opens without this node's database/ directory, then
// records the time as the setting nLastWalletBackup. The copy is written beside strDest and moved
// into place only when complete, so a failure leaves strDest as it was and nothing else behind.
// False with a logged error on any failure.
bool BackupWallet(const std::string& strDest);
