// Chain state globals, block intake (ProcessBlock, AcceptBlock), index entry lookup and SetMerkleBranch.
#include "chain/main.h"

#include <exception>
#include <utility>

#include "chain/blockstore.h"
#include "chain/chainhooks.h"
#include "chain/pow.h"
#include "runtime/util.h"

// Holds the chain and pool state and decides what happens to an incoming block. ProcessBlock
// refuses known or malformed blocks, parks those with an unindexed parent in the orphan maps and
// passes the rest to AcceptBlock, which checks them against their parent, writes them to disk and
// then indexes them. Each acceptance can release waiting orphans, which go through AcceptBlock in
// turn. SetMerkleBranch reads the resulting index to locate a transaction and measure its depth.
// The owning maps are paired with maps of raw pointers into them, so a pointer entry must go
// before the object it refers to.
CRecursiveMutex csChain{LockRank::Chain, "csChain"};
std::map<uint256, std::unique_ptr<CBlockIndex>> mapBlockIndex;
CBlockIndex* pindexGenesis = nullptr;
CBlockIndex* pindexBest = nullptr;
uint256 hashBestChain;
int nBestChainHeight = -1;
std::map<uint256, std::unique_ptr<CBlock>> mapBlockOrphans;
std::multimap<uint256, CBlock*> mapBlockOrphansByPrev;
std::map<uint256, std::unique_ptr<std::vector<unsigned char>>> mapTxOrphans;
std::multimap<uint256, const std::vector<unsigned char>*> mapTxOrphansByPrev;

std::atomic<uint32_t> nPoolUpdates{0};
std::atomic<uint64_t> nBlocksReceived{0};
std::atomic<uint64_t> nOrphanBlocksReceived{0};

CRecursiveMutex csMemPool{LockRank::MemPool, "csMemPool"};
std::map<uint256, CTransaction> mapTransactions;
std::map<COutPoint, CPoolInput> mapSpentOutpoints;

namespace {

std::string Hex14(const uint256& hash) {
    return hash.ToHex().substr(0, 14);
}

}  // namespace

CBlockIndex* GetOrAddBlockIndex(const uint256& hash) {
    // The zero hash stands for "no block", so a link built from it becomes null instead of a bogus
    // entry.
    if (hash.IsNull()) return nullptr;
    auto it = mapBlockIndex.find(hash);
    if (it != mapBlockIndex.end()) return it->second.get();
    it = mapBlockIndex.emplace(hash, std::make_unique<CBlockIndex>()).first;
    // A new entry has no other field set; an entry made for a parent hash stays a placeholder
    // until the caller fills it.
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
    mapTxOrphansByPrev.clear();
    mapTxOrphans.clear();
    nAppendBlockFile = 1;
    nBlocksReceived = 0;
    nOrphanBlocksReceived = 0;
    {
        LOCK(csMemPool);
        mapSpentOutpoints.clear();
        mapTransactions.clear();
    }
    // Bumped rather than zeroed, so a poller comparing with its last value notices the reset.
    ++nPoolUpdates;
}

bool ProcessBlock(CPeer* pPeer, std::unique_ptr<CBlock> pblock) {
    // Counted before any check, so repeated and invalid blocks from peers are included.
    if (pPeer != nullptr) ++nBlocksReceived;

    const uint256 hash = pblock->GetHash();
    auto itKnown = mapBlockIndex.find(hash);
    if (itKnown != mapBlockIndex.end())
        return LogError("ProcessBlock() : already have block %d %s", itKnown->second->nHeight,
                        Hex14(hash).c_str());
    if (mapBlockOrphans.count(hash) != 0)
        return LogError("ProcessBlock() : already have block (orphan) %s", Hex14(hash).c_str());

    // Runs before the orphan branch, so a malformed block never takes an orphan slot, and orphans
    // released below need no second CheckBlock.
    if (!CheckBlock(*pblock)) return LogError("ProcessBlock() : CheckBlock FAILED");

    if (mapBlockIndex.count(pblock->hashPrevBlock) == 0) {
        WriteLog("ProcessBlock: ORPHAN BLOCK, prev=%s\n", Hex14(pblock->hashPrevBlock).c_str());
        if (pPeer != nullptr) ++nOrphanBlocksReceived;
        // The root is taken before pruning, which may free this very block.
        const uint256 hashRoot = OrphanChainRoot(*pblock);
        // Taken before the move below, which leaves pblock null.
        CBlock* pOrphan = pblock.get();
        mapBlockOrphansByPrev.emplace(pOrphan->hashPrevBlock, pOrphan);
        mapBlockOrphans.emplace(hash, std::move(pblock));
        PruneOrphanBlocks(MAX_ORPHAN_BLOCKS);
        if (pPeer != nullptr) chainhooks::RequestBlocksFrom(pPeer, pindexBest, hashRoot);
        return true;
    }

    if (!AcceptBlock(*pblock)) return LogError("ProcessBlock() : AcceptBlock FAILED");
    pblock.reset();  // stored on disk now

    // Orphans waiting on the new block, then on those, and so on (the list grows while it is walked).
    std::vector<uint256> vWork{hash};
    // With B waiting on A and C on B, accepting A grows the list from {A} to {A, B} to {A, B, C}.
    // A long chain of orphans therefore costs no recursion depth.
    for (size_t i = 0; i < vWork.size(); ++i) {
        // A copy, because push_back below may reallocate the list and leave a reference dangling.
        const uint256 hashParent = vWork[i];
        std::vector<CBlock*> vChildren;
        auto range = mapBlockOrphansByPrev.equal_range(hashParent);
        for (auto it = range.first; it != range.second; ++it) vChildren.push_back(it->second);
        mapBlockOrphansByPrev.erase(hashParent);
        for (CBlock* pChild : vChildren) {
            const uint256 hashChild = pChild->GetHash();
            // Only an accepted child is queued; orphans of a refused one still have no indexed
            // parent.
            if (AcceptBlock(*pChild)) vWork.push_back(hashChild);
            mapBlockOrphans.erase(hashChild);  // frees it, accepted or not
        }
    }

    WriteLog("ProcessBlock: ACCEPTED\n");
    return true;
}

bool AcceptBlock(const CBlock& block) {
    const uint256 hash = block.GetHash();
    if (mapBlockIndex.count(hash) != 0) return LogError("AcceptBlock() : block already in mapBlockIndex");

    auto itPrev = mapBlockIndex.find(block.hashPrevBlock);
    if (itPrev == mapBlockIndex.end()) return LogError("AcceptBlock() : prev block not found");
    const CBlockIndex* pindexPrev = itPrev->second.get();

    // A time equal to the median is refused too: with a median of 1000, 1001 is the earliest
    // accepted.
    if (static_cast<int64_t>(block.nTime) <= pindexPrev->MedianPastTime())
        return LogError("AcceptBlock() : block's timestamp is too early");
    if (block.nBits != GetNextWorkRequired(pindexPrev))
        return LogError("AcceptBlock() : incorrect proof of work");

    uint32_t nFile = 0;
    uint32_t nBlockPos = 0;
    // The write comes first because the index entry records the file and position it returns.
    if (!WriteBlockToDisk(block, nFile, nBlockPos)) return LogError("AcceptBlock() : WriteToDisk failed");
    if (!AddToBlockIndex(block, nFile, nBlockPos)) return LogError("AcceptBlock() : AddToBlockIndex failed");

    // A block stored on a side branch is not announced, only one that became the tip.
    if (hashBestChain == hash) chainhooks::AnnounceInventory(INV_KIND_BLOCK, hash);
    return true;
}

uint256 OrphanChainRoot(const CBlock& block) {
    // For C on B on A, where A's parent is not held, the walk from C ends at A. The starting block
    // itself need not be in the map yet.
    const CBlock* p = &block;
    for (;;) {
        auto it = mapBlockOrphans.find(p->hashPrevBlock);
        if (it == mapBlockOrphans.end()) break;
        p = it->second.get();
    }
    return p->GetHash();
}

int SetMerkleBranch(const CTransaction& tx, const CBlock* pblock, uint256& hashContainingBlock,
                    std::vector<uint256>& vMerklePath, int32_t& nTxIndexInBlock) {
    CBlock blockRead;
    if (pblock == nullptr) {
        try {
            CTxIndex txindex;
            {
                CTxDB txdb("r");
                // Returning here leaves the caller's output arguments untouched.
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
    if (nIndex == pblock->vtx.size()) {
        vMerklePath.clear();
        nTxIndexInBlock = -1;
        LOG_CATEGORY("net", "ERROR: SetMerkleBranch() : couldn't find tx in block\n");
        return 0;
    }
    nTxIndexInBlock = static_cast<int32_t>(nIndex);
    vMerklePath = pblock->MerkleBranchFor(static_cast<unsigned int>(nIndex));

    auto it = mapBlockIndex.find(hashContainingBlock);
    // Off the best chain the depth is 0, yet the block hash, path and position are already filled
    // in.
    if (it == mapBlockIndex.end() || !it->second->IsOnBestChain(pindexBest)) return 0;
    // The tip itself counts as depth 1: with the tip at height 100, a block at 95 gives 6.
    return nBestChainHeight - it->second->nHeight + 1;
}
