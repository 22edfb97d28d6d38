// The memory pool: loose transactions waiting for a block (mapTransactions) and the outpoints they
// spend (mapSpentOutpoints), guarded by csMemPool, which is taken inside csChain and never the other way
// round; and the admission of loose transactions (AcceptTransaction), which requires csChain.
#pragma once

#include <cstddef>
#include <map>

#include "consensus/transaction.h"
#include "runtime/sync.h"
#include "runtime/uint256.h"
#include "storage/txdb.h"

// Relay policy of the memory pool (blocks are not bound by it). A loose transaction above this many
// serialized bytes is refused: every signature check hashes the whole transaction, so its size
// multiplies the cost of each signature operation, and no payment this wallet makes comes near it.
constexpr size_t MAX_POOL_TX_SIZE = 100000;
// A loose transaction whose scripts count more signature operations than this is refused before any
// script runs: the count covers its own scripts and the locking scripts of the outputs it spends (as
// CountSigOps counts, an OP_CHECKMULTISIG as 20). A 100,000-byte transaction of ordinary key-hash
// spends counts about 550, so together with MAX_POOL_TX_SIZE this bounds one transaction's script work
// to about a thousand hashes of 100 kB.
constexpr unsigned int MAX_POOL_TX_SIGOPS = 1000;

// Which pool transaction spends an outpoint: a pointer into mapTransactions (not owned) and the input.
struct CPoolInput {
    const CTransaction* ptx = nullptr;
    uint32_t n = 0;
};

extern CRecursiveMutex csMemPool;
extern std::map<uint256, CTransaction> mapTransactions;    // guarded by csMemPool
extern std::map<COutPoint, CPoolInput> mapSpentOutpoints;  // guarded by csMemPool

// Admits a loose transaction to the pool. It must stay within MAX_POOL_TX_SIZE and MAX_POOL_TX_SIGOPS;
// with fCheckInputs its inputs must exist, be mature, unspent and correctly signed, every cheap check
// passing before any script runs, and *pfMissingInputs is set only when an input's previous transaction
// is neither indexed nor in the pool (the case worth keeping as an orphan). A transaction whose first
// input is already spent in the pool replaces that pool transaction only when it is a newer version of
// it. Logged errors (rate-limited: peers cause them at will) or silent false. Requires csChain; takes
// csMemPool.
bool AcceptTransaction(const CTransaction& tx, CTxDB& txdb, bool fCheckInputs,
                       bool* pfMissingInputs = nullptr);

// Pool bookkeeping under csMemPool; both return true.
bool InsertIntoPool(const CTransaction& tx);
bool RemoveFromPool(const CTransaction& tx);
