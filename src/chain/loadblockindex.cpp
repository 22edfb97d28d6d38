// Start-up of the chain: RandomX, the index scan with re-verification, the rollback past bad blocks and
// the genesis block on an empty store.
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chain/chainstate.h"
#include "chain/connect.h"
#include "chain/mempool.h"
#include "chain/orphans.h"
#include "consensus/chainparams.h"
#include "consensus/genesis.h"
#include "consensus/randomx_pow.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "storage/blockstore.h"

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

// Installs what the block-index database holds: an index entry per stored record, the genesis entry,
// the tip from "hashBestChain", then re-verifies the newest nCheckBlocks blocks (all with nCheckBlocks
// <= 0). pindexRollbackRet receives the parent of the lowest bad block found, or null. False (logged)
// when "hashBestChain" is missing beside stored blocks, names no stored block, or a verified block
// cannot be read; false without a message on a cursor error. True on an empty store.
bool InstallBlockIndex(CTxDB& txdb, CBlockIndex*& pindexRollbackRet) {
    pindexRollbackRet = nullptr;

    std::vector<CStoredBlockIndex> vStored;
    if (!txdb.ReadBlockIndexRecords(vStored)) return false;
    for (const CStoredBlockIndex& stored : vStored) {
        const uint256 hash = stored.BlockHash();
        CBlockIndex* pindex = GetOrAddBlockIndex(hash);
        pindex->pprev = GetOrAddBlockIndex(stored.hashPrev);
        pindex->pnextBest = GetOrAddBlockIndex(stored.hashNextBest);
        pindex->nFile = stored.nFile;
        pindex->nBlockPos = stored.nBlockPos;
        pindex->nHeight = stored.nHeight;
        pindex->nVersion = stored.nVersion;
        pindex->hashMerkleRoot = stored.hashMerkleRoot;
        pindex->nTime = stored.nTime;
        pindex->nBits = stored.nBits;
        pindex->nNonce = stored.nNonce;

        if (pindexGenesis == nullptr && hash == Params().hashGenesisBlock) pindexGenesis = pindex;
    }

    uint256 hashBest;
    if (!txdb.ReadHashBestChain(hashBest)) {
        if (pindexGenesis == nullptr) return true;  // a new, empty store
        return LogError("CTxDB::LoadBlockIndex() : hashBestChain not found");
    }
    auto it = mapBlockIndex.find(hashBest);
    if (it == mapBlockIndex.end())
        return LogError("CTxDB::LoadBlockIndex() : blockindex for hashBestChain not found");
    pindexBest = it->second.get();
    nBestChainHeight = pindexBest->nHeight;
    hashBestChain = hashBest;
    WriteLog("LoadBlockIndex(): hashBestChain=%s  height=%d\n", ShortHex(hashBestChain, 14).c_str(),
             nBestChainHeight);

    // Re-verify the newest blocks; the lowest bad one decides how far the best chain moves back.
    int nVerified = 0;
    for (CBlockIndex* pindex = pindexBest; pindex != nullptr && pindex != pindexGenesis;
         pindex = pindex->pprev) {
        if (nCheckBlocks > 0 && nVerified >= nCheckBlocks) break;
        CBlock block;
        if (!ReadBlockFromDisk(block, pindex, true))
            return LogError("LoadBlockIndex() : ReadFromDisk failed at height %d", pindex->nHeight);
        ++nVerified;
        if (!CheckBlock(block)) {
            WriteLog("LoadBlockIndex() : *** bad block at height %d, hash=%s\n", pindex->nHeight,
                     ShortHex(pindex->BlockHash(), 14).c_str());
            pindexRollbackRet = pindex->pprev;
        }
    }
    WriteLog("LoadBlockIndex(): verified %d block(s)\n", nVerified);
    return true;
}

}  // namespace

bool LoadBlockIndex(bool fAllowNew) {
    LOCK(csChain);
    if (!RandomXInit()) return LogError("LoadBlockIndex() : RandomXInit failed");

    CBlockIndex* pindexRollback = nullptr;
    {
        CTxDB txdb("cr");
        if (!InstallBlockIndex(txdb, pindexRollback)) return false;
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
