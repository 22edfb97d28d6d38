// Wallet transaction records: depth and maturity, availability and balance, recording transactions
// (AddToWalletIfRelevant, AddToWallet, EraseWalletTx) and the seams that join the wallet to the chain.
#include "wallet/wallet.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "chain/chainhooks.h"
#include "chain/chainstate.h"
#include "consensus/block.h"
#include "runtime/util.h"
#include "wallet/sign.h"
#include "wallet/walletdb.h"

namespace {

// AddToWallet without the write: inserts wtxIn or merges it into the existing entry. Returns whether
// the entry is new or changed; pwtxRet points at it either way. Requires walletTxLock.
bool MergeIntoWallet(const CWalletTransaction& wtxIn, CWalletTransaction*& pwtxRet) {
    const uint256 hash = wtxIn.GetHash();
    auto [it, fInserted] = mapWalletTx.try_emplace(hash, wtxIn);
    CWalletTransaction& wtx = it->second;
    pwtxRet = &wtx;
    if (fInserted) wtx.nReceivedTime = static_cast<uint32_t>(NetworkTime());
    LOG_CATEGORY("net", "AddToWallet %s  %s\n", ShortHex(hash, 6).c_str(), fInserted ? "new" : "update");
    if (fInserted) return true;

    bool fUpdated = false;
    if (!wtxIn.hashContainingBlock.IsNull() && wtxIn.hashContainingBlock != wtx.hashContainingBlock) {
        wtx.hashContainingBlock = wtxIn.hashContainingBlock;
        // The path was checked against the old block; the new one has to prove it again.
        wtx.fMerkleChecked = false;
        fUpdated = true;
    }
    if (wtxIn.nTxIndexInBlock != -1 &&
        (wtxIn.vMerklePath != wtx.vMerklePath || wtxIn.nTxIndexInBlock != wtx.nTxIndexInBlock)) {
        wtx.vMerklePath = wtxIn.vMerklePath;
        wtx.nTxIndexInBlock = wtxIn.nTxIndexInBlock;
        wtx.fMerkleChecked = false;
        fUpdated = true;
    }
    if (wtxIn.fSentByMe && !wtx.fSentByMe) {
        wtx.fSentByMe = true;
        fUpdated = true;
    }
    if (wtxIn.fSpentFlag && !wtx.fSpentFlag) {
        wtx.fSpentFlag = true;
        fUpdated = true;
    }
    return fUpdated;
}

// Writes the records of vWrite and erases those of vErase in one wallet.dat transaction: all of them
// or none, so a refused write leaves the file as it was. False with a logged error.
bool WriteTxRecordsTogether(const std::vector<const CWalletTransaction*>& vWrite,
                            const std::vector<uint256>& vErase, const char* pszCaller) {
    try {
        CWalletDB walletdb("r+");
        CDBTxn txn(walletdb);
        if (!txn) return LogError("%s : cannot begin a wallet.dat transaction", pszCaller);
        for (const CWalletTransaction* pwtx : vWrite) {
            if (!walletdb.WriteTx(pwtx->GetHash(), *pwtx))
                return LogError("%s : writing transaction %s failed", pszCaller,
                                ShortHex(pwtx->GetHash(), 10).c_str());
        }
        for (const uint256& hash : vErase) {
            if (!walletdb.EraseTx(hash))
                return LogError("%s : erasing transaction %s failed", pszCaller, ShortHex(hash, 10).c_str());
        }
        if (!txn.Commit()) return LogError("%s : wallet.dat refused the commit", pszCaller);
        return true;
    } catch (const std::exception& e) {
        std::string strWhat = e.what();
        while (!strWhat.empty() && strWhat.back() == '\n') strWhat.pop_back();
        return LogError("%s : %s", pszCaller, strWhat.c_str());
    }
}

}  // namespace

int ConfirmationDepth(CMerkleTransaction& tx) {
    if (tx.hashContainingBlock.IsNull() || tx.nTxIndexInBlock == -1) return 0;
    LOCK(csChain);
    const auto it = mapBlockIndex.find(tx.hashContainingBlock);
    if (it == mapBlockIndex.end()) return 0;
    const CBlockIndex* pindex = it->second.get();
    if (!pindex->IsOnBestChain(pindexBest)) return 0;
    if (!tx.fMerkleChecked) {
        if (tx.nTxIndexInBlock < 0) return 0;
        if (RootFromMerkleBranch(tx.GetHash(), tx.vMerklePath,
                                 static_cast<unsigned int>(tx.nTxIndexInBlock)) != pindex->hashMerkleRoot)
            return 0;
        tx.fMerkleChecked = true;
    }
    return nBestChainHeight - pindex->nHeight + 1;
}

int BlocksToMaturity(CMerkleTransaction& tx) {
    if (!tx.IsCoinbaseTx()) return 0;
    return std::max(0, WALLET_COINBASE_MATURITY - ConfirmationDepth(tx));
}

bool IsAvailable(CWalletTransaction& wtx) {
    LOCK(csChain);
    if (!wtx.IsLockTimeFinal(nBestChainHeight)) return false;
    if (wtx.fSpentFlag) return false;
    return BlocksToMaturity(wtx) == 0;
}

int64_t WalletCredit(const CTransaction& tx) {
    int64_t nCredit = 0;
    for (const CTxOut& txout : tx.vout) {
        if (IsWalletScript(txout.scriptPubKey)) nCredit += txout.nValue;
    }
    return nCredit;
}

int64_t WalletBalance() {
    LOCK(csChain);
    LOCK(walletTxLock);
    int64_t nTotal = 0;
    for (auto& [hash, wtx] : mapWalletTx) {
        if (IsAvailable(wtx)) nTotal += WalletCredit(wtx);
    }
    return nTotal;
}

bool AddToWalletIfRelevant(const CTransaction& tx, const CBlock* pblock) {
    const uint256 hash = tx.GetHash();
    bool fRelevant = std::any_of(tx.vout.begin(), tx.vout.end(),
                                 [](const CTxOut& txout) { return IsWalletScript(txout.scriptPubKey); });
    if (!fRelevant) {
        LOCK(walletTxLock);
        fRelevant = mapWalletTx.count(hash) != 0;
    }
    if (!fRelevant) return true;

    CWalletTransaction wtx(tx);
    if (pblock != nullptr) {
        LOCK(csChain);
        SetMerkleBranch(wtx, pblock);
    }
    return AddToWallet(wtx);
}

bool AddToWallet(const CWalletTransaction& wtxIn) {
    LOCK(walletTxLock);
    CWalletTransaction* pwtx = nullptr;
    if (!MergeIntoWallet(wtxIn, pwtx)) return true;
    return WriteWalletTx(*pwtx);
}

bool WriteWalletTx(const CWalletTransaction& wtx) {
    return WriteWalletTxRecord(wtx.GetHash(), wtx);
}

bool EraseWalletTx(const uint256& hash) {
    LOCK(walletTxLock);
    if (mapWalletTx.erase(hash) == 0) return true;
    return EraseWalletTxRecord(hash);
}

bool CommitSpend(const CWalletTransaction& wtxNew) {
    LOCK(csChain);
    LOCK(walletTxLock);
    const uint256 hash = wtxNew.GetHash();
    // What memory held before, so that a refused write can put it back.
    std::optional<CWalletTransaction> wtxBefore;
    if (const auto it = mapWalletTx.find(hash); it != mapWalletTx.end()) wtxBefore = it->second;

    CWalletTransaction* pwtx = nullptr;
    MergeIntoWallet(wtxNew, pwtx);
    std::vector<const CWalletTransaction*> vWrite{pwtx};
    std::vector<CWalletTransaction*> vMarked;
    for (const CTxIn& txin : wtxNew.vin) {
        const auto it = mapWalletTx.find(txin.prevout.hash);
        // Only the wallet's own transactions carry a spent flag; an empty record for an unknown one
        // would only be a broken "tx" record in wallet.dat.
        if (it == mapWalletTx.end()) continue;
        CWalletTransaction& wtxPrev = it->second;
        if (std::find(vWrite.begin(), vWrite.end(), &wtxPrev) != vWrite.end()) continue;
        if (!wtxPrev.fSpentFlag) {
            wtxPrev.fSpentFlag = true;
            vMarked.push_back(&wtxPrev);
        }
        vWrite.push_back(&wtxPrev);
    }
    if (WriteTxRecordsTogether(vWrite, {}, "CommitSpend()")) return true;

    for (CWalletTransaction* pwtxPrev : vMarked) pwtxPrev->fSpentFlag = false;
    if (wtxBefore)
        mapWalletTx.insert_or_assign(hash, *wtxBefore);
    else
        mapWalletTx.erase(hash);
    return false;
}

bool UndoSend(const CWalletTransaction& wtxNew) {
    LOCK(csChain);
    LOCK(walletTxLock);
    std::vector<const CWalletTransaction*> vWrite;
    for (const CTxIn& txin : wtxNew.vin) {
        const auto it = mapWalletTx.find(txin.prevout.hash);
        if (it == mapWalletTx.end()) continue;
        if (std::find(vWrite.begin(), vWrite.end(), &it->second) != vWrite.end()) continue;
        // Every coin a payment spends was unspent when it was selected.
        it->second.fSpentFlag = false;
        vWrite.push_back(&it->second);
    }
    const uint256 hash = wtxNew.GetHash();
    mapWalletTx.erase(hash);
    return WriteTxRecordsTogether(vWrite, {hash}, "UndoSend()");
}

void InstallWalletSeams() {
    chainhooks::AddToWalletIfRelevant.Install([](const CTransaction& tx, const CBlock* pBlock) {
        // A failed wallet write must not stop a block from connecting; AddToWallet has logged it.
        AddToWalletIfRelevant(tx, pBlock);
    });
    chainhooks::RelayWalletTransactions.Install(RelayWalletTransactions);
    chainhooks::EraseWalletTx.Install(EraseWalletTx);
}
