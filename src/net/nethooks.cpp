/*
 * Keeps three replaceable sets of callbacks behind one mutex. A setter moves a whole new set into
 * its slot; a getter copies the slot under the lock, releases it, and only then fills the empty
 * members of its copy with defaults. Callers therefore run the hooks without csNetHooks held, and
 * a later installation does not alter a copy already taken.
 */
#include "net/nethooks.h"

#include <utility>

#include "runtime/sync.h"

namespace {

CMutex csNetHooks{LockRank::HookSlot, "csNetHooks"};
COrderHooks orderHooks;         // guarded by csNetHooks
CPeerListHooks peerListHooks;   // guarded by csNetHooks
ReviewAcceptor reviewAcceptor;  // guarded by csNetHooks

}  // namespace

void SetOrderHooks(COrderHooks hooks) {
    LOCK(csNetHooks);
    orderHooks = std::move(hooks);
}

void SetPeerListHooks(CPeerListHooks hooks) {
    LOCK(csNetHooks);
    peerListHooks = std::move(hooks);
}

void SetReviewAcceptor(ReviewAcceptor acceptor) {
    LOCK(csNetHooks);
    reviewAcceptor = std::move(acceptor);
}

COrderHooks CurrentOrderHooks() {
    COrderHooks hooks;
    {
        LOCK(csNetHooks);
        hooks = orderHooks;
    }
    // Calling an empty std::function throws, so each gap is filled on its own: a set with only
    // AddToWallet keeps it and gets the other three defaults.
    if (!hooks.GenerateNewKey) hooks.GenerateNewKey = [] { return std::vector<unsigned char>(); };
    if (!hooks.AcceptWalletTransaction)
        hooks.AcceptWalletTransaction = [](const CWalletTransaction&, CTxDB&) { return false; };
    if (!hooks.AddToWallet) hooks.AddToWallet = [](const CWalletTransaction&) { return false; };
    if (!hooks.RelayWalletTx) hooks.RelayWalletTx = [](const CWalletTransaction&, CTxDB&) {};
    return hooks;
}

CPeerListHooks CurrentPeerListHooks() {
    CPeerListHooks hooks;
    {
        LOCK(csNetHooks);
        hooks = peerListHooks;
    }
    if (!hooks.BuildPeerList) hooks.BuildPeerList = [] { return std::vector<std::string>(); };
    if (!hooks.MergePeerList) hooks.MergePeerList = [](const std::vector<std::string>&) { return 0; };
    return hooks;
}

ReviewAcceptor CurrentReviewAcceptor() {
    ReviewAcceptor acceptor;
    {
        LOCK(csNetHooks);
        acceptor = reviewAcceptor;
    }
    // This default touches neither argument, so the review's bytes are still unread in the stream
    // afterwards.
    if (!acceptor) acceptor = [](CDataStream&, uint256&) { return false; };
    return acceptor;
}
