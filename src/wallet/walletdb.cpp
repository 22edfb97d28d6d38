/*
 * Holds the wallet's in-memory state and moves it between memory and wallet.dat. At start-up
 * OpenWallet has LoadWallet walk the database with a cursor, LoadRecord sorts each record into the
 * maps and settings, and the default key is then adopted or created. Later changes go through
 * single-record writers, which open a short-lived handle in WithWalletDb and report failure as
 * false. Those writers leave the matching variables to their callers, except SetAddressLabel,
 * which also updates its map. Code that holds several locks takes walletTxLock, keyPoolLock,
 * keyMapsLock and addressLabelsLock in that order.
 */
#include "wallet/walletdb.h"

#include "chain/chainhooks.h"

#include <exception>
#include <utility>

#include "consensus/address.h"
#include "runtime/hash.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "wallet/keystore.h"
#include "wallet/wallet.h"

CRecursiveMutex walletTxLock{LockRank::WalletTx, "walletTxLock"};
std::map<uint256, CWalletTransaction> mapWalletTx;

// Guards the variables from here down to keyDefault: the pool, the seed, the derivation index and
// the default key.
CRecursiveMutex keyPoolLock{LockRank::KeyPool, "keyPoolLock"};
// Pool index to public key. The private key is not part of a pool record; it comes from the "key"
// record of the same public key.
std::map<int64_t, std::vector<unsigned char>> mapPoolKeys;
SecureBytes vchHdMasterKey;
SecureBytes vchHdChainCode;
// Keys at lower indices count as derived from the phrase: with 120 here, indices 0 to 119 are
// covered.
uint32_t nHdNextIndex = 0;
std::vector<unsigned char> vchDefaultPubKey;
CKey keyDefault;

CRecursiveMutex addressLabelsLock{LockRank::AddressLabels, "addressLabelsLock"};
std::map<std::string, std::string> mapAddressLabels;

int64_t nTransactionFee = 0;
CPeerAddress addrIncoming;

// The hooks are emptied before the state is cleared. Each lock is released before the next is
// taken, so no lock order applies here. The mining settings that LoadRecord may have changed keep
// their values.
void ResetWalletState() {
    chainhooks::AddToWalletIfRelevant.Install({});
    chainhooks::RelayWalletTransactions.Install({});
    chainhooks::EraseWalletTx.Install({});
    wallethooks::RelayTransaction.Install({});
    wallethooks::WriteKeyRecord.Install({});
    ResetWalletRelayTime();
    {
        LOCK(walletTxLock);
        mapWalletTx.clear();
    }
    {
        LOCK(keyPoolLock);
        mapPoolKeys.clear();
        // Swapping hands the old buffer to a temporary that is destroyed at the end of the
        // statement; a plain clear() could leave the buffer, and the seed bytes in it, allocated.
        SecureBytes().swap(vchHdMasterKey);
        SecureBytes().swap(vchHdChainCode);
        nHdNextIndex = 0;
        vchDefaultPubKey.clear();
        keyDefault = CKey();
    }
    {
        LOCK(keyMapsLock);
        mapWalletKeys.clear();
        mapKeyHashes.clear();
    }
    {
        LOCK(addressLabelsLock);
        mapAddressLabels.clear();
    }
    nTransactionFee = 0;
    addrIncoming = CPeerAddress();
}

namespace {

// What the scan saw of the mining settings; the rules run after the scan.
struct CStoredMiningSettings {
    // Needed because nMineMode alone cannot tell a stored 0 from a missing record.
    bool fModeSeen = false;
    int32_t nStoredGenerate = 0;
};

// Applies one record to the wallet state. Requires walletTxLock, keyPoolLock and keyMapsLock.
// Throws stream_failure when the record does not parse.
void LoadRecord(const std::string& strType, CDataStream& ssKey, CDataStream& ssValue,
                std::vector<unsigned char>& vchDefaultKeyRet, CStoredMiningSettings& mining) {
    // LoadWallet has already read the type out of ssKey, so each branch finds the stream
    // positioned at the rest of the key.
    if (strType == "tx") {
        uint256 hash;
        ssKey >> hash;
        CWalletTransaction wtx;
        ssValue >> wtx;
        // A record whose content does not hash to its key is kept: dropping it could lose the only
        // copy of a payment; the line lets someone look into it.
        if (wtx.GetHash() != hash) WriteLog("Error in wallet.dat, hash mismatch\n");
        // Filed under the record's key, not the computed hash, so the map entry and the database
        // record stay under the same hash even when the two differ.
        mapWalletTx[hash] = std::move(wtx);
    } else if (strType == "key") {
        std::vector<unsigned char> vchPubKey;
        ssKey >> vchPubKey;
        CPrivKey vchPrivKey;
        ssValue >> vchPrivKey;
        // Leads from the key hash back to the public key, which in turn finds the private key in
        // mapWalletKeys.
        mapKeyHashes[Hash160(vchPubKey)] = vchPubKey;
        mapWalletKeys[vchPubKey] = vchPrivKey;
    } else if (strType == "defaultkey") {
        // Only handed back to the caller: the matching "key" record may not have been visited yet,
        // so OpenWallet decides on it after the whole scan.
        ssValue >> vchDefaultKeyRet;
    } else if (strType == "name") {
        std::string strAddress, strLabel;
        ssKey >> strAddress;
        ssValue >> strLabel;
        LOCK(addressLabelsLock);
        mapAddressLabels[strAddress] = strLabel;
    } else if (strType == "hdmaster") {
        ssValue >> vchHdMasterKey;
    } else if (strType == "hdchaincode") {
        ssValue >> vchHdChainCode;
    } else if (strType == "hdnext") {
        ssValue >> nHdNextIndex;
    } else if (strType == "pool") {
        int64_t nIndex = 0;
        ssKey >> nIndex;
        ssValue >> mapPoolKeys[nIndex];
    } else if (strType == "setting") {
        std::string strName;
        ssKey >> strName;
        if (strName == "nTransactionFee") {
            ssValue >> nTransactionFee;
        } else if (strName == "addrIncoming") {
            ssValue >> addrIncoming;
        } else if (!fMiningSetOnCommandLine) {
            // Mining options given on the command line stand; the stored ones are not even read.
            if (strName == "nMineMode") {
                ssValue >> nMineMode;
                mining.fModeSeen = true;
            } else if (strName == "fGenerateQuorins") {
                ssValue >> mining.nStoredGenerate;
                // Provisional, since LoadWallet sets the flag again after the scan. A stored 0
                // beside an nMineMode of 2 still ends as 1.
                fGenerateQuorins = mining.nStoredGenerate;
            } else if (strName == "strParticipantPool") {
                ssValue >> strParticipantPool;
            }
        }
    }
    // Any other type ("version" included) carries nothing the wallet keeps in memory.
}

// The log format adds its own line end, so a message "x\n\n" is cut to "x" first.
std::string WithoutTrailingNewline(std::string str) {
    while (!str.empty() && str.back() == '\n') str.pop_back();
    return str;
}

// Runs fn with a fresh "r+" handle on wallet.dat; a handle that cannot be opened is a failed write:
// the reason is logged, then "ERROR: <caller> : wallet database not available".
template <typename Fn>
bool WithWalletDb(const char* pszCaller, Fn&& fn) {
    // The try covers fn as well as the opening, so an exception thrown during the write is logged
    // and turned into false too. A plain false from fn is passed on without a log line here.
    try {
        CWalletDB walletdb("r+");
        return fn(walletdb);
    } catch (const std::exception& e) {
        WriteLog("%s : %s\n", pszCaller, WithoutTrailingNewline(e.what()).c_str());
        return LogError("%s : wallet database not available", pszCaller);
    }
}

}  // namespace

// The three locks are held for the whole scan, so no other thread holding one of them sees a
// half-loaded wallet. On false, records applied before the failure stay in memory.
bool CWalletDB::LoadWallet(std::vector<unsigned char>& vchDefaultKeyRet) {
    vchDefaultKeyRet.clear();
    CStoredMiningSettings mining;
    {
        LOCK(walletTxLock);
        LOCK(keyPoolLock);
        LOCK(keyMapsLock);

        std::unique_ptr<CDBCursor> cursor = GetCursor();
        if (!cursor) return false;

        // Declared outside the try so the handlers can name the record being read. It is cleared
        // for each record, otherwise a key whose type does not parse would be reported under the
        // previous record's type.
        std::string strType;
        try {
            for (;;) {
                CDataStream ssKey(DB_STREAM_TYPE, STREAM_VERSION);
                CDataStream ssValue(DB_STREAM_TYPE, STREAM_VERSION);
                const int ret = ReadAtCursor(*cursor, ssKey, ssValue, DB_NEXT);
                // The normal end of the scan; an empty database gets here on the first read and
                // loads successfully.
                if (ret == DB_NOTFOUND) break;
                if (ret != 0) return false;
                strType.clear();
                ssKey >> strType;
                LoadRecord(strType, ssKey, ssValue, vchDefaultKeyRet, mining);
            }
        } catch (const std::exception& e) {
            WriteLog("LoadWallet: wallet.dat could not be read. Failed while handling a '%s' record: %s\n",
                     strType.c_str(), e.what());
            WriteLog(
                "LoadWallet: the file was left untouched. A wallet.dat written by a different platform's "
                "Berkeley DB is the usual cause.\n");
            return false;
        } catch (...) {
            WriteLog(
                "LoadWallet: wallet.dat could not be read. Unknown failure while handling a '%s' record.\n",
                strType.c_str());
            return false;
        }
    }

    // Settled only after the scan because the two mining records may come in either order. A
    // stored nMineMode of 2 gives 1 and a stored 0 gives 0; without a mode record the flag is 0
    // whatever was stored.
    if (!fMiningSetOnCommandLine) {
        if (mining.fModeSeen) {
            fGenerateQuorins = nMineMode != 0 ? 1 : 0;
        } else {
            if (mining.nStoredGenerate != 0)
                WriteLog(
                    "LoadWallet: ignoring a stored fGenerateQuorins with no mining mode beside it -- it "
                    "predates this setting and cannot be read on its own\n");
            fGenerateQuorins = 0;
        }
    }

    WriteLog("nTransactionFee = %lld\n", static_cast<long long>(nTransactionFee));
    WriteLog("addrIncoming = %s\n", addrIncoming.ToString().c_str());
    WriteLog("nMineMode = %d, strParticipantPool = %s, fGenerateQuorins = %d (%s)\n", nMineMode,
             strParticipantPool.c_str(), fGenerateQuorins.load(),
             fMiningSetOnCommandLine ? "from the command line, wallet.dat ignored"
                                     : "remembered from wallet.dat, or the default");
    WriteLog(
        "strPoolName = %s, dPoolFeePercent = %.2f, strPoolDashboardUrl = %s (from CLI/default, not "
        "wallet.dat)\n",
        strPoolName.c_str(), dPoolFeePercent, strPoolDashboardUrl.c_str());
    return true;
}

//
// Single-record writes
//

KeyRecordWrite WriteKeyRecordToWalletDb(const std::vector<unsigned char>& vchPubKey,
                                        const CPrivKey& vchPrivKey) {
    // Starts as Failed so that a handle that cannot be opened, or an exception inside the lambda,
    // leaves that answer. The bool from WithWalletDb is dropped because this value says more.
    KeyRecordWrite result = KeyRecordWrite::Failed;
    WithWalletDb("AddKey()", [&](CWalletDB& walletdb) {
        if (walletdb.WriteKey(vchPubKey, vchPrivKey)) {
            result = KeyRecordWrite::Written;
        } else {
            CPrivKey vchStored;
            // Reading the record back tells a key that is already there from a real failure.
            // AlreadyStored means that a non-empty record exists, not that its bytes were compared
            // with vchPrivKey.
            if (walletdb.Read(std::make_pair(std::string("key"), vchPubKey), vchStored) && !vchStored.empty())
                result = KeyRecordWrite::AlreadyStored;
        }
        return result != KeyRecordWrite::Failed;
    });
    return result;
}

bool WriteDefaultKeyRecord(const std::vector<unsigned char>& vchPubKey) {
    return WithWalletDb("WriteDefaultKeyRecord()",
                        [&](CWalletDB& walletdb) { return walletdb.WriteDefaultKey(vchPubKey); });
}

bool SetAddressLabel(const std::string& strAddress, const std::string& strLabel) {
    // The database goes first: if the write fails, the map keeps its old label and memory does not
    // show one that would be gone after a restart.
    if (!WithWalletDb("SetAddressLabel()",
                      [&](CWalletDB& walletdb) { return walletdb.WriteName(strAddress, strLabel); }))
        return false;
    LOCK(addressLabelsLock);
    mapAddressLabels[strAddress] = strLabel;
    return true;
}

// Touches the database only; mapWalletTx is the caller's to update, as it is for
// EraseWalletTxRecord.
bool WriteWalletTxRecord(const uint256& hash, const CWalletTransaction& wtx) {
    return WithWalletDb("WriteWalletTxRecord()",
                        [&](CWalletDB& walletdb) { return walletdb.WriteTx(hash, wtx); });
}

bool EraseWalletTxRecord(const uint256& hash) {
    return WithWalletDb("EraseWalletTxRecord()", [&](CWalletDB& walletdb) { return walletdb.EraseTx(hash); });
}

bool WritePoolRecord(int64_t nIndex, const std::vector<unsigned char>& vchPubKey) {
    return WithWalletDb("WritePoolRecord()",
                        [&](CWalletDB& walletdb) { return walletdb.WritePool(nIndex, vchPubKey); });
}

bool ErasePoolRecord(int64_t nIndex) {
    return WithWalletDb("ErasePoolRecord()", [&](CWalletDB& walletdb) { return walletdb.ErasePool(nIndex); });
}

// LoadRecord restores nHdNextIndex from this record, so an index advanced only in memory falls
// back to the stored one at the next start.
bool WriteHdNextRecord(uint32_t nIndex) {
    return WithWalletDb("WriteHdNextRecord()",
                        [&](CWalletDB& walletdb) { return walletdb.WriteHdNext(nIndex); });
}

// The seed is two records, this one and the chain code, written through separate handles. One can
// succeed without the other, so a caller has to check both results.
bool WriteHdMasterRecord(const SecureBytes& vch) {
    return WithWalletDb("WriteHdMasterRecord()",
                        [&](CWalletDB& walletdb) { return walletdb.WriteHdMaster(vch); });
}

bool WriteHdChainCodeRecord(const SecureBytes& vch) {
    return WithWalletDb("WriteHdChainCodeRecord()",
                        [&](CWalletDB& walletdb) { return walletdb.WriteHdChainCode(vch); });
}

bool WriteAddrIncomingSetting(const CPeerAddress& addr) {
    // The name must match the one LoadRecord compares against, or the setting is not restored.
    return WithWalletDb("WriteAddrIncomingSetting()",
                        [&](CWalletDB& walletdb) { return walletdb.WriteSetting("addrIncoming", addr); });
}

//
// Start-up
//

bool OpenWallet() {
    std::vector<unsigned char> vchLoadedDefault;
    {
        // The inner block closes this handle before the writers below open their own.
        CWalletDB walletdb("cr");
        if (!walletdb.LoadWallet(vchLoadedDefault)) return false;
    }

    // The stored default key, when the wallet holds its private key and that key parses.
    CPrivKey vchPrivKey;
    bool fHavePrivKey = false;
    if (!vchLoadedDefault.empty()) {
        // The private key is copied out so that this lock is released before keyPoolLock is taken
        // below; LoadWallet nests the two the other way round.
        LOCK(keyMapsLock);
        const auto it = mapWalletKeys.find(vchLoadedDefault);
        if (it != mapWalletKeys.end()) {
            vchPrivKey = it->second;
            fHavePrivKey = true;
        }
    }
    CKey key;
    // The last test rejects a private key that parses but yields another public key; adopting it
    // would make keyDefault and vchDefaultPubKey disagree.
    if (fHavePrivKey && key.SetPrivKey(vchPrivKey) && key.GetPubKey() == vchLoadedDefault) {
        LOCK(keyPoolLock);
        keyDefault = key;
        vchDefaultPubKey = vchLoadedDefault;
        return true;
    }

    // A new wallet, or a default key whose private key is missing: a fresh default key.
    key.MakeNewKey();
    const std::vector<unsigned char> vchPubKey = key.GetPubKey();
    // The key is added before any record names it as the default. If a later step fails, the
    // default-key record is not written and the next start takes this path again.
    if (!AddKey(key)) return false;
    if (!SetAddressLabel(AddressFromPubKey(vchPubKey), DEFAULT_KEY_LABEL)) return false;
    // Without this record the next start would make yet another default key and address.
    if (!WriteDefaultKeyRecord(vchPubKey)) return false;
    // Memory changes only after all three writes succeeded.
    LOCK(keyPoolLock);
    keyDefault = key;
    vchDefaultPubKey = vchPubKey;
    return true;
}

bool BackupWallet(const std::string& strDest) {
    if (strDest.empty()) return LogError("BackupWallet() : no destination given");
    if (!BackupDatabaseFile("wallet.dat", strDest, "BackupWallet()")) return false;
    // Only a record of when the last backup was made; a failure here does not undo the backup.
    WithWalletDb("BackupWallet()", [](CWalletDB& walletdb) {
        // Written after the copy, so the backup itself does not carry its own time. LoadRecord
        // passes over this setting name.
        return walletdb.WriteSetting("nLastWalletBackup", NowSeconds());
    });
    WriteLog("BackupWallet() : wrote %s\n", strDest.c_str());
    return true;
}
