// The spends of one transaction: ConnectInputs checks and records them, DisconnectInputs clears them.
#include "chain/spends.h"

#include <string>
#include <vector>

#include "chain/mempool.h"
#include "consensus/limits.h"
#include "consensus/script.h"
#include "runtime/util.h"
#include "storage/blockstore.h"

namespace {

bool ScriptFailed(const CTransaction& tx) {
    return LOG_ERROR_RATE_LIMITED("ConnectInputs() : %s VerifySignature failed",
                                  ShortHex(tx.GetHash(), 6).c_str());
}

}  // namespace

// Empties vChecks whether the scripts pass or fail, so a repeated call finds nothing to do and
// returns true. The failed transaction's address is taken before the clear, because the index into
// vChecks means nothing afterwards.
bool RunScriptChecks(std::vector<CScriptCheck>& vChecks) {
    if (vChecks.empty()) return true;
    const size_t nFailed = ScriptCheckQueue().RunAll(vChecks);
    const CTransaction* ptxFailed =
        nFailed == CScriptCheckQueue::NONE_FAILED ? nullptr : vChecks[nFailed].ptxTo;
    vChecks.clear();
    return ptxFailed == nullptr || ScriptFailed(*ptxFailed);
}

// The loop over the inputs finds what they spend, checks it and marks the spend; fee,
// signature-operation limit and scripts follow. With fBlock the marks go to txdb, with fMiner to
// mapTestPool, and with neither they are dropped. Nothing is rolled back on failure: if the third
// input fails, the marks of the first two remain in txdb or mapTestPool for the caller to discard.
bool ConnectInputs(const CTransaction& tx, CTxDB& txdb, std::map<uint256, CTxIndex>& mapTestPool,
                   const CDiskTxPos& posThisTx, const CBlockIndex* pindexSpendTip, int64_t& nFees,
                   bool fBlock, bool fMiner, int64_t nMinFee, CPoolInputCheck* pPoolCheck,
                   std::vector<CScriptCheck>* pvChecks) {
    const uint256 hash = tx.GetHash();
    // With deferred script checks, the scripts of the block's earlier transactions have not run yet. Had
    // they run first, as they once did, a failing one would have decided before this transaction's fault:
    // every failure below therefore runs them first and, when one fails, reports that one instead.
    const auto earlierScriptFailed = [pvChecks] {
        // Either way ConnectInputs returns false; what changes is the log line. If transaction 1
        // has a bad script pending and transaction 3 lacks an input, the script failure of
        // transaction 1 is reported.
        return pvChecks != nullptr && !RunScriptChecks(*pvChecks);
    };

    if (!tx.IsCoinbaseTx()) {
        // The locking script of each spent output, kept for the script runs after the cheap checks.
        std::vector<CScript> vSpentScripts;
        vSpentScripts.reserve(tx.vin.size());
        // At most ~100,000 scripts of at most a block's bytes each: the sum fits 64 bits easily.
        uint64_t nSigOps = pPoolCheck != nullptr ? TransactionSigOps(tx) : 0;
        int64_t nValueIn = 0;
        for (uint32_t i = 0; i < tx.vin.size(); ++i) {
            const COutPoint& prevout = tx.vin[i].prevout;

            CTxIndex txindex;
            bool fFound = true;
            // With fMiner, spends by transactions already chosen for the block are recorded in
            // mapTestPool and not in txdb, so that map has to be asked first.
            auto itTest = fMiner ? mapTestPool.find(prevout.hash) : mapTestPool.end();
            if (itTest != mapTestPool.end())
                txindex = itTest->second;
            else
                fFound = txdb.ReadTxIndex(prevout.hash, txindex);
            if (!fFound && (fBlock || fMiner)) {
                if (fMiner) return false;
                return !earlierScriptFailed() &&
                       LogError("ConnectInputs() : %s prev tx %s index entry not found",
                                ShortHex(hash, 6).c_str(), ShortHex(prevout.hash, 6).c_str());
            }

            CTransaction txPrev;
            // Two cases share this branch: no index record, or a record carrying the pool marker,
            // such as the one stored at the end for fMiner. In both the body has to come from the
            // pool, not from disk.
            if (!fFound || txindex.pos.IsMemPool()) {
                LOCK(csMemPool);
                auto it = mapTransactions.find(prevout.hash);
                if (it == mapTransactions.end()) {
                    if (pPoolCheck != nullptr && !fFound) pPoolCheck->fMissingInputs = true;
                    return !earlierScriptFailed() &&
                           LOG_ERROR_RATE_LIMITED("ConnectInputs() : %s mapTransactions prev not found %s",
                                                  ShortHex(hash, 6).c_str(),
                                                  ShortHex(prevout.hash, 6).c_str());
                }
                txPrev = it->second;
                // A fresh record lists its outputs as unspent. One that was found keeps its marks,
                // or a second spend within the assembled block would go unnoticed.
                if (!fFound) txindex.vSpentBy.resize(txPrev.vout.size());
            } else if (!ReadTransactionFromDisk(txPrev, txindex.pos) || txPrev.GetHash() != prevout.hash) {
                // A record naming another transaction's bytes is as unreadable as a failed read.
                return !earlierScriptFailed() &&
                       LogError("ConnectInputs() : %s ReadFromDisk prev tx %s failed",
                                ShortHex(hash, 6).c_str(), ShortHex(prevout.hash, 6).c_str());
            }

            // Both vectors are indexed with prevout.n below, so both sizes bound it: with two
            // outputs, 0 and 1 pass and 2 is refused.
            if (prevout.n >= txPrev.vout.size() || prevout.n >= txindex.vSpentBy.size())
                return !earlierScriptFailed() &&
                       LOG_ERROR_RATE_LIMITED("ConnectInputs() : %s prevout.n out of range %d %d %d",
                                              ShortHex(hash, 6).c_str(), static_cast<int>(prevout.n),
                                              static_cast<int>(txPrev.vout.size()),
                                              static_cast<int>(txindex.vSpentBy.size()));

            // A coinbase output stays locked while its block is the tip of the extended chain or one of the
            // MATURITY_DEPTH - 2 blocks below it.
            const CBlockIndex* pindexTip = pindexSpendTip;
            if (txPrev.IsCoinbaseTx() && pindexTip != nullptr) {
                // If MATURITY_DEPTH were 100 and the tip at height 500, the walk would cover
                // heights 500 down to 402, a distance of 98; a coinbase at 401 could be spent.
                for (const CBlockIndex* p = pindexTip;
                     p != nullptr && pindexTip->nHeight - p->nHeight < MATURITY_DEPTH - 1; p = p->pprev) {
                    if (p->nFile == txindex.pos.nFile && p->nBlockPos == txindex.pos.nBlockPos)
                        return !earlierScriptFailed() &&
                               LOG_ERROR_RATE_LIMITED("ConnectInputs() : tried to spend coinbase at depth %d",
                                                      pindexTip->nHeight - p->nHeight);
                }
            }

            if (!txindex.vSpentBy[prevout.n].IsNull()) {
                if (fMiner) return false;
                return !earlierScriptFailed() &&
                       LOG_ERROR_RATE_LIMITED("ConnectInputs() : %s prev tx already used at %s",
                                              ShortHex(hash, 6).c_str(),
                                              txindex.vSpentBy[prevout.n].ToString().c_str());
            }

            // For a block, the mark is stored before the next input is read: that input may spend
            // another output of the same transaction, and a stale record would overwrite this
            // mark.
            txindex.vSpentBy[prevout.n] = posThisTx;
            if (fBlock) {
                if (!txdb.UpdateTxIndex(prevout.hash, txindex))
                    return !earlierScriptFailed() && LogError("ConnectInputs() : UpdateTxIndex failed");
            } else if (fMiner) {
                mapTestPool[prevout.hash] = txindex;
            }

            const int64_t nValue = txPrev.vout[prevout.n].nValue;
            // Subtracting avoids overflow, and nValue's own range is tested first so the
            // difference cannot be negative. With a limit of 100 and 70 summed so far, 40 is
            // refused, as 70 exceeds 60.
            if (nValue < 0 || nValue > MAX_AMOUNT || nValueIn > MAX_AMOUNT - nValue)
                return !earlierScriptFailed() &&
                       LOG_ERROR_RATE_LIMITED("ConnectInputs() : txin values out of range");
            nValueIn += nValue;

            vSpentScripts.push_back(txPrev.vout[prevout.n].scriptPubKey);
            if (pPoolCheck != nullptr) nSigOps += CountSigOps(vSpentScripts.back());
        }

        const int64_t nTxFee = nValueIn - tx.GetValueOut();
        if (nTxFee < 0)
            return !earlierScriptFailed() &&
                   LOG_ERROR_RATE_LIMITED("ConnectInputs() : %s nTxFee < 0", ShortHex(hash, 6).c_str());
        if (nTxFee < nMinFee) return false;
        if (pPoolCheck != nullptr && nSigOps > pPoolCheck->nMaxSigOps)
            return !earlierScriptFailed() &&
                   LOG_ERROR_RATE_LIMITED("ConnectInputs() : %s %llu signature operations, more than %u",
                                          ShortHex(hash, 6).c_str(), static_cast<unsigned long long>(nSigOps),
                                          pPoolCheck->nMaxSigOps);

        // The checks keep a pointer to tx, so it must stay in place until they run. Once they are
        // queued, the failures below run this transaction's scripts too, matching the other
        // branch, where they run right here.
        if (pvChecks != nullptr) {
            // Connecting a block: the scripts run later, all of the block's together.
            for (uint32_t i = 0; i < tx.vin.size(); ++i)
                pvChecks->push_back(CScriptCheck{std::move(vSpentScripts[i]), &tx, i, 0});
        } else {
            for (uint32_t i = 0; i < tx.vin.size(); ++i) {
                if (!VerifyInputScript(vSpentScripts[i], tx, i, 0)) return ScriptFailed(tx);
            }
        }

        nFees += nTxFee;
        if (nFees < 0 || nFees > MAX_AMOUNT)
            return !earlierScriptFailed() && LogError("ConnectInputs() : nFees out of range");
    }

    // Coinbases join here: they spend nothing, but their outputs need a record before later
    // transactions can spend them.
    if (fBlock) {
        if (!txdb.AddTxIndex(tx, posThisTx))
            return !earlierScriptFailed() && LogError("ConnectInputs() : AddTxPos failed");
    } else if (fMiner) {
        // The pool marker sends a later spender in the same assembled block to mapTransactions for
        // the body.
        mapTestPool[hash] = CTxIndex(CDiskTxPos::MemPool(), tx.vout.size());
    }
    return true;
}

// Reverses what ConnectInputs does with fBlock. Transactions of one block have to be undone last
// to first: if B spends an output of A, undoing A first erases A's record, and ReadTxIndex for B's
// input then fails.
bool DisconnectInputs(const CTransaction& tx, CTxDB& txdb) {
    if (!tx.IsCoinbaseTx()) {
        for (const CTxIn& txin : tx.vin) {
            const COutPoint& prevout = txin.prevout;
            CTxIndex txindex;
            if (!txdb.ReadTxIndex(prevout.hash, txindex))
                return LogError("DisconnectInputs() : ReadTxIndex failed");
            if (prevout.n >= txindex.vSpentBy.size())
                return LogError("DisconnectInputs() : prevout.n out of range");
            txindex.vSpentBy[prevout.n].SetNull();
            if (!txdb.UpdateTxIndex(prevout.hash, txindex))
                return LogError("DisconnectInputs() : UpdateTxIndex failed");
        }
    }
    if (!txdb.EraseTxIndex(tx)) return LogError("DisconnectInputs() : EraseTxPos failed");
    return true;
}
