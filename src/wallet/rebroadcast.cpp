// Getting the wallet's unconfirmed transactions to the network: the relay seam the network installs,
// RelayWalletTx, the throttled RelayWalletTransactions after each new tip, and the start-up re-offer
// to the memory pool (ReacceptWalletTxs, AcceptWalletTransaction).
#include <map>
#include <utility>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "runtime/sync.h"
#include "runtime/util.h"
#include "storage/txdb.h"
#include "wallet/wallet.h"
#include "wallet/walletdb.h"

namespace wallethooks {
CSeam<void(const CTransaction&)> RelayTransaction([](const CTransaction&) {});
}  // namespace wallethooks

namespace {

// Wall-clock second of the last rebroadcast; guarded by csChain, which every caller holds.
int64_t nLastRebroadcastTime = 0;

}  // namespace

void ResetWalletRelayTime() {
    LOCK(csChain);
    nLastRebroadcastTime = 0;
}

void RelayWalletTx(const CWalletTransaction& wtx, CTxDB& txdb) {
    for (const CMerkleTransaction& tx : wtx.vSupportingTx) {
        if (!tx.IsCoinbaseTx() && !txdb.ContainsTx(tx.GetHash())) wallethooks::RelayTransaction(tx);
    }
    if (wtx.IsCoinbaseTx()) return;
    const uint256 hash = wtx.GetHash();
    if (txdb.ContainsTx(hash)) return;
    LOG_CATEGORY("net", "Relaying wtx %s\n", ShortHex(hash, 6).c_str());
    wallethooks::RelayTransaction(wtx);
}

void RelayWalletTx(const CWalletTransaction& wtx) {
    LOCK(csChain);
    CTxDB txdb("r");
    RelayWalletTx(wtx, txdb);
}

void RelayWalletTransactions() {
    LOCK(csChain);
    const int64_t nNow = NowSeconds();
    if (nLastRebroadcastTime != 0 && nNow < nLastRebroadcastTime + WALLET_RELAY_INTERVAL) return;
    nLastRebroadcastTime = nNow;
    LOG_CATEGORY("net", "RelayWalletTransactions()\n");

    // Copies, so the relaying (which reaches the peer lists) runs without the wallet lock.
    std::vector<CWalletTransaction> vToRelay;
    {
        LOCK(walletTxLock);
        // Oldest received first; a multimap keeps equal times in map order.
        std::multimap<uint32_t, const CWalletTransaction*> mapByTime;
        for (const auto& [hash, wtx] : mapWalletTx) mapByTime.emplace(wtx.nReceivedTime, &wtx);
        vToRelay.reserve(mapByTime.size());
        for (const auto& [nTime, pwtx] : mapByTime) vToRelay.push_back(*pwtx);
    }
    CTxDB txdb("r");
    for (const CWalletTransaction& wtx : vToRelay) RelayWalletTx(wtx, txdb);
}

bool AcceptWalletTransaction(const CWalletTransaction& wtx, CTxDB& txdb, bool fCheckInputs) {
    LOCK(csChain);
    LOCK(csMemPool);
    for (const CMerkleTransaction& tx : wtx.vSupportingTx) {
        if (tx.IsCoinbaseTx()) continue;
        const uint256 hash = tx.GetHash();
        if (mapTransactions.count(hash) || txdb.ContainsTx(hash)) continue;
        AcceptTransaction(tx, txdb, fCheckInputs);
    }
    if (wtx.IsCoinbaseTx()) return true;
    return AcceptTransaction(wtx, txdb, fCheckInputs);
}

void ReacceptWalletTxs() {
    LOCK(csChain);
    CTxDB txdb("r");
    // Copies taken under the wallet lock and offered after it is released: an offer that replaces an
    // older pool version erases that version from the wallet, which takes the wallet lock inside
    // csMemPool.
    std::vector<CWalletTransaction> vOffer;
    {
        LOCK(walletTxLock);
        for (const auto& [hash, wtx] : mapWalletTx) {
            if (!wtx.IsCoinbaseTx() && !txdb.ContainsTx(hash)) vOffer.push_back(wtx);
        }
    }
    for (const CWalletTransaction& wtx : vOffer) AcceptWalletTransaction(wtx, txdb, false);
}
