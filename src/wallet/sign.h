// The wallet side of the script engine: signing a transaction input with a wallet key, building the
// unlocking script of a standard output, and deciding which outputs the wallet owns. Reads
// mapWalletKeys and mapKeyHashes under keyMapsLock (taken here; callers may already hold it or any
// lock before it in the documented order). Called by wallet transactions, commands and the miners.
#pragma once

#include <vector>

#include "consensus/script.h"
#include "consensus/transaction.h"
#include "runtime/uint256.h"

// Signs input nIn of txTo, which spends an output of txFrom: the digest is SignatureHash of
// scriptPrereq + that output's scriptPubKey, and the input's scriptSig becomes scriptPrereq followed
// by the unlocking script BuildScriptSig makes. Without a prerequisite script the result must also
// pass RunScript. False when nIn or the spent output index is out of range (logged), the wallet does
// not hold the key, signing fails, or the check fails; the scriptSig may then have been changed.
bool SignSignature(const CTransaction& txFrom, CTransaction& txTo, unsigned int nIn,
                   int nHashType = SIGHASH_ALL, const CScript& scriptPrereq = CScript());

// The unlocking script of a standard scriptPubKey: for pay-to-key the signature (DER + one hash type
// byte); for pay-to-key-hash the signature and then the public key. With a zero digest nothing is
// signed and scriptSigRet stays empty; the result then only says whether the wallet holds the key.
// False when the script matches no template, the key is not in the wallet, or signing fails.
bool BuildScriptSig(const CScript& scriptPubKey, const uint256& hash, int nHashType, CScript& scriptSigRet);

// True when the script is a standard template whose key the wallet holds. Signs nothing.
bool IsWalletScript(const CScript& scriptPubKey);

// The public key a standard script pays to: the pushed key of pay-to-key, or the wallet's key with
// the pushed hash for pay-to-key-hash (a hash the wallet does not know yields nothing). With
// fOnlyMine only keys whose private key the wallet holds qualify. False, vchPubKeyRet empty, when
// none does.
bool FindScriptKey(const CScript& scriptPubKey, bool fOnlyMine, std::vector<unsigned char>& vchPubKeyRet);
