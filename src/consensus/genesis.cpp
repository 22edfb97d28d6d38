/*
 * Builds the selected network's first block from its parameters, transaction first because the
 * header commits to it through the merkle root. The check compares the block's hash with the
 * built-in one and starts the nonce search only on a difference. The search edits the caller's
 * block in place, and the final assertions then decide whether the process may go on.
 */
#include "consensus/genesis.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "consensus/chainparams.h"
#include "consensus/difficulty.h"
#include "consensus/randomx_pow.h"
#include "runtime/util.h"

namespace {

// Stays in force in release builds: a node must never start on a genesis block other than the one
// its constants name.
[[noreturn]] void GenesisAssertionFailed(const char* pszExpr, const char* pszFile, int nLine) {
    WriteLog("%s:%d: Assertion `%s' failed.\n", pszFile, nLine, pszExpr);
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", pszFile, nLine, pszExpr);
    std::fflush(stderr);
    std::abort();
}

// Unlike the standard assert, this does not depend on NDEBUG; #expr puts the failed condition's
// own text in the message.
#define GENESIS_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : GenesisAssertionFailed(#expr, __FILE__, __LINE__))

}  // namespace

CTransaction BuildGenesisTransaction() {
    const CChainParams& params = Params();

    // 0x1d00ffff and 4 are pushed as raw data (the 4 deliberately not as OP_4), then the text.
    CScript scriptSig;
    // Each push is a length byte and its data: 04 then FF FF 00 1D (0x1d00ffff, low byte first),
    // and 01 then 04.
    const unsigned char prefix[] = {0x04, 0xFF, 0xFF, 0x00, 0x1D, 0x01, 0x04};
    scriptSig.insert(scriptSig.end(), std::begin(prefix), std::end(prefix));
    const size_t nTextLen = std::strlen(GENESIS_TIMESTAMP_TEXT);
    // A single length byte is a direct push only up to 75 bytes; the text has 62, so the script
    // totals 7 + 1 + 62 = 70.
    scriptSig.push_back(static_cast<unsigned char>(nTextLen));
    scriptSig.insert(scriptSig.end(), GENESIS_TIMESTAMP_TEXT, GENESIS_TIMESTAMP_TEXT + nTextLen);

    CScript scriptPubKey;
    scriptPubKey.push_back(static_cast<unsigned char>(params.vchGenesisPubKey.size()));
    scriptPubKey.insert(scriptPubKey.end(), params.vchGenesisPubKey.begin(), params.vchGenesisPubKey.end());
    scriptPubKey.push_back(OP_CHECKSIG);

    CTransaction tx;
    tx.nVersion = 1;
    tx.vin.emplace_back(COutPoint(), scriptSig, 0xFFFFFFFF);
    tx.vout.emplace_back(50 * UNITS_PER_COIN, scriptPubKey);
    tx.nLockTime = 0;
    return tx;
}

CBlock BuildGenesisBlock() {
    const CChainParams& params = Params();
    CBlock block;
    block.vtx.push_back(BuildGenesisTransaction());
    block.nVersion = 1;
    block.hashPrevBlock.SetNull();
    block.hashMerkleRoot = block.ComputeMerkleTree();
    block.nTime = params.nGenesisTime;
    block.nBits = params.nGenesisBits;
    block.nNonce = params.nGenesisNonce;
    return block;
}

void SearchGenesisBlock(CBlock& block) {
    WriteLog("Mining Orvalith genesis block (RandomX)...\n");
    uint256 hashPow;
    for (;;) {
        // Serialized anew on each pass, since the nonce or time has changed.
        const std::vector<unsigned char> vchHeader = block.HeaderBytes();
        hashPow = RandomXHash(vchHeader.data(), vchHeader.size());
        if (HashMeetsTarget(hashPow, block.nBits)) break;
        if ((block.nNonce & 0x3FF) == 0) WriteLog("nonce %u\r", block.nNonce);
        // Unsigned wrap from 0xFFFFFFFF to 0 means every nonce was tried for this nTime; a new
        // time gives fresh headers.
        if (++block.nNonce == 0) {
            WriteLog("nonce overflow, incrementing nTime\n");
            ++block.nTime;
        }
    }
    WriteLog("\n=== ORVALITH GENESIS (RandomX) FOUND ===\n");
    WriteLog("nTime   = %u\n", block.nTime);
    WriteLog("nNonce  = %u  (0x%08x)\n", block.nNonce, block.nNonce);
    WriteLog("powhash = %s\n", hashPow.ToHex().c_str());
    WriteLog("hash    = %s\n", block.GetHash().ToHex().c_str());
    WriteLog("merkle  = %s\n", block.hashMerkleRoot.ToHex().c_str());
    WriteLog("========================================\n");
}

void CheckGenesisBlock(CBlock& block) {
    const uint256 hashGenesisBlock = Params().hashGenesisBlock;
    const uint256 hashGenesisMerkleRoot = Params().hashGenesisMerkleRoot;
    if (block.GetHash() != hashGenesisBlock) SearchGenesisBlock(block);
    // The search never touches the merkle root, so a wrong transaction or root constant still
    // fails here, before the broader hash check.
    GENESIS_ASSERT(block.hashMerkleRoot == hashGenesisMerkleRoot);
    GENESIS_ASSERT(block.GetHash() == hashGenesisBlock);
}
