/*
 * Computes block hashes and merkle trees, and judges a block by the rules that need no knowledge
 * of its place in the chain. ComputeMerkleTree stores every level in one flat vector,
 * MerkleBranchFor picks siblings out of it, and RootFromMerkleBranch folds such a branch back into
 * the root. CheckBlock ties these together, running its tests from cheap to costly. The index
 * entry methods rebuild a header or walk back through pprev, and BlockReward derives the coinbase
 * allowance from height and fees.
 */
#include "consensus/block.h"

#include <algorithm>
#include <set>

#include "consensus/chainparams.h"
#include "consensus/difficulty.h"
#include "consensus/limits.h"
#include "consensus/randomx_pow.h"
#include "runtime/bignum.h"
#include "runtime/hash.h"
#include "runtime/util.h"

// STREAM_HEADER_ONLY makes the serializer leave out vtx; without it the proof-of-work input would
// include the transactions.
std::vector<unsigned char> CBlock::HeaderBytes() const {
    CDataStream ss(STREAM_HEADER_ONLY, STREAM_VERSION);
    ss << *this;
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

uint256 CBlock::GetHash() const {
    return HashOfSerialization(*this);
}

// Levels lie one after another, with j the start of the current one. Three transactions fill slots
// 0 to 2, their parents slots 3 and 4 (slot 4 being leaf 2 hashed with itself), and the root slot
// 5.
uint256 CBlock::ComputeMerkleTree() const {
    vMerkleTree.clear();
    vMerkleTree.reserve(vtx.size() * 2 + 16);
    for (const CTransaction& tx : vtx) vMerkleTree.push_back(tx.GetHash());
    size_t j = 0;
    for (size_t nSize = vtx.size(); nSize > 1; nSize = (nSize + 1) / 2) {
        for (size_t i = 0; i < nSize; i += 2) {
            // An odd last node has no right neighbour, so the index is held at the last node and
            // pairs it with itself.
            const size_t i2 = std::min(i + 1, nSize - 1);
            // Copies: push_back may move the tree while the two nodes are being read.
            const uint256 a = vMerkleTree[j + i], b = vMerkleTree[j + i2];
            vMerkleTree.push_back(Hash256(std::span<const unsigned char>(a.begin(), a.end()),
                                          std::span<const unsigned char>(b.begin(), b.end())));
        }
        j += nSize;
    }
    return vMerkleTree.empty() ? uint256() : vMerkleTree.back();
}

// Flipping the lowest bit of nIndex gives the sibling, and halving it gives the parent's place in
// the next level. With three transactions and nIndex 2, the sibling 3 is held to 2, so leaf 2
// itself is taken; nIndex becomes 1 and the next sibling is slot 3. nIndex must be below
// vtx.size().
std::vector<uint256> CBlock::MerkleBranchFor(unsigned int nIndex) const {
    if (vMerkleTree.empty()) ComputeMerkleTree();
    std::vector<uint256> vMerkleBranch;
    size_t j = 0;
    for (size_t nSize = vtx.size(); nSize > 1; nSize = (nSize + 1) / 2) {
        const size_t i = std::min(static_cast<size_t>(nIndex ^ 1), nSize - 1);
        vMerkleBranch.push_back(vMerkleTree[j + i]);
        nIndex >>= 1;
        j += nSize;
    }
    return vMerkleBranch;
}

// A set low bit means the running hash is the right-hand child. For nIndex 2 the first step hashes
// (h, x) and the second, with nIndex 1, hashes (x, h). The order must mirror ComputeMerkleTree or
// the root differs. An empty branch returns the hash itself, as for a block with one transaction.
uint256 RootFromMerkleBranch(uint256 hash, const std::vector<uint256>& vMerkleBranch, unsigned int nIndex) {
    for (const uint256& other : vMerkleBranch) {
        const std::span<const unsigned char> h(hash.begin(), hash.end()), x(other.begin(), other.end());
        hash = (nIndex & 1) ? Hash256(x, h) : Hash256(h, x);
        nIndex >>= 1;
    }
    return hash;
}

std::string CBlock::ToString() const {
    std::string str = StrFormat(
        "CBlock(hash=%s, ver=%d, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, nNonce=%u, "
        "vtx=%d)\n",
        ShortHex(GetHash(), 14).c_str(), nVersion, ShortHex(hashPrevBlock, 14).c_str(),
        ShortHex(hashMerkleRoot, 6).c_str(), nTime, nBits, nNonce, static_cast<int>(vtx.size()));
    for (const CTransaction& tx : vtx) str += "  " + tx.ToString();
    str += "  vMerkleTree: ";
    // Prints the tree as it currently stands; nothing is computed here, so it may be empty.
    for (const uint256& hash : vMerkleTree) str += ShortHex(hash, 6) + " ";
    str += "\n";
    return str;
}

void CBlock::print() const {
    WriteLog("%s", ToString().c_str());
}

CBlock CBlockIndex::Header() const {
    CBlock block;
    block.nVersion = nVersion;
    // Without a parent the field keeps its zero value, which is what the genesis header carries.
    if (pprev) block.hashPrevBlock = pprev->BlockHash();
    block.hashMerkleRoot = hashMerkleRoot;
    block.nTime = nTime;
    block.nBits = nBits;
    block.nNonce = nNonce;
    return block;
}

// Near the genesis block fewer than 11 times are available. The list holds at least this entry's
// own time, so the index below is valid. With an even count the upper middle is taken: of four
// sorted times, the third.
int64_t CBlockIndex::MedianPastTime() const {
    constexpr int nMedianSpan = 11;
    std::vector<int64_t> vTimes;
    vTimes.reserve(nMedianSpan);
    for (const CBlockIndex* pindex = this; pindex && vTimes.size() < nMedianSpan; pindex = pindex->pprev) {
        vTimes.push_back(pindex->nTime);
    }
    std::sort(vTimes.begin(), vTimes.end());
    return vTimes[vTimes.size() / 2];
}

std::string CBlockIndex::ToString() const {
    return StrFormat(
        "CBlockIndex(pprev=%p, pnextBest=%p, nFile=%u, nBlockPos=%u, nHeight=%d, merkle=%s, hashBlock=%s)",
        static_cast<const void*>(pprev), static_cast<const void*>(pnextBest), nFile, nBlockPos, nHeight,
        ShortHex(hashMerkleRoot, 6).c_str(), ShortHex(BlockHash(), 14).c_str());
}

bool IsWithinBlockSizeLimits(const CBlock& block) {
    // The order matters: the transaction count is bounded before the whole block is measured by
    // serializing it.
    return !block.vtx.empty() && block.vtx.size() <= BLOCK_SIZE_CAP &&
           SerializedLength(block, STREAM_NET) <= BLOCK_SIZE_CAP;
}

bool CheckBlock(const CBlock& block) {
    // Everything before the proof-of-work hash is cheap, so a malformed block costs no RandomX hash.
    if (!IsWithinBlockSizeLimits(block)) return LOG_ERROR_RATE_LIMITED("CheckBlock() : size limits failed");

    // The allowance is taken off the block's 32-bit time rather than added to the network time, which
    // may lie anywhere up to the 64-bit limit: neither side can overflow.
    if (static_cast<int64_t>(block.nTime) - BLOCK_FUTURE_ALLOWANCE > NetworkTime()) {
        return LOG_ERROR_RATE_LIMITED("CheckBlock() : block timestamp too far in the future");
    }

    // Reading vtx[0] relies on the size check above having refused an empty block.
    if (!block.vtx[0].IsCoinbaseTx())
        return LOG_ERROR_RATE_LIMITED("CheckBlock() : first tx is not coinbase");
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i].IsCoinbaseTx())
            return LOG_ERROR_RATE_LIMITED("CheckBlock() : more than one coinbase");
    }

    for (const CTransaction& tx : block.vtx) {
        if (!CheckTransaction(tx)) return LOG_ERROR_RATE_LIMITED("CheckBlock() : CheckTransaction failed");
    }

    // At most BLOCK_SIZE_CAP scripts of at most BLOCK_SIZE_CAP bytes: the sum fits 64 bits easily.
    uint64_t nSigOps = 0;
    for (const CTransaction& tx : block.vtx) nSigOps += TransactionSigOps(tx);
    if (nSigOps > BLOCK_SIGOP_CAP)
        return LOG_ERROR_RATE_LIMITED("CheckBlock() : out-of-bounds signature operation count");

    // Because an odd node is paired with itself, the lists a, b, c and a, b, c, c have the same
    // merkle root. The root comparison cannot tell them apart, so repeats are refused here.
    std::set<uint256> setHashes;
    for (const CTransaction& tx : block.vtx) {
        if (!setHashes.insert(tx.GetHash()).second)
            return LOG_ERROR_RATE_LIMITED("CheckBlock() : duplicate transaction in block");
    }

    // A zero or negative target (sign bit set in nBits) would otherwise pass the hash comparison on its
    // magnitude; no honest block carries one.
    const CBigNum bnTarget = CBigNum::FromCompactTarget(block.nBits);
    if (bnTarget.IsZero() || bnTarget.IsNegative() || bnTarget > Params().bnPowLimit) {
        return LOG_ERROR_RATE_LIMITED("CheckBlock() : nBits below minimum work");
    }

    const std::vector<unsigned char> vchHeader = block.HeaderBytes();
    // Shows only that the hash meets the nBits the block claims for itself. Whether that is the
    // required value depends on the preceding blocks and is not decided here.
    if (!HashMeetsTarget(RandomXHash(vchHeader.data(), vchHeader.size()), block.nBits)) {
        return LOG_ERROR_RATE_LIMITED("CheckBlock() : RandomX proof-of-work does not match nBits");
    }

    // The header hash covers the transactions only through hashMerkleRoot, so this comparison is
    // what binds vtx to the proof of work. It also refills vMerkleTree, which is mutable, although
    // the block is const.
    if (block.ComputeMerkleTree() != block.hashMerkleRoot)
        return LOG_ERROR_RATE_LIMITED("CheckBlock() : hashMerkleRoot mismatch");

    return true;
}

int64_t BlockReward(int nHeight, int64_t nFees) {
    int64_t nSubsidy = BLOCK_SUBSIDY;
    // Integer division steps the count at exact multiples: the last height before
    // SUBSIDY_HALVING_INTERVAL still gives 0, and twice the interval gives 2, a quarter of the
    // subsidy. Negative heights count as no halving.
    const int nHalvings = nHeight < 0 ? 0 : nHeight / SUBSIDY_HALVING_INTERVAL;
    // Shifting a 64-bit value by 64 or more is undefined; the subsidy is long gone by then anyway.
    nSubsidy = nHalvings >= 63 ? 0 : nSubsidy >> nHalvings;
    return nSubsidy + nFees;
}
