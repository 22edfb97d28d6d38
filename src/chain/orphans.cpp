// Orphan blocks and orphan transactions: bounded holding areas for data whose parents are unknown.
#include "chain/orphans.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "runtime/util.h"

std::map<uint256, std::unique_ptr<CBlock>> mapBlockOrphans;
std::multimap<uint256, CBlock*> mapBlockOrphansByPrev;
size_t nOrphanBlockBytes = 0;
std::map<uint256, std::unique_ptr<std::vector<unsigned char>>> mapTxOrphans;
std::multimap<uint256, const std::vector<unsigned char>*> mapTxOrphansByPrev;
size_t nOrphanTxBytes = 0;

namespace {

// A uniformly drawn hash; the first held key not below it picks a victim at random.
uint256 RandomHash() {
    uint256 h;
    unsigned char* p = h.begin();
    for (int nWord = 0; nWord < 4; ++nWord) {
        const uint64_t n = RandomBelow(UINT64_MAX);
        for (int i = 0; i < 8; ++i) *p++ = static_cast<unsigned char>(n >> (8 * i));
    }
    return h;
}

template <typename Map>
typename Map::iterator RandomEntry(Map& map) {
    auto it = map.lower_bound(RandomHash());
    return it != map.end() ? it : map.begin();
}

bool ParseTransaction(const std::vector<unsigned char>& vchTx, CTransaction& tx) {
    try {
        CDataStream ss(vchTx, 0);
        ss >> tx;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The bytes an orphan block counts for; the same on adding and on freeing it.
size_t OrphanBlockBytes(const CBlock& block) {
    return SerializedLength(block, STREAM_NET);
}

}  // namespace

void AddOrphanBlock(std::unique_ptr<CBlock> pblock) {
    const uint256 hash = pblock->GetHash();
    CBlock* pOrphan = pblock.get();
    if (!mapBlockOrphans.emplace(hash, std::move(pblock)).second) return;
    mapBlockOrphansByPrev.emplace(pOrphan->hashPrevBlock, pOrphan);
    nOrphanBlockBytes += OrphanBlockBytes(*pOrphan);
    PruneOrphanBlocks();
}

void EraseOrphanBlock(const uint256& hashBlock) {
    auto it = mapBlockOrphans.find(hashBlock);
    if (it == mapBlockOrphans.end()) return;
    CBlock* pVictim = it->second.get();
    auto range = mapBlockOrphansByPrev.equal_range(pVictim->hashPrevBlock);
    for (auto itPrev = range.first; itPrev != range.second; ++itPrev) {
        if (itPrev->second == pVictim) {
            mapBlockOrphansByPrev.erase(itPrev);
            break;
        }
    }
    nOrphanBlockBytes -= std::min(nOrphanBlockBytes, OrphanBlockBytes(*pVictim));
    mapBlockOrphans.erase(it);
}

void PruneOrphanBlocks(size_t nLimit, size_t nMaxBytes) {
    // Every pass frees one block, so the loop ends once the map is empty at the latest.
    while (!mapBlockOrphans.empty() && (mapBlockOrphans.size() > nLimit || nOrphanBlockBytes > nMaxBytes))
        EraseOrphanBlock(RandomEntry(mapBlockOrphans)->first);
}

void AddOrphanTx(const std::vector<unsigned char>& vchTx) {
    CTransaction tx;
    if (!ParseTransaction(vchTx, tx)) return;
    const uint256 hash = tx.GetHash();
    if (mapTxOrphans.count(hash) != 0) return;
    if (tx.vin.size() > MAX_ORPHAN_TX_INPUTS) {
        LOG_CATEGORY("net", "AddOrphanTx() : orphan with %d inputs rejected\n",
                     static_cast<int>(tx.vin.size()));
        return;
    }
    // The pool would refuse it whatever arrives later.
    if (vchTx.size() > MAX_POOL_TX_SIZE) return;
    auto pvch = std::make_unique<std::vector<unsigned char>>(vchTx);
    const std::vector<unsigned char>* pStored = pvch.get();
    mapTxOrphans.emplace(hash, std::move(pvch));
    nOrphanTxBytes += pStored->size();
    for (const CTxIn& txin : tx.vin) mapTxOrphansByPrev.emplace(txin.prevout.hash, pStored);
    PruneOrphanTxs();
}

void EraseOrphanTx(const uint256& hashTx) {
    auto it = mapTxOrphans.find(hashTx);
    if (it == mapTxOrphans.end()) return;
    const std::vector<unsigned char>* pStored = it->second.get();
    CTransaction tx;
    if (ParseTransaction(*pStored, tx)) {
        for (const CTxIn& txin : tx.vin) {
            auto range = mapTxOrphansByPrev.equal_range(txin.prevout.hash);
            for (auto itPrev = range.first; itPrev != range.second;) {
                if (itPrev->second == pStored)
                    itPrev = mapTxOrphansByPrev.erase(itPrev);
                else
                    ++itPrev;
            }
        }
    } else {
        // The bytes parsed when they were added, so this cannot happen; never leave a dangling pointer.
        std::erase_if(mapTxOrphansByPrev, [pStored](const auto& entry) { return entry.second == pStored; });
    }
    nOrphanTxBytes -= std::min(nOrphanTxBytes, pStored->size());
    mapTxOrphans.erase(it);
}

void PruneOrphanTxs(size_t nLimit, size_t nMaxBytes) {
    // Every pass erases one transaction, so the loop ends once the map is empty at the latest.
    while (!mapTxOrphans.empty() && (mapTxOrphans.size() > nLimit || nOrphanTxBytes > nMaxBytes))
        EraseOrphanTx(RandomEntry(mapTxOrphans)->first);
}

uint256 OrphanChainRoot(const CBlock& block) {
    const CBlock* p = &block;
    for (;;) {
        auto it = mapBlockOrphans.find(p->hashPrevBlock);
        if (it == mapBlockOrphans.end()) break;
        p = it->second.get();
    }
    return p->GetHash();
}
