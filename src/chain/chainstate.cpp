// The chain state globals, index entry lookup, the reset used by restarts and tests, and SetMerkleBranch.
#include "chain/chainstate.h"

#include <exception>

#include "chain/mempool.h"
#include "chain/orphans.h"
#include "runtime/util.h"
#include "storage/blockstore.h"

// Holds the chain's in-memory state and the code that grows, clears and queries it. mapBlockIndex
// owns the index entries, while pindexGenesis and pindexBest only point into it. The tip is kept
// as pindexBest, hashBestChain and nBestChainHeight, which have to change together.
// SetMerkleBranch may read a block from disk, but measures its depth against that in-memory tip.
CRecursiveMutex csChain{LockRank::Chain, "csChain"};
std::map<uint256, std::unique_ptr<CBlockIndex>> mapBlockIndex;
CBlockIndex* pindexGenesis = nullptr;
CBlockIndex* pindexBest = nullptr;
uint256 hashBestChain;
// Starting at -1 lets a first block at height 0 pass AddToBlockIndex's test for a higher chain.
int nBestChainHeight = -1;
std::atomic<uint32_t> nPoolUpdates{0};
std::atomic<uint64_t> nBlocksReceived{0};
std::atomic<uint64_t> nOrphanBlocksReceived{0};

CBlockIndex* GetOrAddBlockIndex(const uint256& hash) {
    if (hash.IsNull()) return nullptr;
    auto it = mapBlockIndex.find(hash);
    if (it != mapBlockIndex.end()) return it->second.get();
    it = mapBlockIndex.emplace(hash, std::make_unique<CBlockIndex>()).first;
    it->second->pBlockHash = &it->first;
    return it->second.get();
}

void ResetChainState() {
    LOCK(csChain);
    pindexGenesis = nullptr;
    pindexBest = nullptr;
    hashBestChain.SetNull();
    nBestChainHeight = -1;
    mapBlockIndex.clear();
    mapBlockOrphansByPrev.clear();
    mapBlockOrphans.clear();
    nOrphanBlockBytes = 0;
    mapTxOrphansByPrev.clear();
    mapTxOrphans.clear();
    nOrphanTxBytes = 0;
    nAppendBlockFile = 1;
    nBlocksReceived = 0;
    nOrphanBlocksReceived = 0;
    {
        // Taken inside csChain, which must stay the outermost lock.
        LOCK(csMemPool);
        mapSpentOutpoints.clear();
        mapTransactions.clear();
    }
    // Miners polling this counter learn that the tip and pool they built on are gone.
    ++nPoolUpdates;
}

int SetMerkleBranch(const CTransaction& tx, const CBlock* pblock, uint256& hashContainingBlock,
                    std::vector<uint256>& vMerklePath, int32_t& nTxIndexInBlock) {
    CBlock blockRead;
    // The early returns in this branch leave all three output fields untouched.
    if (pblock == nullptr) {
        try {
            CTxIndex txindex;
            {
                CTxDB txdb("r");
                if (!txdb.ReadTxIndex(tx.GetHash(), txindex)) return 0;
            }
            if (!ReadBlockFromDisk(blockRead, txindex.pos.nFile, txindex.pos.nBlockPos, true)) return 0;
        } catch (const std::exception&) {
            return 0;  // a damaged block file or an unopenable index: depth unknown
        }
        pblock = &blockRead;
    }

    hashContainingBlock = pblock->GetHash();
    size_t nIndex = 0;
    while (nIndex < pblock->vtx.size() && !(pblock->vtx[nIndex] == tx)) ++nIndex;
    // hashContainingBlock is already set by now and keeps this block's hash even though tx is not
    // in it.
    if (nIndex == pblock->vtx.size()) {
        vMerklePath.clear();
        nTxIndexInBlock = -1;
        LOG_CATEGORY("net", "ERROR: SetMerkleBranch() : couldn't find tx in block\n");
        return 0;
    }
    nTxIndexInBlock = static_cast<int32_t>(nIndex);
    vMerklePath = pblock->MerkleBranchFor(static_cast<unsigned int>(nIndex));

    auto it = mapBlockIndex.find(hashContainingBlock);
    if (it == mapBlockIndex.end() || !it->second->IsOnBestChain(pindexBest)) return 0;
    // The tip itself counts as depth 1: with the tip at height 100, a block at 98 gives 100 - 98 +
    // 1 = 3.
    return nBestChainHeight - it->second->nHeight + 1;
}
