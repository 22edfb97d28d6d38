// Block intake: ProcessBlock with its orphan handling, and AcceptBlock.
#include "chain/acceptance.h"

#include <exception>
#include <utility>

#include "chain/chainhooks.h"
#include "chain/chainstate.h"
#include "chain/connect.h"
#include "chain/orphans.h"
#include "consensus/difficulty.h"
#include "consensus/randomx_pow.h"
#include "runtime/util.h"
#include "storage/blockstore.h"

bool ProcessBlock(CPeer* pPeer, std::unique_ptr<CBlock> pblock) {
    if (pPeer != nullptr) ++nBlocksReceived;

    // The failures a peer can cause at will (resending a known block, sending a malformed one) are
    // logged through the rate limit.
    const uint256 hash = pblock->GetHash();
    auto itKnown = mapBlockIndex.find(hash);
    if (itKnown != mapBlockIndex.end())
        return LOG_ERROR_RATE_LIMITED("ProcessBlock() : already have block %d %s", itKnown->second->nHeight,
                                      ShortHex(hash, 14).c_str());
    if (mapBlockOrphans.count(hash) != 0)
        return LOG_ERROR_RATE_LIMITED("ProcessBlock() : already have block (orphan) %s",
                                      ShortHex(hash, 14).c_str());

    if (!CheckBlock(*pblock)) return LOG_ERROR_RATE_LIMITED("ProcessBlock() : CheckBlock FAILED");

    if (mapBlockIndex.count(pblock->hashPrevBlock) == 0) {
        WriteLog("ProcessBlock: ORPHAN BLOCK, prev=%s\n", ShortHex(pblock->hashPrevBlock, 14).c_str());
        if (pPeer != nullptr) ++nOrphanBlocksReceived;
        // The root is taken before pruning, which may free this very block.
        const uint256 hashRoot = OrphanChainRoot(*pblock);
        AddOrphanBlock(std::move(pblock));
        if (pPeer != nullptr) chainhooks::RequestBlocksFrom(pPeer, pindexBest, hashRoot);
        return true;
    }

    if (!AcceptBlock(*pblock)) return LOG_ERROR_RATE_LIMITED("ProcessBlock() : AcceptBlock FAILED");
    pblock.reset();  // stored on disk now

    // Orphans waiting on the new block, then on those, and so on (the list grows while it is walked).
    std::vector<uint256> vWork{hash};
    for (size_t i = 0; i < vWork.size(); ++i) {
        const uint256 hashParent = vWork[i];
        std::vector<CBlock*> vChildren;
        auto range = mapBlockOrphansByPrev.equal_range(hashParent);
        for (auto it = range.first; it != range.second; ++it) vChildren.push_back(it->second);
        mapBlockOrphansByPrev.erase(hashParent);
        for (CBlock* pChild : vChildren) {
            const uint256 hashChild = pChild->GetHash();
            if (AcceptBlock(*pChild)) vWork.push_back(hashChild);
            EraseOrphanBlock(hashChild);  // frees it, accepted or not
        }
    }

    WriteLog("ProcessBlock: ACCEPTED\n");
    return true;
}

bool AcceptBlock(const CBlock& block) {
    const uint256 hash = block.GetHash();
    if (mapBlockIndex.count(hash) != 0)
        return LOG_ERROR_RATE_LIMITED("AcceptBlock() : block already in mapBlockIndex");

    auto itPrev = mapBlockIndex.find(block.hashPrevBlock);
    if (itPrev == mapBlockIndex.end()) return LOG_ERROR_RATE_LIMITED("AcceptBlock() : prev block not found");
    const CBlockIndex* pindexPrev = itPrev->second.get();

    if (static_cast<int64_t>(block.nTime) <= pindexPrev->MedianPastTime())
        return LOG_ERROR_RATE_LIMITED("AcceptBlock() : block's timestamp is too early");
    if (block.nBits != GetNextWorkRequired(pindexPrev))
        return LOG_ERROR_RATE_LIMITED("AcceptBlock() : incorrect proof of work");

    uint32_t nFile = 0;
    uint32_t nBlockPos = 0;
    if (!WriteBlockToDisk(block, nFile, nBlockPos)) return LogError("AcceptBlock() : WriteToDisk failed");
    if (!AddToBlockIndex(block, nFile, nBlockPos)) return LogError("AcceptBlock() : AddToBlockIndex failed");

    if (hashBestChain == hash) chainhooks::AnnounceInventory(INV_KIND_BLOCK, hash);
    return true;
}
