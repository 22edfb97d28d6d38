// The key pool (mapPoolKeys: the next 100 receiving keys, already in wallet.dat so that a backup
// covers them) and the recovery seed that makes pool and change keys reproducible from a phrase:
// key m/i' of the phrase's master key at derivation index i (vchHdMasterKey, vchHdChainCode,
// nHdNextIndex; all defined in walletdb and guarded by keyPoolLock). Called by wallet commands,
// payments (change keys), the solo miner and the pool server threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/key.h"

// Receiving keys the pool keeps ready.
constexpr size_t KEY_POOL_SIZE = 100;

// The label of the default address a phrase installation replaces.
constexpr const char* PRE_PHRASE_KEY_LABEL = "Your Address (created before the recovery phrase)";

// True when both seed halves are 32 bytes. Takes keyPoolLock.
bool IsSeedInstalled();

// Fills the pool to KEY_POOL_SIZE keys at pool indices above the largest one present (1 for an
// empty pool). With a seed each key is the one at the next derivation index, and "hdnext" moves
// past it first; a derivation that fails is logged and replaced by a random key. Without a seed
// keys are random. Stops early, leaving the pool short, when a key, "hdnext" or "pool" record
// cannot be written. Takes keyPoolLock. Throws key_error when the key library fails.
void TopUpKeyPool();

// Hands out the pool's smallest-index key (removed from the pool and from wallet.dat's "pool"
// records) and tops the pool up again. When nothing could be pooled, a random key is made on the
// spot (logged). Takes keyPoolLock, releasing it before that fallback. Throws std::runtime_error
// "GenerateNewKey() : AddKey failed\n" when even that key cannot be stored, key_error when the key
// library fails.
std::vector<unsigned char> GetKeyFromPool();

// The key at derivation index nIndex (below 2^31), into keyOut; nothing is stored. False with "no
// seed", the derivation's error text, or "derived scalar is not a usable key". Takes keyPoolLock.
bool DeriveKeyAt(uint32_t nIndex, CKey& keyOut, std::string& strError);

// A change key for a payment: the key at the next derivation index, stored in the wallet, with
// "hdnext" advanced on disk before the counter moves in memory, so a key that may receive coins is
// never derived for a second purpose. False with "no seed", a derivation error, "could not write
// the derived key to wallet.dat" or "could not advance the derivation counter"; the counter is then
// unchanged. Takes keyPoolLock (callers may hold walletTxLock).
bool NewChangeKey(CKey& keyOut, std::string& strError);

// Empties the pool: each "pool" record is erased and only then its entry dropped, so memory never
// claims keys that the file has lost. The keys stay in the wallet. False with "could not clear old
// key-pool entry %lld" at the first record that cannot be erased (entries before it are gone).
// Takes keyPoolLock.
bool ClearKeyPool(std::string& strError);

// Makes the phrase the wallet's recovery seed: clears the pool (ClearKeyPool), stores the master
// key and chain code with "hdnext" = 1 in one database transaction, and makes the key at index 0
// the default key, labelled "Your Address"; an earlier default address keeps its key and gets
// PRE_PHRASE_KEY_LABEL. The caller tops the pool up afterwards. The phrase is never stored.
//
// A wallet keeps the seed it has: installing the same phrase again changes nothing and returns
// true (it only finishes a default key an interrupted installation left unset), and another phrase
// is refused with "this wallet already has a different recovery phrase" unless fReplaceSeed is set,
// because coins on keys of the current phrase would no longer come back from the words the user
// wrote down. fReplaceSeed exists for the built-in self-checks.
//
// False with the phrase's own error text (CheckMnemonic, MnemonicToSeed, MasterKeyFromSeed), a
// ClearKeyPool error, "could not write the seed to wallet.dat", a derivation error, "could not
// write the default derived key to wallet.dat" or "could not set the default derived receiving
// key". Takes keyPoolLock. Throws key_error when the key library fails.
bool InstallRecoveryPhrase(std::string_view strPhrase, std::string& strError, bool fReplaceSeed = false);
