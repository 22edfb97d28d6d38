/*
 * Resolves standard output scripts to wallet keys and produces the scripts that unlock them.
 * BuildScriptSig walks the template solution through mapKeyHashes and mapWalletKeys; SignSignature
 * gives it a real digest, while IsWalletScript gives it a zero one to ask about ownership alone.
 * FindScriptKey walks the same kind of solution but hands back the public key. Both walks hold
 * keyMapsLock throughout, because they use references into the maps.
 */
#include "wallet/sign.h"

#include "consensus/key.h"
#include "runtime/util.h"
#include "wallet/keystore.h"

namespace {

// Appends the signature of hash by the private key, with the hash type as its last byte, to the
// script. Requires keyMapsLock (vchPrivKey is a map entry).
bool PushSignature(const CPrivKey& vchPrivKey, const uint256& hash, int nHashType, CScript& scriptSigRet) {
    CKey key;
    if (!key.SetPrivKey(vchPrivKey)) return false;
    std::vector<unsigned char> vchSig;
    if (!key.Sign(hash, vchSig)) return false;
    vchSig.push_back(static_cast<unsigned char>(nHashType));
    scriptSigRet << vchSig;
    return true;
}

}  // namespace

bool BuildScriptSig(const CScript& scriptPubKey, const uint256& hash, int nHashType, CScript& scriptSigRet) {
    scriptSigRet.clear();

    std::vector<TemplateSolution> vSolution;
    if (!MatchTemplate(scriptPubKey, vSolution)) return false;

    LOCK(keyMapsLock);
    for (const auto& [opcode, vch] : vSolution) {
        if (opcode == OP_PUBKEY) {
            const auto mi = mapWalletKeys.find(vch);
            if (mi == mapWalletKeys.end()) return false;
            // A null digest skips the signing but not the lookup, so reaching the end of the loop
            // still proves that the key is held.
            if (!hash.IsNull() && !PushSignature(mi->second, hash, nHashType, scriptSigRet)) return false;
        } else if (opcode == OP_PUBKEYHASH) {
            const auto mh = mapKeyHashes.find(uint160(vch));
            if (mh == mapKeyHashes.end()) return false;
            const std::vector<unsigned char>& vchPubKey = mh->second;
            const auto mi = mapWalletKeys.find(vchPubKey);
            if (mi == mapWalletKeys.end()) return false;
            if (!hash.IsNull()) {
                if (!PushSignature(mi->second, hash, nHashType, scriptSigRet)) return false;
                // The public key goes last so that it is on top of the stack, where the OP_DUP
                // OP_HASH160 of a pay-to-key-hash script expects it.
                scriptSigRet << vchPubKey;
            }
        }
    }
    return true;
}

bool IsWalletScript(const CScript& scriptPubKey) {
    CScript scriptSig;
    return BuildScriptSig(scriptPubKey, uint256(), 0, scriptSig);
}

bool FindScriptKey(const CScript& scriptPubKey, bool fOnlyMine, std::vector<unsigned char>& vchPubKeyRet) {
    vchPubKeyRet.clear();

    std::vector<TemplateSolution> vSolution;
    if (!MatchTemplate(scriptPubKey, vSolution)) return false;

    LOCK(keyMapsLock);
    for (const auto& [opcode, vch] : vSolution) {
        const std::vector<unsigned char>* pvchCandidate = nullptr;
        if (opcode == OP_PUBKEY) {
            pvchCandidate = &vch;
        } else if (opcode == OP_PUBKEYHASH) {
            const auto mh = mapKeyHashes.find(uint160(vch));
            // An unknown hash only rules out this element, unlike in BuildScriptSig, where it
            // fails the whole script.
            if (mh == mapKeyHashes.end()) continue;
            pvchCandidate = &mh->second;
        } else {
            continue;
        }
        if (!fOnlyMine || mapWalletKeys.count(*pvchCandidate)) {
            // The candidate may point into mapKeyHashes, so it is copied out while keyMapsLock is
            // still held.
            vchPubKeyRet = *pvchCandidate;
            return true;
        }
    }
    return false;
}

bool SignSignature(const CTransaction& txFrom, CTransaction& txTo, unsigned int nIn, int nHashType,
                   const CScript& scriptPrereq) {
    // Callers only sign inputs they built themselves; an index out of range is a programming error,
    // refused here rather than read past the end.
    if (nIn >= txTo.vin.size()) return LogError("SignSignature() : nIn=%u out of range", nIn);
    CTxIn& txin = txTo.vin[nIn];
    if (txin.prevout.n >= txFrom.vout.size())
        return LogError("SignSignature() : prevout.n=%u out of range", txin.prevout.n);
    const CTxOut& txout = txFrom.vout[txin.prevout.n];

    const uint256 hash = SignatureHash(scriptPrereq + txout.scriptPubKey, txTo, nIn, nHashType);

    // The script is built directly in the input, so its old scriptSig is already cleared when this
    // fails.
    if (!BuildScriptSig(txout.scriptPubKey, hash, nHashType, txin.scriptSig)) return false;
    txin.scriptSig = scriptPrereq + txin.scriptSig;

    // Only a complete unlocking script can be checked; with a prerequisite the caller finishes it.
    if (scriptPrereq.empty()) {
        // Under Bitcoin's script rules a signature covers the script after the last
        // OP_CODESEPARATOR. Placing one before scriptPubKey makes the check cover the same bytes
        // as the digest above, which had an empty prerequisite.
        CScript scriptJoined = txin.scriptSig;
        scriptJoined << OP_CODESEPARATOR;
        scriptJoined += txout.scriptPubKey;
        if (!RunScript(scriptJoined, txTo, nIn, 0)) return false;
    }
    return true;
}
