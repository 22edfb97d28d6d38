// Blocks: the block record (80-byte header and transactions) with its hash and merkle tree, the in-memory
// block index entry CBlockIndex, the context-free CheckBlock, the subsidy schedule BlockReward and the
// log text forms. CBlock is a value owned by one thread at a time; CBlockIndex entries are owned by
// mapBlockIndex and linked and read under csChain (both defined by the chain state, chain/chainstate.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "consensus/transaction.h"
#include "runtime/serialize.h"
#include "runtime/uint256.h"

// Bytes of a serialized block header.
constexpr size_t BLOCK_HEADER_SIZE = 80;

class CBlock {
public:
    // header
    int32_t nVersion = 1;
    uint256 hashPrevBlock;
    uint256 hashMerkleRoot;
    uint32_t nTime = 0;
    uint32_t nBits = 0;
    uint32_t nNonce = 0;

    std::vector<CTransaction> vtx;

    // Memory only: every level of the merkle tree, leaves first, root last. Filled by
    // ComputeMerkleTree (and on demand by MerkleBranchFor); stale once vtx changes until recomputed.
    mutable std::vector<uint256> vMerkleTree;

    // The transactions are left out of hashing and header-only streams.
    SERIALIZE_METHODS(obj) {
        READWRITE(obj.nVersion, obj.hashPrevBlock, obj.hashMerkleRoot, obj.nTime, obj.nBits, obj.nNonce);
        if (!(nType & (STREAM_HASH | STREAM_HEADER_ONLY))) {
            READWRITE(obj.vtx);
        } else if constexpr (decltype(ser_action)::ForRead()) {
            obj.vtx.clear();
        }
    }

    void SetNull() {
        nVersion = 1;
        hashPrevBlock.SetNull();
        hashMerkleRoot.SetNull();
        nTime = 0;
        nBits = 0;
        nNonce = 0;
        vtx.clear();
        vMerkleTree.clear();
    }
    bool IsNull() const { return nBits == 0; }

    // The 80 header bytes: the input of both the block hash and the proof-of-work hash.
    std::vector<unsigned char> HeaderBytes() const;

    // Hash256 of the header; names the block everywhere (the proof-of-work hash is a different one).
    uint256 GetHash() const;

    // Rebuilds vMerkleTree from vtx and returns the root (zero for a block without transactions). An odd
    // last node of a level is paired with itself.
    uint256 ComputeMerkleTree() const;

    // The sibling hashes from transaction nIndex up to the root, building the tree first if vMerkleTree is
    // empty. Together with the transaction's hash and nIndex they prove its place under the root.
    std::vector<uint256> MerkleBranchFor(unsigned int nIndex) const;

    // The multi-line log form: header fields, each transaction, and the merkle tree.
    std::string ToString() const;
    // Writes ToString() to the log.
    void print() const;
};

// The merkle root that a branch from MerkleBranchFor proves for the transaction hash at nIndex.
uint256 RootFromMerkleBranch(uint256 hash, const std::vector<uint256>& vMerkleBranch, unsigned int nIndex);

// One entry per known block, in memory only. Entries live for the whole process (except those of blocks
// that fail to connect); pprev and pnextBest point at other entries of mapBlockIndex and are not owned.
class CBlockIndex {
public:
    const uint256* pBlockHash = nullptr;  // the key of this entry in mapBlockIndex
    CBlockIndex* pprev = nullptr;         // parent; null for the genesis block
    CBlockIndex* pnextBest = nullptr;     // child on the best chain; null off it and at the tip
    uint32_t nFile = 0;                   // block file number
    uint32_t nBlockPos = 0;               // offset of the header within that file
    int32_t nHeight = 0;

    // copies of the header fields
    int32_t nVersion = 0;
    uint256 hashMerkleRoot;
    uint32_t nTime = 0;
    uint32_t nBits = 0;
    uint32_t nNonce = 0;

    CBlockIndex() = default;
    CBlockIndex(uint32_t nFileIn, uint32_t nBlockPosIn, const CBlock& block)
        : nFile(nFileIn),
          nBlockPos(nBlockPosIn),
          nVersion(block.nVersion),
          hashMerkleRoot(block.hashMerkleRoot),
          nTime(block.nTime),
          nBits(block.nBits),
          nNonce(block.nNonce) {}

    // *pBlockHash; zero while the entry is not yet keyed in the index.
    uint256 BlockHash() const { return pBlockHash ? *pBlockHash : uint256(); }

    // The header this entry was made from (hashPrevBlock from pprev).
    CBlock Header() const;

    // Whether the entry lies on the best chain ending at pindexTip.
    bool IsOnBestChain(const CBlockIndex* pindexTip) const {
        return pnextBest != nullptr || this == pindexTip;
    }

    // The median nTime of this entry and up to 10 predecessors.
    int64_t MedianPastTime() const;

    std::string ToString() const;
};

// The size rule CheckBlock applies first: at least one and at most BLOCK_SIZE_CAP transactions, and at
// most BLOCK_SIZE_CAP bytes serialized (network form).
bool IsWithinBlockSizeLimits(const CBlock& block);

// Context-free block validity, cheap checks first: size, timestamp not beyond NetworkTime() +
// BLOCK_FUTURE_ALLOWANCE, exactly one coinbase and it first, CheckTransaction of each transaction, the
// signature-operation cap, distinct transactions, nBits within the proof-of-work limit, then the RandomX
// hash of the header against nBits, and last the merkle root. Logs "ERROR: CheckBlock() : <reason>"
// (rate-limited, since peers send blocks at will) and returns false on the first failure.
bool CheckBlock(const CBlock& block);

// The subsidy at nHeight (BLOCK_SUBSIDY halved every SUBSIDY_HALVING_INTERVAL blocks, 0 from the 33rd
// halving on) plus nFees.
int64_t BlockReward(int nHeight, int64_t nFees);
