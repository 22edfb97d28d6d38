// The memory pool: loose transactions waiting for a block (mapTransactions) and the outpoints they
// spend (mapSpentOutpoints), guarded by csMemPool, which is taken inside csChain and never the other way
// round; and the admission of loose transactions (AcceptTransaction), which requires csChain.
#pragma once

#include <map>

#include "consensus/transaction.h"
#include "runtime/sync.h"
#include "runtime/uint256.h"
#include "storage/txdb.h"

// Which pool transaction spends an outpoint: a pointer into mapTransactions (not owned) and the input.
struct CPoolInput {
    const CTransaction* ptx = nullptr;
    uint32_t n = 0;
};

extern CRecursiveMutex csMemPool;
extern std::map<uint256, CTransaction> mapTransactions;    // guarded by csMemPool
extern std::map<COutPoint, CPoolInput> mapSpentOutpoints;  // guarded by csMemPool

// Admits a loose transaction to the pool. With fCheckInputs its inputs must exist, be mature, unspent and
// correctly signed (*pfMissingInputs is then set on any input failure). A transaction whose first input
// is already spent in the pool replaces that pool transaction only when it is a newer version of it.
// Logged errors or silent false. Requires csChain; takes csMemPool.
bool AcceptTransaction(const CTransaction& tx, CTxDB& txdb, bool fCheckInputs,
                       bool* pfMissingInputs = nullptr);

// Pool bookkeeping under csMemPool; both return true.
bool InsertIntoPool(const CTransaction& tx);
bool RemoveFromPool(const CTransaction& tx);
