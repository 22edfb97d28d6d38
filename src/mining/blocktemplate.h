// Block templates for the local miners: the coinbase that pays a miner's key, the selection of memory-pool
// transactions by passes over mapTransactions, and a complete unsolved block on the current tip. Owns no
// globals; reads the chain state under csChain and the pool under csMemPool (taken inside csChain). Called
// by the solo mining threads, /generate on the main thread, and the pool server's job builder.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "consensus/block.h"
#include "consensus/script.h"
#include "consensus/transaction.h"
#include "runtime/bignum.h"

class CBlockIndex;

// The coinbase scriptSig of a template: the new block's height and its nBits as script integers, then the
// extra nonce as a data push of its script-number bytes. The height and the extra nonce keep coinbases of
// different blocks and of successive templates distinct.
CScript CoinbaseScriptSig(int nHeight, uint32_t nBits, const CBigNum& bnExtraNonce);

// A coinbase with that scriptSig and one pay-to-key output to vchPubKey of value nValue.
CTransaction CoinbaseTransaction(int nHeight, uint32_t nBits, const CBigNum& bnExtraNonce,
                                 const std::vector<unsigned char>& vchPubKey, int64_t nValue);

// Appends memory-pool transactions to block (whose vtx holds the coinbase and nothing else) and returns
// their fees in nFeesRet. Passes over the pool in hash order repeat while the previous pass added
// something, so a child whose parent sorts after it joins one pass later. A transaction joins when it is
// final at the current height, not a coinbase, and its inputs connect in template mode against the chain
// and the transactions already chosen, with at least its minimum fee (free for small transactions while
// the block holds fewer than 100). Transactions that would take the block past BLOCK_SIZE_CAP bytes or
// BLOCK_SIGOP_CAP signature operations are left out, because a block over either cap can never be
// accepted and the work spent on it would be lost. Requires csChain; takes csMemPool. Never fails: at
// worst nothing is added.
void SelectTemplateTransactions(CBlock& block, int64_t& nFeesRet);

// An unsolved block on the tip, with what the nonce search needs to tell when it has gone stale.
struct CBlockTemplate {
    std::unique_ptr<CBlock> pblock;
    const CBlockIndex* pindexPrev = nullptr;  // the tip it builds on; null on an empty chain
    uint32_t nPoolUpdatesLast = 0;            // nPoolUpdates when it was built
    int64_t nTimeFloor = 0;                   // MedianPastTime(prev) + 1; 0 on an empty chain
    int64_t nFees = 0;
};

// Builds a template on the current tip that pays vchPubKey: the coinbase (with bnExtraNonce incremented
// first), the selected pool transactions, the block reward plus their fees, the merkle root, nBits as
// required, nTime = max(nTimeFloor, NetworkTime()) and nNonce 1. Takes csChain (and csMemPool inside it)
// so that the tip, the pool and the height it pays for agree.
CBlockTemplate CreateBlockTemplate(const std::vector<unsigned char>& vchPubKey, CBigNum& bnExtraNonce);

// The time a block on the template's parent carries now: max(nTimeFloor, NetworkTime()).
uint32_t TemplateTime(int64_t nTimeFloor);
