#include "net/nethooks.h"

#include <mutex>
#include <utility>

namespace {

std::mutex csNetHooks;
COrderHooks orderHooks;         // guarded by csNetHooks
CPeerListHooks peerListHooks;   // guarded by csNetHooks
ReviewAcceptor reviewAcceptor;  // guarded by csNetHooks

}  // namespace

void SetOrderHooks(COrderHooks hooks) {
    std::lock_guard<std::mutex> lock(csNetHooks);
    orderHooks = std::move(hooks);
}

void SetPeerListHooks(CPeerListHooks hooks) {
    std::lock_guard<std::mutex> lock(csNetHooks);
    peerListHooks = std::move(hooks);
}

void SetReviewAcceptor(ReviewAcceptor acceptor) {
    std::lock_guard<std::mutex> lock(csNetHooks);
    reviewAcceptor = std::move(acceptor);
}

COrderHooks CurrentOrderHooks() {
    COrderHooks hooks;
    {
        std::lock_guard<std::mutex> lock(csNetHooks);
        hooks = orderHooks;
    }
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
        std::lock_guard<std::mutex> lock(csNetHooks);
        hooks = peerListHooks;
    }
    if (!hooks.BuildPeerList) hooks.BuildPeerList = [] { return std::vector<std::string>(); };
    if (!hooks.MergePeerList) hooks.MergePeerList = [](const std::vector<std::string>&) { return 0; };
    return hooks;
}

ReviewAcceptor CurrentReviewAcceptor() {
    ReviewAcceptor acceptor;
    {
        std::lock_guard<std::mutex> lock(csNetHooks);
        acceptor = reviewAcceptor;
    }
    if (!acceptor) acceptor = [](CDataStream&, uint256&) { return false; };
    return acceptor;
}
