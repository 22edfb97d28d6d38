// Connecting and disconnecting blocks: the index entry of a stored block (AddToBlockIndex), whole blocks
// and the switch between branches (Reorganize), inside one database transaction on blkindex.dat; the
// spends of each transaction go through chain/spends.h. Requires csChain throughout.
#pragma once

#include <cstdint>
#include <map>

#include "consensus/block.h"
#include "consensus/transaction.h"
#include "runtime/uint256.h"
#include "storage/txdb.h"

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
