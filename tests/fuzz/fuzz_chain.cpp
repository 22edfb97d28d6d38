/*
 * Mines a short chain on the genesis block by handing each finished block to ProcessBlock and
 * reading pindexBest again for the parent of the next one.
 */
#include "fuzz_chain.h"

#include <memory>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "consensus/block.h"
#include "consensus/difficulty.h"
#include "consensus/key.h"
#include "consensus/randomx_pow.h"
#include "consensus/script.h"
#include "fuzz_util.h"
#include "runtime/sync.h"

namespace fuzz {

void OpenDevnetChain(int nBlocks) {
    UseTempDataDir();
    ResetChainState();
    LOCK(csChain);
    Check(LoadBlockIndex(true), "the development chain does not load");
    CKey key;
    key.MakeNewKey();
    for (int i = 0; i < nBlocks; ++i) {
        const CBlockIndex* pprev = pindexBest;
        const int nHeight = pprev->nHeight + 1;
        CTransaction coinbase;
        // Height and counter make each coinbase, and so its hash, differ although every block pays
        // the same key.
        coinbase.vin.emplace_back(COutPoint(), CScript() << int64_t{nHeight} << int64_t{i + 1});
        coinbase.vout.emplace_back(BlockReward(nHeight, 0), PayToKeyScript(key.GetPubKey()));
        auto pBlock = std::make_unique<CBlock>();
        pBlock->hashPrevBlock = pprev->BlockHash();
        pBlock->nTime = pprev->nTime + 125;
        pBlock->nBits = GetNextWorkRequired(pprev);
        pBlock->vtx.push_back(coinbase);
        pBlock->hashMerkleRoot = pBlock->ComputeMerkleTree();
        // The header bytes are taken anew on each try because the nonce is part of them. The
        // Merkle root has to be set before the search, since changing it afterwards would undo the
        // work found.
        for (;;) {
            const std::vector<unsigned char> vchHeader = pBlock->HeaderBytes();
            if (HashMeetsTarget(RandomXHash(vchHeader.data(), vchHeader.size()), pBlock->nBits)) break;
            ++pBlock->nNonce;
        }
        Check(ProcessBlock(nullptr, std::move(pBlock)), "a mined block is refused");
    }
    // Genesis has height 0, so three mined blocks must end at height 3.
    Check(nBestChainHeight == nBlocks, "the development chain did not grow");
}

}  // namespace fuzz
