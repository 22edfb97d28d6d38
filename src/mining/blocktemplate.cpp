/*
 * Builds unsolved blocks for nonce searches. CreateBlockTemplate fixes the tip under csChain, puts
 * a zero-value coinbase first, lets SelectTemplateTransactions append pool transactions behind it,
 * and then fills in the reward and the header. The order matters: selection counts the coinbase's
 * size and signature operations, the reward needs the selected fees, and the merkle root needs the
 * final coinbase.
 */
#include "mining/blocktemplate.h"

#include <algorithm>
#include <map>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "chain/spends.h"
#include "consensus/difficulty.h"
#include "consensus/limits.h"
#include "consensus/randomx_pow.h"
#include "runtime/serialize.h"
#include "runtime/sync.h"
#include "runtime/util.h"
#include "storage/txdb.h"

namespace {

// Below this many transactions (coinbase included) small transactions may be free.
constexpr size_t FREE_TRANSACTION_SLOTS = 100;

// Bytes the transaction count prefix may take: a block never holds more than BLOCK_SIZE_CAP
// transactions, so the prefix is at most 0xFE and four bytes.
constexpr size_t MAX_COUNT_PREFIX_SIZE = 5;

}  // namespace

CScript CoinbaseScriptSig(int nHeight, uint32_t nBits, const CBigNum& bnExtraNonce) {
    // Widening nBits to int64_t keeps it non-negative even when its top bit is set.
    return CScript() << int64_t{nHeight} << int64_t{nBits} << bnExtraNonce.ToScriptBytes();
}

CTransaction CoinbaseTransaction(int nHeight, uint32_t nBits, const CBigNum& bnExtraNonce,
                                 const std::vector<unsigned char>& vchPubKey, int64_t nValue) {
    CTransaction tx;
    tx.vin.emplace_back(COutPoint(), CoinbaseScriptSig(nHeight, nBits, bnExtraNonce), 0xFFFFFFFF);
    tx.vout.emplace_back(nValue, PayToKeyScript(vchPubKey));
    return tx;
}

void SelectTemplateTransactions(CBlock& block, int64_t& nFeesRet) {
    nFeesRet = 0;
    // CreateBlockTemplate already holds csChain here, so this lock is taken recursively; csMemPool
    // must come after it.
    LOCK(csChain);
    LOCK(csMemPool);
    CTxDB txdb("r");

    // Room left under the caps once the header, the largest count prefix and what the block already
    // holds (the coinbase) are counted.
    size_t nBlockSize = BLOCK_HEADER_SIZE + MAX_COUNT_PREFIX_SIZE;
    unsigned int nBlockSigOps = 0;
    for (const CTransaction& tx : block.vtx) {
        nBlockSize += SerializedLength(tx, STREAM_NET);
        nBlockSigOps += TransactionSigOps(tx);
    }

    // Carries the spends of the chosen transactions from one candidate to the next, so a later one
    // can spend their outputs but not an input they already used.
    std::map<uint256, CTxIndex> mapTestPool;
    // Indexed by position in mapTransactions, which works only while csMemPool keeps the map
    // unchanged across passes.
    std::vector<bool> vAdded(mapTransactions.size(), false);
    int64_t nFees = 0;
    // If a child sorts before its parent, pass 1 rejects the child and adds the parent, pass 2
    // adds the child, and pass 3 adds nothing and ends the loop.
    for (bool fFoundSomething = true; fFoundSomething;) {
        fFoundSomething = false;
        size_t nEntry = 0;
        for (auto it = mapTransactions.begin(); it != mapTransactions.end(); ++it, ++nEntry) {
            if (vAdded[nEntry]) continue;
            const CTransaction& tx = it->second;
            if (tx.IsCoinbaseTx() || !tx.IsLockTimeFinal(nBestChainHeight)) continue;

            const size_t nTxSize = SerializedLength(tx, STREAM_NET);
            const unsigned int nTxSigOps = TransactionSigOps(tx);
            // Landing exactly on a cap is allowed. An oversized candidate is skipped rather than
            // ending the pass, since a smaller one may still fit.
            if (nBlockSize + nTxSize > BLOCK_SIZE_CAP || nBlockSigOps + nTxSigOps > BLOCK_SIGOP_CAP) continue;

            // The size includes the coinbase: the free allowance applies while vtx holds up to 99
            // entries and ends at 100.
            const int64_t nMinFee = tx.MinimumFee(block.vtx.size() < FREE_TRANSACTION_SLOTS);
            // A failing transaction may have recorded some of its spends before it failed; only a
            // complete success is kept.
            std::map<uint256, CTxIndex> mapTestPoolTmp(mapTestPool);
            int64_t nFeesTmp = nFees;
            if (!ConnectInputs(tx, txdb, mapTestPoolTmp, CDiskTxPos::MemPool(), pindexBest, nFeesTmp, false,
                               true, nMinFee))
                continue;
            mapTestPool.swap(mapTestPoolTmp);
            nFees = nFeesTmp;
            block.vtx.push_back(tx);
            nBlockSize += nTxSize;
            nBlockSigOps += nTxSigOps;
            vAdded[nEntry] = true;
            fFoundSomething = true;
        }
    }
    nFeesRet = nFees;
}

uint32_t TemplateTime(int64_t nTimeFloor) {
    return static_cast<uint32_t>(std::max(nTimeFloor, NetworkTime()));
}

CBlockTemplate CreateBlockTemplate(const std::vector<unsigned char>& vchPubKey, CBigNum& bnExtraNonce) {
    CBlockTemplate tmpl;
    tmpl.pblock = std::make_unique<CBlock>();
    CBlock& block = *tmpl.pblock;

    LOCK(csChain);
    // Read before selection, so a pool change after this point shows as a difference from the
    // recorded count.
    tmpl.nPoolUpdatesLast = nPoolUpdates;
    tmpl.pindexPrev = pindexBest;
    const uint32_t nBits = GetNextWorkRequired(tmpl.pindexPrev);
    const int nHeight = tmpl.pindexPrev ? tmpl.pindexPrev->nHeight + 1 : 0;

    // Advances the caller's counter, so repeated templates for one key on one tip still differ.
    ++bnExtraNonce;
    block.vtx.push_back(CoinbaseTransaction(nHeight, nBits, bnExtraNonce, vchPubKey, 0));
    SelectTemplateTransactions(block, tmpl.nFees);
    // Must precede ComputeMerkleTree, because changing the output value changes the coinbase hash.
    block.vtx[0].vout[0].nValue = BlockReward(nHeight, tmpl.nFees);

    block.nBits = nBits;
    block.hashPrevBlock = tmpl.pindexPrev ? tmpl.pindexPrev->BlockHash() : uint256();
    block.hashMerkleRoot = block.ComputeMerkleTree();
    tmpl.nTimeFloor = tmpl.pindexPrev ? tmpl.pindexPrev->MedianPastTime() + 1 : 0;
    block.nTime = TemplateTime(tmpl.nTimeFloor);
    block.nNonce = 1;
    return tmpl;
}
