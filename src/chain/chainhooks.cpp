#include "chain/chainhooks.h"

namespace {

// The defaults: without the wallet and the peer network there is no one to tell.
void NoWallet(const CTransaction&, const CBlock*) {}
void NoWalletRelay() {}
void NoWalletErase(const uint256&) {}
void NoPeersToAnnounceTo(int, const uint256&) {}
void NoPeersToAsk(CPeer*, const CBlockIndex*, const uint256&) {}

}  // namespace

namespace chainhooks {

CSeam<void(const CTransaction&, const CBlock*)> AddToWalletIfRelevant(NoWallet);
CSeam<void()> RelayWalletTransactions(NoWalletRelay);
CSeam<void(const uint256&)> EraseWalletTx(NoWalletErase);
CSeam<void(int, const uint256&)> AnnounceInventory(NoPeersToAnnounceTo);
CSeam<void(CPeer*, const CBlockIndex*, const uint256&)> RequestBlocksFrom(NoPeersToAsk);

}  // namespace chainhooks
