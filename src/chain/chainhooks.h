// The calls the chain makes into the wallet and the network: offering connected transactions to the
// wallet, re-relaying the wallet's own transactions after a new tip, dropping a wallet transaction that
// a newer pool version replaced, announcing a new tip to peers, and asking a peer for missing blocks.
// Those subsystems sit above the chain, so they register a CChainListener here; until one registers,
// every call does nothing. The chain calls chainhooks::Name(...). The listener list has its own small mutex,
// taken alone and briefly; the calls themselves run on the caller's thread, which holds csChain.
#pragma once

#include <cstdint>

#include "runtime/uint256.h"

class CBlock;
class CBlockIndex;
class CTransaction;
class CPeer;  // a connected peer; defined by the network subsystem

// Inventory kind of a block in announcements to peers.
constexpr int INV_KIND_BLOCK = 2;

// Overridden by the wallet and the network. Every method defaults to doing nothing.
// AddToWalletIfRelevant runs inside the connecting block's open transaction on blkindex.dat, so it must
// not open blkindex.dat itself (a second handle would wait forever on pages that transaction holds);
// everything it needs is in the block it is given. The other calls run with no transaction open.
class CChainListener {
public:
    virtual ~CChainListener() = default;
    // A transaction of a block that was just connected, or a loose transaction (pBlock null).
    virtual void AddToWalletIfRelevant(const CTransaction& tx, const CBlock* pBlock);
    // A block just became the tip.
    virtual void RelayWalletTransactions();
    // A pool transaction was replaced by a newer version.
    virtual void EraseWalletTx(const uint256& hashTx);
    // Announce (kind, hash) to every peer.
    virtual void AnnounceInventory(int nKind, const uint256& hash);
    // Ask pPeer for the blocks after pindexBegin (our tip) up to hashEnd (the root of an orphan chain).
    virtual void RequestBlocksFrom(CPeer* pPeer, const CBlockIndex* pindexBegin, const uint256& hashEnd);
};

// Adds a listener; the caller keeps ownership and must unregister it before destroying it.
// Registering the same listener twice has no effect.
void RegisterChainListener(CChainListener* pListener);
void UnregisterChainListener(CChainListener* pListener);

// Forward the call to every registered listener, in registration order. A namespace of their own, because
// the wallet and the network define the real operations under the same names.
namespace chainhooks {
void AddToWalletIfRelevant(const CTransaction& tx, const CBlock* pBlock);
void RelayWalletTransactions();
void EraseWalletTx(const uint256& hashTx);
void AnnounceInventory(int nKind, const uint256& hash);
void RequestBlocksFrom(CPeer* pPeer, const CBlockIndex* pindexBegin, const uint256& hashEnd);
}  // namespace chainhooks
