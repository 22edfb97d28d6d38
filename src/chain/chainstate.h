// The chain state: the block index and the best chain (mapBlockIndex, pindexGenesis, pindexBest,
// hashBestChain, nBestChainHeight) under csChain, the counters miners and the diagnostics read without a
// lock, the start-up load that installs what the block-index database holds, and the merkle branch of a
// transaction. csChain is the outermost lock of the node. Callers are the message thread, the miners,
// the pool server, the wallet and start-up, each holding csChain around every call here.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "consensus/block.h"
#include "consensus/transaction.h"
#include "runtime/sync.h"
#include "runtime/uint256.h"

extern CRecursiveMutex csChain;
// Every indexed block, best chain or not. Each entry's pBlockHash points at its own key (std::map keys do
// not move). Entries are freed only when their block fails to connect, and by ResetChainState.
extern std::map<uint256, std::unique_ptr<CBlockIndex>> mapBlockIndex;  // guarded by csChain
extern CBlockIndex* pindexGenesis;                                     // guarded by csChain
extern CBlockIndex* pindexBest;                                        // guarded by csChain; the tip
extern uint256 hashBestChain;                                          // guarded by csChain
extern int nBestChainHeight;  // guarded by csChain; -1 while the chain is empty

// Bumped when the pool changes, when the tip moves and at shut-down; miners poll it without a lock.
extern std::atomic<uint32_t> nPoolUpdates;
// Blocks handed in by peers, and those of them that were orphans; read by the diagnostics report.
extern std::atomic<uint64_t> nBlocksReceived;
extern std::atomic<uint64_t> nOrphanBlocksReceived;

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
