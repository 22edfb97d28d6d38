// Orphan blocks and orphan transactions: bounded holding areas for data whose parents are unknown,
// owned here and guarded by csChain (chain/chainstate.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "consensus/block.h"
#include "runtime/uint256.h"

// Orphan bounds: parentless data a peer can make us hold, in count and in bytes. Past either bound
// randomly chosen orphans are dropped, so a flood cannot decide which ones survive.
constexpr size_t MAX_ORPHAN_BLOCKS = 200;
// Serialized bytes of all orphan blocks: twenty blocks of the largest size, while two hundred ordinary
// small blocks fit many times over.
constexpr size_t MAX_ORPHAN_BLOCK_BYTES = 20000000;
constexpr size_t MAX_ORPHAN_TRANSACTIONS = 100;
// Serialized bytes of all orphan transactions: fifty of the largest the memory pool takes
// (MAX_POOL_TX_SIZE, chain/mempool.h), which is also the largest orphan kept.
constexpr size_t MAX_ORPHAN_TX_BYTES = 5000000;
constexpr size_t MAX_ORPHAN_TX_INPUTS = 10000;

// Blocks whose parent is not indexed; owned here, at most MAX_ORPHAN_BLOCKS of together at most
// MAX_ORPHAN_BLOCK_BYTES. Changed only through AddOrphanBlock, EraseOrphanBlock and PruneOrphanBlocks,
// which keep nOrphanBlockBytes; ProcessBlock also clears the by-prev entries of a parent it accepts.
extern std::map<uint256, std::unique_ptr<CBlock>> mapBlockOrphans;  // guarded by csChain
extern std::multimap<uint256, CBlock*> mapBlockOrphansByPrev;  // guarded by csChain; parent hash -> orphan
extern size_t nOrphanBlockBytes;  // guarded by csChain; serialized bytes of mapBlockOrphans' blocks
// Serialized transactions whose inputs are missing; at most MAX_ORPHAN_TRANSACTIONS of together at most
// MAX_ORPHAN_TX_BYTES.
extern std::map<uint256, std::unique_ptr<std::vector<unsigned char>>> mapTxOrphans;  // guarded by csChain
// Spent transaction hash -> the bytes of an orphan spending one of its outputs (one entry per input).
extern std::multimap<uint256, const std::vector<unsigned char>*> mapTxOrphansByPrev;  // guarded by csChain
extern size_t nOrphanTxBytes;  // guarded by csChain; bytes held in mapTxOrphans

// Hash of the oldest orphan ancestor of an orphan block (the block itself when its parent is no orphan).
// Requires csChain.
uint256 OrphanChainRoot(const CBlock& block);

// Keeps a block whose parent is not indexed (the caller has checked it is not held yet), then prunes to
// the bounds; the block itself may be the one pruned. Requires csChain.
void AddOrphanBlock(std::unique_ptr<CBlock> pblock);
// Frees an orphan block and its by-prev entry; nothing if not held. Requires csChain.
void EraseOrphanBlock(const uint256& hashBlock);
// While more than nLimit orphan blocks, or more than nMaxBytes of them, are held, frees a randomly
// chosen one. Requires csChain.
void PruneOrphanBlocks(size_t nLimit = MAX_ORPHAN_BLOCKS, size_t nMaxBytes = MAX_ORPHAN_BLOCK_BYTES);

// Keeps a serialized transaction whose inputs are missing. Ignored when already held, when it cannot be
// parsed, when it has more than MAX_ORPHAN_TX_INPUTS inputs or is larger than the memory pool takes
// (MAX_POOL_TX_SIZE); then pruned to the bounds. Requires csChain.
void AddOrphanTx(const std::vector<unsigned char>& vchTx);
// Forgets an orphan transaction and its by-prev entries; nothing if not held. Requires csChain.
void EraseOrphanTx(const uint256& hashTx);
// While more than nLimit orphan transactions, or more than nMaxBytes of them, are held, forgets a
// randomly chosen one. Requires csChain.
void PruneOrphanTxs(size_t nLimit = MAX_ORPHAN_TRANSACTIONS, size_t nMaxBytes = MAX_ORPHAN_TX_BYTES);
