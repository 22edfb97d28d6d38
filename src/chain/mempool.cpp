// The memory pool: admission of loose transactions (AcceptTransaction) and its bookkeeping.
#include "chain/mempool.h"

#include <optional>

#include "chain/chainhooks.h"
#include "chain/chainstate.h"
#include "chain/spends.h"
#include "consensus/script.h"
#include "runtime/util.h"

// Checks loose transactions and keeps two maps in step: the pool's own copies by hash and, for the
// outpoints they spend, pointers back into those copies. AcceptTransaction goes from cheap tests
// to costly ones, looking for duplicates and conflicts before ConnectInputs runs any script, and
// changes the pool after the last test has passed. It holds csMemPool in separate stretches,
// relying on the caller's csChain to keep earlier answers good between them.
CRecursiveMutex csMemPool{LockRank::MemPool, "csMemPool"};
std::map<uint256, CTransaction> mapTransactions;
std::map<COutPoint, CPoolInput> mapSpentOutpoints;

bool InsertIntoPool(const CTransaction& tx) {
    LOCK(csMemPool);
    const uint256 hash = tx.GetHash();
    // Points at the stored copy, not at the caller's tx. Map nodes stay put when others come and
    // go, so the pointer holds until this entry is erased.
    const CTransaction* ptx = &(mapTransactions[hash] = tx);
    for (uint32_t i = 0; i < tx.vin.size(); ++i) mapSpentOutpoints[tx.vin[i].prevout] = CPoolInput{ptx, i};
    ++nPoolUpdates;
    return true;
}

bool RemoveFromPool(const CTransaction& tx) {
    LOCK(csMemPool);
    // Outpoints go first: if tx refers to the pool's own copy, its vin is gone after the erase
    // below.
    for (const CTxIn& txin : tx.vin) mapSpentOutpoints.erase(txin.prevout);
    mapTransactions.erase(tx.GetHash());
    ++nPoolUpdates;
    return true;
}

bool AcceptTransaction(const CTransaction& tx, CTxDB& txdb, bool fCheckInputs, bool* pfMissingInputs) {
    if (pfMissingInputs != nullptr) *pfMissingInputs = false;

    if (tx.IsCoinbaseTx()) return LOG_ERROR_RATE_LIMITED("AcceptTransaction() : coinbase as individual tx");
    if (!CheckTransaction(tx)) return LOG_ERROR_RATE_LIMITED("AcceptTransaction() : CheckTransaction failed");
    const size_t nSize = SerializedLength(tx, STREAM_NET);
    if (nSize > MAX_POOL_TX_SIZE)
        return LOG_ERROR_RATE_LIMITED("AcceptTransaction() : %zu bytes, more than %zu", nSize,
                                      MAX_POOL_TX_SIZE);
    // The transaction's own part of the signature-operation count; ConnectInputs adds the spent outputs'
    // part once it has found them.
    const unsigned int nOwnSigOps = TransactionSigOps(tx);
    if (nOwnSigOps > MAX_POOL_TX_SIGOPS)
        return LOG_ERROR_RATE_LIMITED("AcceptTransaction() : %u signature operations, more than %u",
                                      nOwnSigOps, MAX_POOL_TX_SIGOPS);

    const uint256 hash = tx.GetHash();
    {
        LOCK(csMemPool);
        if (mapTransactions.count(hash) != 0) return false;
    }
    if (fCheckInputs && txdb.ContainsTx(hash)) return false;

    // A conflict in the pool is allowed only at the first input, and only for a newer version of the
    // pool transaction that spends every one of the same outpoints.
    std::optional<CTransaction> txOld;
    {
        LOCK(csMemPool);
        // For a transaction spending A and B, a pool transaction holding both may be replaced; if
        // A is free and B is taken, i is 1 and the answer is no.
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            auto it = mapSpentOutpoints.find(tx.vin[i].prevout);
            if (it == mapSpentOutpoints.end()) continue;
            if (i != 0) return false;
            const CTransaction* ptxOld = it->second.ptx;
            if (!tx.IsNewerVersionOf(*ptxOld)) return false;
            for (const CTxIn& txin : tx.vin) {
                auto itOther = mapSpentOutpoints.find(txin.prevout);
                if (itOther == mapSpentOutpoints.end() || itOther->second.ptx != ptxOld) return false;
            }
            txOld = *ptxOld;
            break;
        }
    }

    if (fCheckInputs) {
        std::map<uint256, CTxIndex> mapUnused;
        int64_t nFees = 0;
        CPoolInputCheck check;
        check.nMaxSigOps = MAX_POOL_TX_SIGOPS;
        // With both flags false this stores nothing, and mapUnused stays empty. The index knows no
        // pool spends, so the conflict with txOld, settled above, does not show up here.
        if (!ConnectInputs(tx, txdb, mapUnused, CDiskTxPos::MemPool(), pindexBest, nFees, false, false, 0,
                           &check)) {
            if (pfMissingInputs != nullptr) *pfMissingInputs = check.fMissingInputs;
            return LOG_ERROR_RATE_LIMITED("AcceptTransaction() : ConnectInputs failed %s",
                                          ShortHex(hash, 6).c_str());
        }
    }

    uint256 hashOld;
    {
        // Erase and insert share one lock, so other threads see the old version or the new, not a
        // gap. InsertIntoPool locks again, which the recursive mutex permits.
        LOCK(csMemPool);
        if (txOld) {
            hashOld = txOld->GetHash();
            LOG_CATEGORY("net", "mapTransaction.erase(%s) replacing with new version\n",
                         hashOld.ToHex().c_str());
            // Its outpoints are exactly the new version's, which InsertIntoPool points at the new copy.
            for (const CTxIn& txin : txOld->vin) mapSpentOutpoints.erase(txin.prevout);
            mapTransactions.erase(hashOld);
        }
        InsertIntoPool(tx);
    }
    if (txOld) chainhooks::EraseWalletTx(hashOld);

    LOG_CATEGORY("net", "AcceptTransaction(): accepted %s\n", ShortHex(hash, 6).c_str());
    return true;
}
