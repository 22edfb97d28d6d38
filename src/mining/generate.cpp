#include "mining/generate.h"

#include <memory>
#include <utility>
#include <vector>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "consensus/randomx_pow.h"
#include "mining/blocktemplate.h"
#include "mining/noncesearch.h"
#include "runtime/bignum.h"
#include "runtime/sync.h"
#include "runtime/util.h"
#include "wallet/keypool.h"
#include "wallet/wallet.h"

int GenerateBlocks(int nBlocks) {
    ReacceptWalletTxs();

    // Nothing here builds the dataset, so this VM reads the 256 MB cache: light mode.
    CRandomXVM vm = RandomXCreateVM();
    if (!vm) {
        WriteLog("Generate: failed to create RandomX VM\n");
        return 1;
    }
    auto hashHeader = [&vm](const unsigned char* pHeader) {
        return RandomXHashWith(vm, pHeader, BLOCK_HEADER_SIZE);
    };

    CBigNum bnExtraNonce(0);
    std::vector<unsigned char> vchPayout = GetKeyFromPool();
    for (int nGenerated = 0; nGenerated < nBlocks;) {
        CBlockTemplate tmpl = CreateBlockTemplate(vchPayout, bnExtraNonce);
        const uint256 hashTarget = CBigNum::FromCompactTarget(tmpl.pblock->nBits).ToUint256();
        uint256 hashPow;
        const SearchOutcome outcome = SearchNonce(
            *tmpl.pblock, hashTarget, CSearchWatch::ForTemplate(tmpl, false), hashHeader, hashPow);
        // Nothing else runs in this process, so only an exhausted nonce range or an old template
        // ends a search early; both mean a fresh template.
        if (outcome == SearchOutcome::SHUTDOWN) return 1;
        if (outcome != SearchOutcome::FOUND) continue;

        LOCK(csChain);
        if (tmpl.pindexPrev != pindexBest) continue;
        const uint256 hashBlock = tmpl.pblock->GetHash();
        if (!ProcessBlock(nullptr, std::move(tmpl.pblock)) || hashBestChain != hashBlock) {
            WriteLog("Generate: the chain did not accept block %s\n", hashBlock.ToHex().c_str());
            return 1;
        }
        WriteLog("generated block %d %s\n", nBestChainHeight, hashBlock.ToHex().c_str());
        ++nGenerated;
        if (nGenerated < nBlocks) vchPayout = GetKeyFromPool();
    }
    return 0;
}
