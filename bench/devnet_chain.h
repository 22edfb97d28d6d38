// For the chain benches: a development-chain data directory opened in this process, and a chain of
// blocks with signed transactions mined onto it through ProcessBlock. Header only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "consensus/chainparams.h"
#include "consensus/difficulty.h"
#include "consensus/key.h"
#include "consensus/randomx_pow.h"
#include "consensus/script.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "storage/db.h"

namespace devnetchain {

inline std::string MakeTempDir() {
    char templ[] = "/tmp/orvbench.XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return templ;
}

// Points this process at the devnet directory under strDir (the layout a node started with
// /datadir=strDir /devnet uses) and loads its chain, creating the genesis block in an empty one.
inline void OpenStore(const std::string& strDir) {
    ResetSettings();
    strDataDir = strDir;
    fDevnet = true;
    nCheckBlocks = 1;
    SelectParams(true);
    ::mkdir((strDir + "/devnet").c_str(), 0755);
    LOCK(csChain);
    ResetChainState();
    if (!LoadBlockIndex(true)) {
        std::fprintf(stderr, "LoadBlockIndex failed\n");
        std::exit(1);
    }
}

// Flushes and closes the database environment, leaving the directory as a stopped node leaves it.
inline void CloseStore() {
    LOCK(csChain);
    DBFlush(true);
    ResetChainState();
}

inline CTransaction Spend(const std::vector<std::pair<CTransaction, uint32_t>>& vPrev, const CKey& key,
                          const std::vector<CTxOut>& vout) {
    CTransaction tx;
    for (const auto& [txPrev, n] : vPrev) tx.vin.emplace_back(COutPoint(txPrev.GetHash(), n));
    tx.vout = vout;
    for (unsigned int i = 0; i < vPrev.size(); ++i) {
        std::vector<unsigned char> vchSig;
        key.Sign(SignatureHash(vPrev[i].first.vout[vPrev[i].second].scriptPubKey, tx, i, SIGHASH_ALL),
                 vchSig);
        vchSig.push_back(SIGHASH_ALL);
        tx.vin[i].scriptSig = CScript() << vchSig;
    }
    return tx;
}

// Mines nBlocks on the open store's genesis block: from height 101 on, each block splits the coinbase of
// the block 100 below into four outputs and spends the four outputs of the previous block's split.
// Block times are 125 s apart from the genesis block's.
inline std::vector<CBlock> BuildChain(int nBlocks, const CKey& key) {
    std::vector<CBlock> vBlocks;
    const CScript script = PayToKeyScript(key.GetPubKey());
    std::vector<CTransaction> vSplits;  // per height (index 0 unused)
    vSplits.resize(nBlocks + 1);
    for (int nHeight = 1; nHeight <= nBlocks; ++nHeight) {
        LOCK(csChain);
        CBlock block;
        CTransaction txCoinbase;
        txCoinbase.vin.emplace_back(COutPoint(), CScript() << int64_t{nHeight} << int64_t{4242});
        txCoinbase.vout.emplace_back(BlockReward(nHeight, 0), script);
        block.vtx.push_back(txCoinbase);
        if (nHeight > 100) {
            const CTransaction& txMature = vBlocks[nHeight - 101].vtx[0];
            const int64_t nQuarter = txMature.vout[0].nValue / 4;
            CTransaction txSplit = Spend({{txMature, 0}}, key,
                                         {CTxOut(nQuarter, script), CTxOut(nQuarter, script),
                                          CTxOut(nQuarter, script), CTxOut(nQuarter, script)});
            block.vtx.push_back(txSplit);
            vSplits[nHeight] = txSplit;
            if (!vSplits[nHeight - 1].IsNull()) {
                for (uint32_t n = 0; n < 4; ++n)
                    block.vtx.push_back(
                        Spend({{vSplits[nHeight - 1], n}}, key, {CTxOut(nQuarter - 1000, script)}));
            }
        }
        block.hashPrevBlock = hashBestChain;
        block.nTime = pindexBest->nTime + 125;
        block.nBits = GetNextWorkRequired(pindexBest);
        block.hashMerkleRoot = block.ComputeMerkleTree();
        while (!HashMeetsTarget(RandomXHash(block.HeaderBytes().data(), 80), block.nBits)) ++block.nNonce;
        if (!ProcessBlock(nullptr, std::make_unique<CBlock>(block))) {
            std::fprintf(stderr, "block %d refused while building\n", nHeight);
            std::exit(1);
        }
        vBlocks.push_back(block);
    }
    return vBlocks;
}

}  // namespace devnetchain
