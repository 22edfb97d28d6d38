// The wallet's keys in memory: mapWalletKeys (public key -> DER private key) and mapKeyHashes
// (Hash160 of a public key -> that public key), both guarded by keyMapsLock, and the operations that
// add keys to them and to wallet.dat. Called from start-up, the key pool, wallet commands, the
// message thread ("checkorder") and the miner and pool threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

#include "consensus/key.h"
#include "runtime/seam.h"
#include "runtime/secure.h"
#include "runtime/sync.h"
#include "runtime/uint256.h"

// Innermost lock of the wallet: csChain -> csMemPool -> walletTxLock -> keyPoolLock -> keyMapsLock.
// Held only while the two maps are read or changed, never across database writes.
extern CRecursiveMutex keyMapsLock;
// Byte-wise order of public keys, the shorter first on a common prefix: the order in which the key
// export lists them.
struct CPubKeyLess {
    bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const {
        const size_t nCommon = std::min(a.size(), b.size());
        for (size_t i = 0; i < nCommon; ++i) {
            if (a[i] != b[i]) return a[i] < b[i];
        }
        return a.size() < b.size();
    }
};

// Every key here has its entry in mapKeyHashes.
extern std::map<std::vector<unsigned char>, CPrivKey, CPubKeyLess> mapWalletKeys;  // guarded by keyMapsLock
extern std::map<uint160, std::vector<unsigned char>> mapKeyHashes;                 // guarded by keyMapsLock

// How a "key" record write ended. AlreadyStored: the record was there before (the write does not
// overwrite), so the key is on disk all the same.
enum class KeyRecordWrite { Written, AlreadyStored, Failed };

// Puts the key into both maps (replacing, and wiping, an earlier private key of the same public
// key), then writes its "key" record to wallet.dat without overwriting one already there. True only
// when the record was written. A record that existed already gives false with the maps updated. A
// write the database refuses gives false and, for a key the maps did not hold before, takes the key
// out of the maps again: a key that exists only in memory would look stored to EnsureKey and could
// be handed out, and it would be gone after a restart. Throws key_error when the key holds no key
// pair.
bool AddKey(const CKey& key);

// True at once when the wallet already holds the key's public key (nothing is written); otherwise
// AddKey. Throws key_error like AddKey.
bool EnsureKey(const CKey& key);

// A fresh random key, added with AddKey; returns its public key. Throws std::runtime_error
// "GenerateNewKey() : AddKey failed\n" when the key could not be stored, key_error when the key
// library fails.
std::vector<unsigned char> GenerateNewKey();

namespace wallethooks {
// Writes the "key" record (public key -> private key bytes) of wallet.dat, without overwrite. A seam
// (runtime/seam.h) for tests, which install a stand-in for the database; production installs nothing.
// Default: WriteKeyRecordToWalletDb (walletdb.h), which logs "ERROR: AddKey() : wallet database not
// available" and gives Failed when wallet.dat cannot be opened. Not installed while keys are being added.
extern CSeam<KeyRecordWrite(const std::vector<unsigned char>& vchPubKey, const CPrivKey& vchPrivKey)>
    WriteKeyRecord;
}  // namespace wallethooks
