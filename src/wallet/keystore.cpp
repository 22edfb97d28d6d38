/*
 * Keeps the wallet's key pairs in two maps and mirrors additions to wallet.dat. AddKey changes the
 * maps under keyMapsLock, releases it for the record write, and takes it again only to undo a
 * failed addition. EnsureKey and GenerateNewKey both store through AddKey.
 */
#include "wallet/keystore.h"

#include <stdexcept>

#include "runtime/hash.h"
#include "runtime/sync.h"
#include "runtime/util.h"
#include "wallet/walletdb.h"

CRecursiveMutex keyMapsLock{LockRank::KeyMaps, "keyMapsLock"};
std::map<std::vector<unsigned char>, CPrivKey, CPubKeyLess> mapWalletKeys;
std::map<uint160, std::vector<unsigned char>> mapKeyHashes;

namespace wallethooks {
CSeam<KeyRecordWrite(const std::vector<unsigned char>&, const CPrivKey&)> WriteKeyRecord(
    WriteKeyRecordToWalletDb);
}  // namespace wallethooks

bool AddKey(const CKey& key) {
    const std::vector<unsigned char> vchPubKey = key.GetPubKey();
    const CPrivKey vchPrivKey = key.GetPrivKey();
    bool fHeldBefore;
    {
        LOCK(keyMapsLock);
        // Must be read before the assignment below, after which the count is 1 in either case.
        fHeldBefore = mapWalletKeys.count(vchPubKey) > 0;
        // Assigning over the old entry overwrites its bytes in place; a reallocation wipes the old
        // block through CPrivKey's allocator.
        mapWalletKeys[vchPubKey] = vchPrivKey;
        mapKeyHashes[Hash160(vchPubKey)] = vchPubKey;
    }
    const KeyRecordWrite result = wallethooks::WriteKeyRecord(vchPubKey, vchPrivKey);
    // A key held before this call may already have its record on disk, so a failed rewrite must
    // not drop it from memory.
    if (result == KeyRecordWrite::Failed && !fHeldBefore) {
        LOCK(keyMapsLock);
        mapWalletKeys.erase(vchPubKey);
        mapKeyHashes.erase(Hash160(vchPubKey));
    }
    return result == KeyRecordWrite::Written;
}

bool EnsureKey(const CKey& key) {
    {
        LOCK(keyMapsLock);
        if (mapWalletKeys.count(key.GetPubKey())) return true;
    }
    return AddKey(key);
}

std::vector<unsigned char> GenerateNewKey() {
    CKey key;
    key.MakeNewKey();
    if (!AddKey(key)) throw std::runtime_error("GenerateNewKey() : AddKey failed\n");
    return key.GetPubKey();
}
