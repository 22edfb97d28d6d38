// The calls the chain makes into the wallet and the peer network, which sit above it: offering connected
// transactions to the wallet, re-relaying the wallet's own transactions after a new tip, dropping a
// wallet transaction that a newer pool version replaced, announcing a new tip to peers, and asking a peer
// for missing blocks. Each is a seam (runtime/seam.h) in namespace chainhooks, because the wallet and the
// network define the real operations under the same names; the chain calls chainhooks::Name(...). Until
// the wallet and the network install theirs at start-up, every call does nothing. The calls run on the
// caller's thread, which holds csChain.
#pragma once

#include <cstdint>

#include "runtime/seam.h"
#include "runtime/uint256.h"

class CBlock;
class CBlockIndex;
class CTransaction;
class CPeer;  // a connected peer; defined by the network subsystem

// Inventory kind of a block in announcements to peers.
constexpr int INV_KIND_BLOCK = 2;

namespace chainhooks {

// ---- Installed by the wallet (InstallWalletSeams, wallet/wallet.h) ----

// A transaction of a block that was just connected. It runs inside the connecting block's open
// transaction on blkindex.dat, so it must not open blkindex.dat itself (a second handle would wait
// forever on pages that transaction holds); everything it needs is in the block it is given. The other
// calls run with no transaction open.
extern CSeam<void(const CTransaction& tx, const CBlock* pBlock)> AddToWalletIfRelevant;
// A block just became the tip.
extern CSeam<void()> RelayWalletTransactions;
// A pool transaction was replaced by a newer version.
extern CSeam<void(const uint256& hashTx)> EraseWalletTx;

// ---- Installed by the peer network (InstallNetSeams, net/net.h) ----

// Announce (kind, hash) to every peer.
extern CSeam<void(int nKind, const uint256& hash)> AnnounceInventory;
// Ask pPeer for the blocks after pindexBegin (our tip) up to hashEnd (the root of an orphan chain).
extern CSeam<void(CPeer* pPeer, const CBlockIndex* pindexBegin, const uint256& hashEnd)> RequestBlocksFrom;

}  // namespace chainhooks
