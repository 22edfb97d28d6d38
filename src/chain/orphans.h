// Orphan blocks and orphan transactions: bounded holding areas for data whose parents are unknown,
// owned here and guarded by csChain (chain/chainstate.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "consensus/block.h"
#include "runtime/uint256.h"

// Orphan bounds: parentless data a peer can make us hold.
constexpr size_t MAX_ORPHAN_BLOCKS = 200;
constexpr size_t MAX_ORPHAN_TRANSACTIONS = 100;
constexpr size_t MAX_ORPHAN_TX_INPUTS = 10000;

// Blocks whose parent is not indexed; owned here, at most MAX_ORPHAN_BLOCKS.
extern std::map<uint256, std::unique_ptr<CBlock>> mapBlockOrphans;  // guarded by csChain
extern std::multimap<uint256, CBlock*> mapBlockOrphansByPrev;  // guarded by csChain; parent hash -> orphan
// Serialized transactions whose inputs are missing; at most MAX_ORPHAN_TRANSACTIONS.
extern std::map<uint256, std::unique_ptr<std::vector<unsigned char>>> mapTxOrphans;  // guarded by csChain
// Spent transaction hash -> the bytes of an orphan spending one of its outputs (one entry per input).
extern std::multimap<uint256, const std::vector<unsigned char>*> mapTxOrphansByPrev;  // guarded by csChain

// Hash of the oldest orphan ancestor of an orphan block (the block itself when its parent is no orphan).
// Requires csChain.
uint256 OrphanChainRoot(const CBlock& block);

// While more than nLimit orphan blocks are held, frees a randomly chosen one. Requires csChain.
void PruneOrphanBlocks(size_t nLimit = MAX_ORPHAN_BLOCKS);

// Keeps a serialized transaction whose inputs are missing. Ignored when already held, when it cannot be
// parsed, or when it has more than MAX_ORPHAN_TX_INPUTS inputs; then at most MAX_ORPHAN_TRANSACTIONS are
// kept. Requires csChain.
void AddOrphanTx(const std::vector<unsigned char>& vchTx);
// Forgets an orphan transaction and its by-prev entries; nothing if not held. Requires csChain.
void EraseOrphanTx(const uint256& hashTx);
// While more than nLimit orphan transactions are held, forgets a randomly chosen one. Requires csChain.
void PruneOrphanTxs(size_t nLimit = MAX_ORPHAN_TRANSACTIONS);
