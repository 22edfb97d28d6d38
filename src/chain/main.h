// Chain acceptance: the block index and the best chain (mapBlockIndex, pindexGenesis, pindexBest,
// hashBestChain, nBestChainHeight), orphan blocks and orphan transactions, and the memory pool
// (mapTransactions, mapSpentOutpoints). csChain guards the chain state and the orphans; csMemPool, taken
// inside csChain and never the other way round, guards the pool. Callers are the message thread, the
// miners, the pool server, the wallet and start-up, each holding csChain around every call here.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "chain/block.h"
#include "chain/transaction.h"
#include "chain/txdb.h"
#include "runtime/sync.h"
#include "runtime/uint256.h"

class CPeer;  // a connected peer; defined by the network subsystem

// Orphan bounds: parentless data a peer can make us hold.
constexpr size_t MAX_ORPHAN_BLOCKS = 200;
constexpr size_t MAX_ORPHAN_TRANSACTIONS = 100;
constexpr size_t MAX_ORPHAN_TX_INPUTS = 10000;

extern CRecursiveMutex csChain;
// Every indexed block, best chain or not. Each entry's pBlockHash points at its own key (std::map keys do
// not move). Entries are freed only when their block fails to connect, and by ResetChainState.
extern std::map<uint256, std::unique_ptr<CBlockIndex>> mapBlockIndex;  // guarded by csChain
extern CBlockIndex* pindexGenesis;                                     // guarded by csChain
extern CBlockIndex* pindexBest;                                        // guarded by csChain; the tip
extern uint256 hashBestChain;                                          // guarded by csChain
extern int nBestChainHeight;  // guarded by csChain; -1 while the chain is empty
// Blocks whose parent is not indexed; owned here, at most MAX_ORPHAN_BLOCKS.
extern std::map<uint256, std::unique_ptr<CBlock>> mapBlockOrphans;  // guarded by csChain
extern std::multimap<uint256, CBlock*> mapBlockOrphansByPrev;  // guarded by csChain; parent hash -> orphan
// Serialized transactions whose inputs are missing; at most MAX_ORPHAN_TRANSACTIONS.
extern std::map<uint256, std::unique_ptr<std::vector<unsigned char>>> mapTxOrphans;  // guarded by csChain
// Spent transaction hash -> the bytes of an orphan spending one of its outputs (one entry per input).
extern std::multimap<uint256, const std::vector<unsigned char>*> mapTxOrphansByPrev;  // guarded by csChain

// Bumped when the pool changes, when the tip moves and at shut-down; miners poll it without a lock.
extern std::atomic<uint32_t> nPoolUpdates;
// Blocks handed in by peers, and those of them that were orphans; read by the diagnostics report.
extern std::atomic<uint64_t> nBlocksReceived;
extern std::atomic<uint64_t> nOrphanBlocksReceived;

// Which pool transaction spends an outpoint: a pointer into mapTransactions (not owned) and the input.
struct CPoolInput {
    const CTransaction* ptx = nullptr;
    uint32_t n = 0;
};

extern CRecursiveMutex csMemPool;
extern std::map<uint256, CTransaction> mapTransactions;    // guarded by csMemPool
extern std::map<COutPoint, CPoolInput> mapSpentOutpoints;  // guarded by csMemPool

// ---- Blocks ----

// Takes a block from a peer (pPeer, used only to ask it for missing ancestors) or from a local miner (null).
// The block belongs to this call: it is kept as an orphan or freed. Known blocks, blocks failing CheckBlock
// or AcceptBlock are refused with a logged error; an orphan is kept and true returned; an accepted block
// also accepts every orphan waiting on it. Requires csChain.
bool ProcessBlock(CPeer* pPeer, std::unique_ptr<CBlock> pblock);

// Contextual checks (parent known, timestamp above the median of the past 11, nBits as required), then
// the block is written to the block files and indexed. False with a logged error. Requires csChain.
bool AcceptBlock(const CBlock& block);

// Indexes a stored block and, when it makes the highest chain, connects it or reorganises to it. All
// index writes of the call share one database transaction, committed only when the whole change
// succeeded, so a process killed at any moment restarts on a consistent index. A block that fails to
// connect onto the tip is erased from the block files and the index. Requires csChain.
bool AddToBlockIndex(const CBlock& block, uint32_t nFile, uint32_t nBlockPos);

// Records the block's spends and transactions in txdb (inside the caller's transaction) and links the
// parent's stored record to it; offers every transaction to the wallet. False on any failing input or an
// oversized coinbase. Requires csChain.
bool ConnectBlock(const CBlock& block, CTxDB& txdb, CBlockIndex* pindex);
// Undoes ConnectBlock's database changes. Requires csChain.
bool DisconnectBlock(const CBlock& block, CTxDB& txdb, CBlockIndex* pindex);

// Switches the best chain to the branch ending at pindexNew inside the caller's database transaction:
// disconnects down to the fork, connects the new blocks oldest first, moves the old branch's transactions
// back to the pool. A new-branch block that fails to connect is erased with every later one of the
// branch and false returned; the caller aborts the transaction and the tip stays. Requires csChain.
bool Reorganize(CTxDB& txdb, CBlockIndex* pindexNew);

// Hash of the oldest orphan ancestor of an orphan block (the block itself when its parent is no orphan).
// Requires csChain.
uint256 OrphanChainRoot(const CBlock& block);

// While more than nLimit orphan blocks are held, frees a randomly chosen one. Requires csChain.
void PruneOrphanBlocks(size_t nLimit = MAX_ORPHAN_BLOCKS);

// Finds an index entry, or creates an empty one keyed by hash; null for the zero hash. Requires csChain.
CBlockIndex* GetOrAddBlockIndex(const uint256& hash);

// Tests and restarts: forgets the chain state, the orphans and the pool (the block files and the
// database are untouched; close the database environment separately). Requires csChain.
void ResetChainState();

// Start-up: RandomX set-up, the database scan of blkindex.dat with re-verification of the newest
// nCheckBlocks blocks, the move of the best chain back past bad blocks (through DisconnectBlock, in one
// database transaction), and with fAllowNew the genesis block on an empty store. False (logged) when
// RandomX or the scan fails or the genesis block cannot be stored; database open failures and damaged
// block files throw. A failed rollback is logged and the node carries on at the old tip. Requires csChain.
bool LoadBlockIndex(bool fAllowNew = true);

// ---- Transactions ----

// Checks and records the spends of tx. Modes: fBlock (connecting a block: spends are written to txdb),
// fMiner (building a template: spends go only into mapTestPool, and missing or spent inputs fail
// silently), neither (pool admission: nothing is recorded). posThisTx is the transaction's own position
// (CDiskTxPos::MemPool() outside blocks); nFees accumulates its fee. Logged errors and false on failure;
// a fee below nMinFee fails silently. Requires csChain.
bool ConnectInputs(const CTransaction& tx, CTxDB& txdb, std::map<uint256, CTxIndex>& mapTestPool,
                   const CDiskTxPos& posThisTx, int nHeight, int64_t& nFees, bool fBlock, bool fMiner,
                   int64_t nMinFee = 0);
// Clears the spend markers tx set and erases its own index record. Requires csChain.
bool DisconnectInputs(const CTransaction& tx, CTxDB& txdb);

// Admits a loose transaction to the pool. With fCheckInputs its inputs must exist, be mature, unspent and
// correctly signed (*pfMissingInputs is then set on any input failure). A transaction whose first input
// is already spent in the pool replaces that pool transaction only when it is a newer version of it.
// Logged errors or silent false. Requires csChain; takes csMemPool.
bool AcceptTransaction(const CTransaction& tx, CTxDB& txdb, bool fCheckInputs,
                       bool* pfMissingInputs = nullptr);

// Pool bookkeeping under csMemPool; both return true.
bool InsertIntoPool(const CTransaction& tx);
bool RemoveFromPool(const CTransaction& tx);

// Keeps a serialized transaction whose inputs are missing. Ignored when already held, when it cannot be
// parsed, or when it has more than MAX_ORPHAN_TX_INPUTS inputs; then at most MAX_ORPHAN_TRANSACTIONS are
// kept. Requires csChain.
void AddOrphanTx(const std::vector<unsigned char>& vchTx);
// Forgets an orphan transaction and its by-prev entries; nothing if not held. Requires csChain.
void EraseOrphanTx(const uint256& hashTx);
// While more than nLimit orphan transactions are held, forgets a randomly chosen one. Requires csChain.
void PruneOrphanTxs(size_t nLimit = MAX_ORPHAN_TRANSACTIONS);

// Where tx sits in pblock (read from the transaction index and the block files when pblock is null):
// fills hashContainingBlock, vMerklePath and nTxIndexInBlock (-1 when the block does not hold it) and
// returns the depth of that block in the best chain (0 when unknown, off the best chain, or not found).
// Requires csChain.
int SetMerkleBranch(const CTransaction& tx, const CBlock* pblock, uint256& hashContainingBlock,
                    std::vector<uint256>& vMerklePath, int32_t& nTxIndexInBlock);

// The same for a record that carries those three fields itself (the wallet's merkle transactions).
template <typename MerkleTx>
int SetMerkleBranch(MerkleTx& wtx, const CBlock* pblock) {
    return SetMerkleBranch(static_cast<const CTransaction&>(wtx), pblock, wtx.hashContainingBlock,
                           wtx.vMerklePath, wtx.nTxIndexInBlock);
}
