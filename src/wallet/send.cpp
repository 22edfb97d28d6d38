// Building, signing and sending payments: CreateTransaction with its fee rule and change output,
// AddSupportingTransactions and SendMoney.
#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "runtime/serialize.h"
#include "runtime/util.h"
#include "storage/txdb.h"
#include "wallet/keypool.h"
#include "wallet/sign.h"
#include "wallet/wallet.h"
#include "wallet/walletdb.h"

namespace {

// Where the change of a payment goes. With a recovery phrase: a freshly derived key, taken once per
// payment (a fee rebuild reuses it), so the phrase alone brings the change back. Without one: the key
// of the first wallet output of the selected coins, so no new key is needed that a backup lacks.
// False when neither can be had (a derivation failure is logged).
bool ChangeScript(const std::vector<CWalletTransaction*>& vSelected, std::optional<CScript>& scriptDerived,
                  CScript& scriptChangeRet) {
    if (scriptDerived) {
        scriptChangeRet = *scriptDerived;
        return true;
    }
    if (IsSeedInstalled()) {
        CKey keyChange;
        std::string strError;
        if (!NewChangeKey(keyChange, strError)) {
            WriteLog("CreateTransaction() : could not derive a phrase-backed change key: %s\n",
                     strError.c_str());
            return false;
        }
        scriptDerived = PayToKeyScript(keyChange.GetPubKey());
        scriptChangeRet = *scriptDerived;
        return true;
    }
    for (const CWalletTransaction* pwtx : vSelected) {
        for (const CTxOut& txout : pwtx->vout) {
            std::vector<unsigned char> vchPubKey;
            if (IsWalletScript(txout.scriptPubKey) && FindScriptKey(txout.scriptPubKey, true, vchPubKey)) {
                scriptChangeRet = PayToKeyScript(vchPubKey);
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool CreateTransaction(const CScript& scriptPubKey, int64_t nValue, CWalletTransaction& wtxNew,
                       int64_t& nFeeRequiredRet) {
    nFeeRequiredRet = 0;
    LOCK(csChain);
    LOCK(walletTxLock);
    int64_t nFee = nTransactionFee;
    // A stored fee setting outside the money range would overflow the target below.
    if (nFee < 0 || nFee > MAX_AMOUNT) return false;
    std::optional<CScript> scriptDerivedChange;

    for (;;) {
        wtxNew.vin.clear();
        wtxNew.vout.clear();
        if (nValue < 0 || nValue > MAX_AMOUNT) return false;

        const int64_t nTarget = nValue + nFee;
        std::vector<CWalletTransaction*> vSelected;
        if (!SelectCoins(nTarget, vSelected)) return false;
        int64_t nValueIn = 0;
        for (const CWalletTransaction* pwtx : vSelected) nValueIn += WalletCredit(*pwtx);

        wtxNew.vout.emplace_back(nValue, scriptPubKey);
        if (nValueIn > nTarget) {
            CScript scriptChange;
            if (!ChangeScript(vSelected, scriptDerivedChange, scriptChange)) return false;
            wtxNew.vout.emplace_back(nValueIn - nTarget, scriptChange);
        }

        // Every wallet output of a selected transaction is spent, so one spent flag per transaction
        // describes it completely.
        std::vector<std::pair<const CWalletTransaction*, uint32_t>> vSpends;
        for (const CWalletTransaction* pwtx : vSelected) {
            for (uint32_t n = 0; n < pwtx->vout.size(); ++n) {
                if (!IsWalletScript(pwtx->vout[n].scriptPubKey)) continue;
                wtxNew.vin.emplace_back(COutPoint(pwtx->GetHash(), n));
                vSpends.emplace_back(pwtx, n);
            }
        }
        // A failed signature leaves an input the memory pool refuses; SendMoney then undoes the payment.
        for (size_t nIn = 0; nIn < vSpends.size(); ++nIn)
            SignSignature(*vSpends[nIn].first, wtxNew, static_cast<unsigned int>(nIn), SIGHASH_ALL);

        const int64_t nMinFee =
            PaymentMinimumFee(SerializedLength(static_cast<const CTransaction&>(wtxNew), STREAM_NET));
        if (nFee < nMinFee) {
            // More inputs may be needed for the larger target, so the coins are chosen afresh.
            nFeeRequiredRet = nFee = nMinFee;
            continue;
        }

        AddSupportingTransactions(wtxNew);
        wtxNew.fReceivedAtTxTime = 1;
        return true;
    }
}

void AddSupportingTransactions(CWalletTransaction& wtx) {
    wtx.vSupportingTx.clear();
    LOCK(csChain);
    if (SetMerkleBranch(wtx, nullptr) >= SUPPORTING_TX_DEPTH) return;

    std::vector<uint256> vWorkQueue;
    for (const CTxIn& txin : wtx.vin) vWorkQueue.push_back(txin.prevout.hash);
    std::set<uint256> setDone;
    std::map<uint256, CMerkleTransaction> mapKnownSupporting;

    CTxDB txdb("r");
    LOCK(walletTxLock);
    for (size_t i = 0; i < vWorkQueue.size(); ++i) {
        const uint256 hash = vWorkQueue[i];
        // The null hash is a coinbase's input, not a transaction.
        if (hash.IsNull() || !setDone.insert(hash).second) continue;

        CMerkleTransaction tx;
        if (const auto mi = mapWalletTx.find(hash); mi != mapWalletTx.end()) {
            tx = mi->second;
            for (const CMerkleTransaction& txSupporting : mi->second.vSupportingTx)
                mapKnownSupporting.try_emplace(txSupporting.GetHash(), txSupporting);
        } else if (const auto ms = mapKnownSupporting.find(hash); ms != mapKnownSupporting.end()) {
            tx = ms->second;
        } else {
            bool fRead = false;
            try {
                fRead = txdb.ReadDiskTx(hash, tx);
            } catch (const std::exception&) {
                fRead = false;  // a damaged block file: the same as not having the transaction
            }
            if (!fRead) {
                LogError("AddSupportingTransactions() : unsupported transaction");
                continue;
            }
        }

        const int nDepth = SetMerkleBranch(tx, nullptr);
        wtx.vSupportingTx.push_back(tx);
        if (nDepth < SUPPORTING_TX_DEPTH) {
            for (const CTxIn& txin : tx.vin) vWorkQueue.push_back(txin.prevout.hash);
        }
    }
    std::reverse(wtx.vSupportingTx.begin(), wtx.vSupportingTx.end());
}

bool SendMoney(const CScript& scriptPubKey, int64_t nValue, CWalletTransaction& wtxNew) {
    LOCK(csChain);
    int64_t nFeeRequired = 0;
    if (!CreateTransaction(scriptPubKey, nValue, wtxNew, nFeeRequired)) {
        std::string strError;
        if (WalletBalance() < nValue + nFeeRequired)
            strError =
                StrFormat("Error: This is an oversized transaction that requires a transaction fee of %s ",
                          FormatAmount(nFeeRequired).c_str());
        else
            strError = "Error: Transaction creation failed ";
        return LogError("SendMoney() : %s", strError.c_str());
    }

    // A payment the wallet cannot remember is never sent: its change and its spent coins would be
    // unknown to the next start.
    if (!CommitSpend(wtxNew))
        return LogError("SendMoney() : the payment could not be stored in wallet.dat, so it was not sent");

    const uint256 hash = wtxNew.GetHash();
    LOG_CATEGORY("net", "SendMoney: %s\n", ShortHex(hash, 6).c_str());
    {
        CTxDB txdb("r");
        if (AcceptTransaction(wtxNew, txdb, true)) {
            RelayWalletTx(wtxNew, txdb);
            return true;
        }
    }
    UndoSend(wtxNew);
    return LogError("SendMoney() : wtxNew.AcceptTransaction() failed");
}
