// Connecting and disconnecting blocks: index entries (AddToBlockIndex), whole blocks and the switch
// between branches (Reorganize).
#include "chain/connect.h"

#include <algorithm>
#include <set>
#include <string>

#include "chain/chainhooks.h"
#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "chain/orphans.h"
#include "chain/spends.h"
#include "consensus/chainparams.h"
#include "consensus/limits.h"
#include "consensus/script.h"
#include "runtime/util.h"
#include "storage/blockstore.h"

namespace {

// Rewrites the stored record of pindex with a new hashNextBest.
bool WriteNextBest(CTxDB& txdb, const CBlockIndex& index, const uint256& hashNext) {
    CStoredBlockIndex stored(index);
    stored.hashNextBest = hashNext;
    return txdb.WriteBlockIndex(stored);
}

// Removes a block that can never connect: its stored bytes, its index record and its entry, together with
// every indexed descendant (whose pprev would otherwise dangle). Requires csChain.
void EraseBranch(CTxDB& txdb, const std::vector<CBlockIndex*>& vRoots) {
    std::set<const CBlockIndex*> setDoomed(vRoots.begin(), vRoots.end());
    // Parents come before children in height order, so one pass finds every descendant.
    std::vector<CBlockIndex*> vByHeight;
    for (auto& entry : mapBlockIndex) vByHeight.push_back(entry.second.get());
    std::stable_sort(vByHeight.begin(), vByHeight.end(),
                     [](const CBlockIndex* a, const CBlockIndex* b) { return a->nHeight < b->nHeight; });
    for (const CBlockIndex* pindex : vByHeight)
        if (pindex->pprev != nullptr && setDoomed.count(pindex->pprev) != 0) setDoomed.insert(pindex);

    for (const CBlockIndex* pindex : setDoomed) {
        const uint256 hash = pindex->BlockHash();
        EraseBlockFromDisk(pindex->nFile, pindex->nBlockPos);
        txdb.EraseBlockIndex(hash);
        mapBlockIndex.erase(hash);
    }
}

}  // namespace

bool ConnectBlock(const CBlock& block, CTxDB& txdb, CBlockIndex* pindex) {
    uint32_t nTxPos = pindex->nBlockPos + static_cast<uint32_t>(BLOCK_HEADER_SIZE) +
                      static_cast<uint32_t>(CountPrefixLength(block.vtx.size()));
    std::map<uint256, CTxIndex> mapUnused;
    int64_t nFees = 0;
    // The input scripts of the whole block, run together on every core once its spends are recorded.
    std::vector<CScriptCheck> vChecks;
    for (const CTransaction& tx : block.vtx) {
        const CDiskTxPos posThisTx(pindex->nFile, pindex->nBlockPos, nTxPos);
        // The block extends its own parent, which during a reorganisation the best chain does not yet
        // include.
        if (!ConnectInputs(tx, txdb, mapUnused, posThisTx, pindex->pprev, nFees, true, false, 0, nullptr,
                           &vChecks))
            return false;
        nTxPos += static_cast<uint32_t>(SerializedLength(tx, STREAM_DISK));
    }
    if (!RunScriptChecks(vChecks)) return false;

    if (block.vtx.empty() || block.vtx[0].GetValueOut() > BlockReward(pindex->nHeight, nFees)) return false;

    if (pindex->pprev != nullptr && !WriteNextBest(txdb, *pindex->pprev, pindex->BlockHash()))
        return LogError("ConnectBlock() : WriteBlockIndex failed");

    for (const CTransaction& tx : block.vtx) chainhooks::AddToWalletIfRelevant(tx, &block);
    return true;
}

bool DisconnectBlock(const CBlock& block, CTxDB& txdb, CBlockIndex* pindex) {
    for (auto it = block.vtx.rbegin(); it != block.vtx.rend(); ++it)
        if (!DisconnectInputs(*it, txdb)) return false;
    if (pindex->pprev != nullptr && !WriteNextBest(txdb, *pindex->pprev, uint256()))
        return LogError("DisconnectBlock() : WriteBlockIndex failed");
    return true;
}

bool Reorganize(CTxDB& txdb, CBlockIndex* pindexNew) {
    LOG_RATE_LIMITED("net", "*** REORGANIZE ***\n");

    // Find the fork.
    CBlockIndex* pfork = pindexBest;
    CBlockIndex* plonger = pindexNew;
    while (pfork != plonger) {
        if (pfork == nullptr || (pfork = pfork->pprev) == nullptr)
            return LogError("Reorganize() : pfork->pprev is null");
        while (plonger->nHeight > pfork->nHeight)
            if ((plonger = plonger->pprev) == nullptr)
                return LogError("Reorganize() : plonger->pprev is null");
    }

    std::vector<CBlockIndex*> vDisconnect;
    for (CBlockIndex* p = pindexBest; p != pfork; p = p->pprev) vDisconnect.push_back(p);
    std::vector<CBlockIndex*> vConnect;
    for (CBlockIndex* p = pindexNew; p != pfork; p = p->pprev) vConnect.push_back(p);
    std::reverse(vConnect.begin(), vConnect.end());

    std::vector<CTransaction> vResurrect;
    for (CBlockIndex* pindex : vDisconnect) {
        CBlock block;
        if (!ReadBlockFromDisk(block, pindex, true))
            return LogError("Reorganize() : ReadFromDisk for disconnect failed");
        if (!DisconnectBlock(block, txdb, pindex)) return LogError("Reorganize() : DisconnectBlock failed");
        for (const CTransaction& tx : block.vtx)
            if (!tx.IsCoinbaseTx()) vResurrect.push_back(tx);
    }

    std::vector<CTransaction> vDelete;
    for (size_t i = 0; i < vConnect.size(); ++i) {
        CBlockIndex* pindex = vConnect[i];
        CBlock block;
        if (!ReadBlockFromDisk(block, pindex, true))
            return LogError("Reorganize() : ReadFromDisk for connect failed");
        if (!ConnectBlock(block, txdb, pindex)) {
            // Nothing of the switch may stay: abort first, then forget this block and the rest of its branch.
            txdb.TxnAbort();
            EraseBranch(txdb, std::vector<CBlockIndex*>(vConnect.begin() + static_cast<std::ptrdiff_t>(i),
                                                        vConnect.end()));
            return LogError("Reorganize() : ConnectBlock failed");
        }
        vDelete.insert(vDelete.end(), block.vtx.begin(), block.vtx.end());
    }

    if (!txdb.WriteHashBestChain(pindexNew->BlockHash()))
        return LogError("Reorganize() : WriteHashBestChain failed");
    if (!txdb.TxnCommit()) return LogError("Reorganize() : TxnCommit failed");

    for (CBlockIndex* pindex : vDisconnect)
        if (pindex->pprev != nullptr) pindex->pprev->pnextBest = nullptr;
    for (CBlockIndex* pindex : vConnect)
        if (pindex->pprev != nullptr) pindex->pprev->pnextBest = pindex;

    for (const CTransaction& tx : vResurrect) AcceptTransaction(tx, txdb, false);
    for (const CTransaction& tx : vDelete) RemoveFromPool(tx);
    return true;
}

bool AddToBlockIndex(const CBlock& block, uint32_t nFile, uint32_t nBlockPos) {
    const uint256 hash = block.GetHash();
    if (mapBlockIndex.count(hash) != 0)
        return LogError("AddToBlockIndex() : %s already exists", ShortHex(hash, 14).c_str());

    // Opened first: a database that cannot be opened throws before anything changes in memory.
    CTxDB txdb("r+");

    auto itNew = mapBlockIndex.emplace(hash, std::make_unique<CBlockIndex>(nFile, nBlockPos, block)).first;
    CBlockIndex* pindexNew = itNew->second.get();
    pindexNew->pBlockHash = &itNew->first;
    auto itPrev = mapBlockIndex.find(block.hashPrevBlock);
    if (itPrev != mapBlockIndex.end()) {
        pindexNew->pprev = itPrev->second.get();
        pindexNew->nHeight = pindexNew->pprev->nHeight + 1;
    }

    // Every index write of this block goes into one transaction: a process killed before the commit
    // restarts without a trace of the block, one killed after it restarts with all of it.
    if (!txdb.TxnBegin() || !txdb.WriteBlockIndex(CStoredBlockIndex(*pindexNew))) {
        mapBlockIndex.erase(itNew);
        return LogError("AddToBlockIndex() : WriteBlockIndex failed");
    }

    if (pindexNew->nHeight > nBestChainHeight) {
        if (pindexGenesis == nullptr && hash == Params().hashGenesisBlock) {
            if (!txdb.WriteHashBestChain(hash) || !txdb.TxnCommit()) {
                txdb.TxnAbort();
                mapBlockIndex.erase(itNew);
                return LogError("AddToBlockIndex() : WriteHashBestChain failed");
            }
            pindexGenesis = pindexNew;
        } else if (block.hashPrevBlock == hashBestChain) {
            if (!ConnectBlock(block, txdb, pindexNew) || !txdb.WriteHashBestChain(hash)) {
                txdb.TxnAbort();
                EraseBlockFromDisk(pindexNew->nFile, pindexNew->nBlockPos);
                mapBlockIndex.erase(itNew);
                return LogError("AddToBlockIndex() : ConnectBlock failed");
            }
            if (!txdb.TxnCommit()) {
                mapBlockIndex.erase(itNew);
                return LogError("AddToBlockIndex() : TxnCommit failed");
            }
            if (pindexNew->pprev != nullptr) pindexNew->pprev->pnextBest = pindexNew;
            for (const CTransaction& tx : block.vtx) RemoveFromPool(tx);
        } else {
            // On failure Reorganize has already aborted when a block failed to connect (and may have
            // erased this entry with its branch); pindexNew must not be used afterwards.
            if (!Reorganize(txdb, pindexNew)) {
                txdb.TxnAbort();
                return LogError("AddToBlockIndex() : Reorganize failed");
            }
        }

        hashBestChain = hash;
        pindexBest = pindexNew;
        nBestChainHeight = pindexNew->nHeight;
        ++nPoolUpdates;
        WriteLog("AddToBlockIndex: new best=%s  height=%d\n", ShortHex(hash, 14).c_str(), nBestChainHeight);
    }

    // Only a block that left the best chain alone still has its transaction open here.
    if (txdb.TxnDepth() != 0 && !txdb.TxnCommit()) {
        mapBlockIndex.erase(itNew);
        return LogError("AddToBlockIndex() : TxnCommit failed");
    }
    txdb.Close();

    if (pindexNew == pindexBest) chainhooks::RelayWalletTransactions();
    return true;
}
