// Start-up of the chain: RandomX, the index scan with re-verification, the rollback past bad blocks and
// the genesis block on an empty store.
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chain/blockstore.h"
#include "chain/genesis.h"
#include "chain/main.h"
#include "chain/pow.h"
#include "runtime/util.h"

namespace {

// Removes every trace of the disconnected blocks from the transaction index: records of transactions
// stored in them and spend markers pointing into them. DisconnectBlock undoes a block from its own bytes,
// which for a damaged block are not the bytes that were connected (a changed byte changes a transaction's
// hash), so the records it should erase are found by position instead. Requires csChain and an open
// transaction on txdb.
bool SweepTxIndex(CTxDB& txdb, const std::set<std::pair<uint32_t, uint32_t>>& setBlocks) {
    auto fInBlocks = [&](const CDiskTxPos& pos) { return setBlocks.count({pos.nFile, pos.nBlockPos}) != 0; };
    std::vector<uint256> vErase;
    std::vector<std::pair<uint256, CTxIndex>> vUpdate;
    {
        std::unique_ptr<CDBCursor> pcursor = txdb.GetCursor();
        if (!pcursor) return false;
        unsigned int fFlags = DB_SET_RANGE;
        for (;;) {
            CDataStream ssKey(DB_STREAM_TYPE, STREAM_VERSION);
            if (fFlags == DB_SET_RANGE) ssKey << std::make_pair(std::string("tx"), uint256());
            CDataStream ssValue(DB_STREAM_TYPE, STREAM_VERSION);
            const int ret = txdb.ReadAtCursor(*pcursor, ssKey, ssValue, fFlags);
            fFlags = DB_NEXT;
            if (ret == DB_NOTFOUND) break;
            if (ret != 0) return false;
            std::string strWord;
            ssKey >> strWord;
            if (strWord != "tx") break;
            uint256 hashTx;
            ssKey >> hashTx;
            CTxIndex txindex;
            ssValue >> txindex;
            if (fInBlocks(txindex.pos)) {
                vErase.push_back(hashTx);
                continue;
            }
            bool fChanged = false;
            for (CDiskTxPos& posSpent : txindex.vSpentBy) {
                if (!posSpent.IsNull() && fInBlocks(posSpent)) {
                    posSpent.SetNull();
                    fChanged = true;
                }
            }
            if (fChanged) vUpdate.emplace_back(hashTx, txindex);
        }
    }
    for (const uint256& hashTx : vErase)
        if (!txdb.Erase(std::make_pair(std::string("tx"), hashTx))) return false;
    for (const auto& [hashTx, txindex] : vUpdate)
        if (!txdb.UpdateTxIndex(hashTx, txindex)) return false;
    return true;
}

// Moves the best chain back to pindexTarget, disconnecting every block above it in one database
// transaction. On any failure the transaction is abandoned, the failure logged, and the tip stays.
void RollBackBestChain(CBlockIndex* pindexTarget) {
    WriteLog("LoadBlockIndex() : *** moving best chain back to height %d, discarding %d block(s)\n",
             pindexTarget->nHeight, nBestChainHeight - pindexTarget->nHeight);

    std::vector<CBlockIndex*> vDisconnect;
    for (CBlockIndex* p = pindexBest; p != nullptr && p != pindexTarget; p = p->pprev)
        vDisconnect.push_back(p);

    try {
        CTxDB txdb("r+");
        CDBTxn txn(txdb);
        if (!txn) throw std::runtime_error("TxnBegin failed");
        std::set<std::pair<uint32_t, uint32_t>> setBlocks;
        for (CBlockIndex* pindex : vDisconnect) {
            CBlock block;
            if (!ReadBlockFromDisk(block, pindex, true))
                throw std::runtime_error("ReadFromDisk for disconnect failed");
            // A damaged block may not undo from its own bytes; the sweep below finishes the job.
            if (!DisconnectBlock(block, txdb, pindex))
                WriteLog(
                    "LoadBlockIndex() : block at height %d does not disconnect cleanly, clearing its index "
                    "records by position\n",
                    pindex->nHeight);
            setBlocks.insert({pindex->nFile, pindex->nBlockPos});
        }
        if (!SweepTxIndex(txdb, setBlocks)) throw std::runtime_error("DisconnectBlock failed");
        CStoredBlockIndex storedTarget(*pindexTarget);
        storedTarget.hashNextBest.SetNull();
        if (!txdb.WriteBlockIndex(storedTarget)) throw std::runtime_error("DisconnectBlock failed");
        if (!txdb.WriteHashBestChain(pindexTarget->BlockHash()))
            throw std::runtime_error("WriteHashBestChain failed");
        if (!txn.Commit()) throw std::runtime_error("TxnCommit failed");
    } catch (const std::exception& e) {
        WriteLog("LoadBlockIndex() : rollback failed: %s\n", e.what());
        WriteLog(
            "LoadBlockIndex() : *** still on the bad chain at height %d -- back up the data directory and "
            "report "
            "this\n",
            nBestChainHeight);
        return;
    } catch (...) {
        WriteLog("LoadBlockIndex() : rollback failed\n");
        WriteLog(
            "LoadBlockIndex() : *** still on the bad chain at height %d -- back up the data directory and "
            "report "
            "this\n",
            nBestChainHeight);
        return;
    }

    for (CBlockIndex* pindex : vDisconnect)
        if (pindex->pprev != nullptr) pindex->pprev->pnextBest = nullptr;
    pindexBest = pindexTarget;
    nBestChainHeight = pindexTarget->nHeight;
    hashBestChain = pindexTarget->BlockHash();
    WriteLog("LoadBlockIndex() : now at height %d, will re-download from peers\n", nBestChainHeight);
}

}  // namespace

bool LoadBlockIndex(bool fAllowNew) {
    LOCK(csChain);
    if (!RandomXInit()) return LogError("LoadBlockIndex() : RandomXInit failed");

    CBlockIndex* pindexRollback = nullptr;
    {
        CTxDB txdb("cr");
        if (!txdb.LoadBlockIndex(pindexRollback)) return false;
    }

    if (pindexRollback != nullptr) RollBackBestChain(pindexRollback);

    if (mapBlockIndex.empty()) {
        if (!fAllowNew) return false;
        CBlock block = BuildGenesisBlock();
        CheckGenesisBlock(block);
        uint32_t nFile = 0;
        uint32_t nBlockPos = 0;
        if (!WriteBlockToDisk(block, nFile, nBlockPos))
            return LogError("LoadBlockIndex() : writing genesis block to disk failed");
        if (!AddToBlockIndex(block, nFile, nBlockPos))
            return LogError("LoadBlockIndex() : genesis block not accepted");
    }
    return true;
}
