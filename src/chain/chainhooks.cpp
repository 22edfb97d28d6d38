#include "chain/chainhooks.h"

#include <algorithm>
#include <vector>

#include "runtime/sync.h"

namespace {

CMutex csListeners{LockRank::HookSlot, "csListeners"};
std::vector<CChainListener*> vListeners;  // guarded by csListeners; not owned

// A copy of the list, so that a listener may (un)register from inside a call without deadlocking.
std::vector<CChainListener*> Listeners() {
    LOCK(csListeners);
    return vListeners;
}

}  // namespace

void CChainListener::AddToWalletIfRelevant(const CTransaction&, const CBlock*) {}
void CChainListener::RelayWalletTransactions() {}
void CChainListener::EraseWalletTx(const uint256&) {}
void CChainListener::AnnounceInventory(int, const uint256&) {}
void CChainListener::RequestBlocksFrom(CPeer*, const CBlockIndex*, const uint256&) {}

void RegisterChainListener(CChainListener* pListener) {
    LOCK(csListeners);
    if (std::find(vListeners.begin(), vListeners.end(), pListener) == vListeners.end())
        vListeners.push_back(pListener);
}

void UnregisterChainListener(CChainListener* pListener) {
    LOCK(csListeners);
    std::erase(vListeners, pListener);
}

namespace chainhooks {

void AddToWalletIfRelevant(const CTransaction& tx, const CBlock* pBlock) {
    for (CChainListener* p : Listeners()) p->AddToWalletIfRelevant(tx, pBlock);
}

void RelayWalletTransactions() {
    for (CChainListener* p : Listeners()) p->RelayWalletTransactions();
}

void EraseWalletTx(const uint256& hashTx) {
    for (CChainListener* p : Listeners()) p->EraseWalletTx(hashTx);
}

void AnnounceInventory(int nKind, const uint256& hash) {
    for (CChainListener* p : Listeners()) p->AnnounceInventory(nKind, hash);
}

void RequestBlocksFrom(CPeer* pPeer, const CBlockIndex* pindexBegin, const uint256& hashEnd) {
    for (CChainListener* p : Listeners()) p->RequestBlocksFrom(pPeer, pindexBegin, hashEnd);
}

}  // namespace chainhooks
