#include "wallet/keypool.h"

#include <exception>

#include "consensus/address.h"
#include "runtime/sync.h"
#include "runtime/util.h"
#include "wallet/bip32.h"
#include "wallet/bip39.h"
#include "wallet/keystore.h"
#include "wallet/walletdb.h"

namespace {

// Requires keyPoolLock.
bool SeedInstalledLocked() {
    return vchHdMasterKey.size() == 32 && vchHdChainCode.size() == 32;
}

// The seed records go in together: a wallet.dat holding one half without the other, or a seed
// without its counter, would come back from a crash as a wallet that derives nothing or derives
// index 0 (the default key) a second time.
bool WriteSeedRecords(const SecureBytes& vchMaster, const SecureBytes& vchChainCode) {
    try {
        CWalletDB walletdb("r+");
        CDBTxn txn(walletdb);
        if (!txn) return false;
        if (!walletdb.WriteHdMaster(vchMaster) || !walletdb.WriteHdChainCode(vchChainCode) ||
            !walletdb.WriteHdNext(1))
            return false;
        return txn.Commit();
    } catch (const std::exception& e) {
        WriteLog("InstallRecoveryPhrase() : %s\n", e.what());
        return false;
    }
}

// Steps of an installation once the seed is in place: the key at index 0 becomes the default key.
// Requires keyPoolLock.
bool InstallDerivedDefaultKey(std::string& strError) {
    const std::vector<unsigned char> vchOldDefault = vchDefaultPubKey;
    CKey key;
    if (!DeriveKeyAt(0, key, strError)) return false;
    if (!EnsureKey(key)) {
        strError = "could not write the default derived key to wallet.dat";
        return false;
    }
    const std::vector<unsigned char> vchPubKey = key.GetPubKey();
    if (!WriteDefaultKeyRecord(vchPubKey) ||
        !SetAddressLabel(AddressFromPubKey(vchPubKey), DEFAULT_KEY_LABEL)) {
        strError = "could not set the default derived receiving key";
        return false;
    }
    // The old address still receives coins and its key stays in wallet.dat; only its label says
    // that the phrase does not cover it. A failed label write loses nothing but the name.
    if (!vchOldDefault.empty() && vchOldDefault != vchPubKey &&
        !SetAddressLabel(AddressFromPubKey(vchOldDefault), PRE_PHRASE_KEY_LABEL))
        WriteLog("InstallRecoveryPhrase() : could not relabel the previous default address\n");
    keyDefault = key;
    vchDefaultPubKey = vchPubKey;
    return true;
}

}  // namespace

bool IsSeedInstalled() {
    LOCK(keyPoolLock);
    return SeedInstalledLocked();
}

void TopUpKeyPool() {
    LOCK(keyPoolLock);
    while (mapPoolKeys.size() < KEY_POOL_SIZE) {
        const int64_t nPoolIndex = mapPoolKeys.empty() ? 1 : mapPoolKeys.rbegin()->first + 1;
        CKey key;
        if (SeedInstalledLocked()) {
            const uint32_t nIndex = nHdNextIndex;
            std::string strError;
            if (DeriveKeyAt(nIndex, key, strError)) {
                // The counter moves past the key on disk before the key can be handed out: a stale
                // "hdnext" after a restart would derive this key again and pool it a second time.
                if (!WriteHdNextRecord(nIndex + 1)) {
                    WriteLog("TopUpKeyPool() : could not advance the derivation counter past %u\n", nIndex);
                    return;
                }
                nHdNextIndex = nIndex + 1;
            } else {
                WriteLog(
                    "TopUpKeyPool() : derivation at index %u failed (%s), falling back to a random key\n",
                    nIndex, strError.c_str());
                key.MakeNewKey();
            }
        } else {
            key.MakeNewKey();
        }
        if (!EnsureKey(key)) return;
        const std::vector<unsigned char> vchPubKey = key.GetPubKey();
        if (!WritePoolRecord(nPoolIndex, vchPubKey)) return;
        mapPoolKeys[nPoolIndex] = vchPubKey;
    }
}

std::vector<unsigned char> GetKeyFromPool() {
    {
        LOCK(keyPoolLock);
        TopUpKeyPool();
        if (!mapPoolKeys.empty()) {
            const auto it = mapPoolKeys.begin();
            const int64_t nPoolIndex = it->first;
            std::vector<unsigned char> vchPubKey = std::move(it->second);
            mapPoolKeys.erase(it);
            if (!ErasePoolRecord(nPoolIndex))
                WriteLog("GetKeyFromPool() : could not erase pool record %lld\n",
                         static_cast<long long>(nPoolIndex));
            TopUpKeyPool();
            return vchPubKey;
        }
    }
    WriteLog("GetKeyFromPool() : pool empty, generating a key on demand\n");
    return GenerateNewKey();
}

bool DeriveKeyAt(uint32_t nIndex, CKey& keyOut, std::string& strError) {
    SecureBytes vchChild, vchChildChainCode;
    {
        LOCK(keyPoolLock);
        if (!SeedInstalledLocked()) {
            strError = "no seed";
            return false;
        }
        if (!DeriveHardenedChild(vchHdMasterKey, vchHdChainCode, nIndex, vchChild, vchChildChainCode,
                                 strError))
            return false;
    }
    try {
        if (vchChild.size() == 32 && keyOut.SetSecretScalar(vchChild.data())) return true;
    } catch (const std::exception&) {
        // reported below like any other unusable scalar
    }
    strError = "derived scalar is not a usable key";
    return false;
}

bool NewChangeKey(CKey& keyOut, std::string& strError) {
    LOCK(keyPoolLock);
    const uint32_t nIndex = nHdNextIndex;
    try {
        CKey key;
        if (!DeriveKeyAt(nIndex, key, strError)) return false;
        if (!EnsureKey(key)) {
            strError = "could not write the derived key to wallet.dat";
            return false;
        }
        if (!WriteHdNextRecord(nIndex + 1)) {
            strError = "could not advance the derivation counter";
            return false;
        }
        nHdNextIndex = nIndex + 1;
        keyOut = key;
    } catch (const std::exception& e) {
        strError = e.what();
        return false;
    }
    return true;
}

bool ClearKeyPool(std::string& strError) {
    LOCK(keyPoolLock);
    while (!mapPoolKeys.empty()) {
        const int64_t nPoolIndex = mapPoolKeys.begin()->first;
        if (!ErasePoolRecord(nPoolIndex)) {
            strError =
                StrFormat("could not clear old key-pool entry %lld", static_cast<long long>(nPoolIndex));
            return false;
        }
        mapPoolKeys.erase(mapPoolKeys.begin());
    }
    return true;
}

bool InstallRecoveryPhrase(std::string_view strPhrase, std::string& strError, bool fReplaceSeed) {
    // The slow part (2,048 PBKDF2 rounds) runs before the lock.
    SecureBytes vchSeed, vchMaster, vchChainCode;
    if (!MnemonicToSeed(strPhrase, "", vchSeed, strError)) return false;
    if (!MasterKeyFromSeed(vchSeed, vchMaster, vchChainCode, strError)) return false;

    LOCK(keyPoolLock);
    if (SeedInstalledLocked() && !fReplaceSeed) {
        if (vchMaster != vchHdMasterKey || vchChainCode != vchHdChainCode) {
            strError = "this wallet already has a different recovery phrase";
            return false;
        }
        // Same phrase: the counter, the pool and the stored keys stay as they are, so no index is
        // handed out twice. Only a default key that an interrupted installation left unset is made.
        CKey keyZero;
        if (!DeriveKeyAt(0, keyZero, strError)) return false;
        if (keyZero.GetPubKey() == vchDefaultPubKey) return true;
        return InstallDerivedDefaultKey(strError);
    }

    if (!ClearKeyPool(strError)) return false;
    if (!WriteSeedRecords(vchMaster, vchChainCode)) {
        strError = "could not write the seed to wallet.dat";
        return false;
    }
    vchHdMasterKey.swap(vchMaster);
    vchHdChainCode.swap(vchChainCode);
    nHdNextIndex = 1;
    return InstallDerivedDefaultKey(strError);
}
