// A development-chain node in a temporary data directory, for tests of the chain and of everything built
// on it: settings pointed at the directory (devnet parameters, strDataDir), the block index loaded (which
// stores the genesis block), blocks built, mined in light mode and submitted through ProcessBlock, signed
// spends, and restarts that close everything and reload the chain from disk. Runs on the test's thread,
// holding csChain around every chain call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/chainhooks.h"
#include "consensus/block.h"
#include "consensus/key.h"
#include "consensus/script.h"
#include "consensus/transaction.h"
#include "runtime/util.h"
#include "storage/txdb.h"
#include "support/seam_util.h"
#include "support/test_support.h"

class CBlockIndex;
class CPeer;

namespace orvtest {

// A block that the chain has not been given, with a stand-in index entry of its own (hash, height, time,
// bits, parent) that BuildBlock can build on: blocks built on it are orphans until this block arrives.
// Neither copied nor moved, since the entry points at the hash beside it.
struct UnindexedBlock {
    UnindexedBlock(const CBlock& blockIn, CBlockIndex* pprev);
    UnindexedBlock(const UnindexedBlock&) = delete;
    UnindexedBlock& operator=(const UnindexedBlock&) = delete;

    const CBlock block;
    const uint256 hash;
    CBlockIndex index;
};

class DevnetChain {
public:
    // Points the settings at a fresh directory and selects the development chain; call Open() next.
    // nCheckBlocks starts at 2 so that restarts stay fast; tests that study re-verification raise it.
    DevnetChain();
    // Closes the chain and the database environment and restores the main-network settings.
    ~DevnetChain();
    DevnetChain(const DevnetChain&) = delete;
    DevnetChain& operator=(const DevnetChain&) = delete;

    // LoadBlockIndex on the directory (storing the genesis block the first time).
    bool Open();
    // Flushes and closes the database environment and forgets every in-memory chain table.
    void Close();
    // Close, then Open: the chain as a freshly started node sees it.
    bool Restart();

    // The data directory the node uses (the devnet subdirectory of the temporary directory).
    const std::string& DataDir() const { return strDir; }
    std::string File(const std::string& name) const { return strDir + "/" + name; }

    // Timestamp for a block on pprev: 125 s after it, so that each block is above the median of the past 11.
    static uint32_t NextTime(const CBlockIndex* pprev);

    // A block on pprev (the tip when null) whose coinbase pays the full subsidy to key and carries a unique
    // extra nonce, then the transactions given; nBits as required, merkle root set, solved. nTime 0 means
    // NextTime(pprev).
    CBlock BuildBlock(const CBlockIndex* pprev, const CKey& keyCoinbase,
                      const std::vector<CTransaction>& vtx = {}, uint32_t nTime = 0);
    // BuildBlock on pprev (the tip when null; may be another unindexed block's entry) kept from the chain,
    // for a test that builds orphans on it.
    UnindexedBlock BuildUnindexedBlock(CBlockIndex* pprev, const CKey& keyCoinbase);
    // Recomputes the merkle root and searches a nonce that meets nBits.
    static void Solve(CBlock& block);

    // ProcessBlock of a copy, under csChain.
    bool Submit(const CBlock& block, CPeer* pPeer = nullptr);
    // BuildBlock on the tip and Submit; the new block is returned (and nothing checked).
    CBlock Extend(const CKey& keyCoinbase, const std::vector<CTransaction>& vtx = {});
    // n blocks on the tip, each paying key; returns them oldest first.
    std::vector<CBlock> ExtendBy(int n, const CKey& keyCoinbase);

    // A transaction spending each (transaction, output index) with a pay-to-key signature of key (every
    // spent output must pay to key), to the outputs given.
    // vSequence, when given, sets each input's nSequence (before signing).
    static CTransaction SignedSpend(const std::vector<std::pair<CTransaction, uint32_t>>& vPrevouts,
                                    const CKey& key, const std::vector<CTxOut>& vout,
                                    const std::vector<uint32_t>& vSequence = {});
    // One input, one output of nValue to scriptTo.
    static CTransaction SignedSpend(const CTransaction& txPrev, uint32_t n, const CKey& key,
                                    const CScript& scriptTo, int64_t nValue);
    // A spend of txPrev's output n (paying key) whose serialized size is exactly nSize (at least 300):
    // one coin to key, and an output of OP_NOPs that takes up the rest.
    static CTransaction SpendOfSize(const CTransaction& txPrev, uint32_t n, const CKey& key, size_t nSize);
    static CScript PayTo(const CKey& key);
    static CKey NewKey();

    // Chain state snapshots, under csChain.
    int Height() const;
    uint256 TipHash() const;
    // The entry of a block on the best chain at nHeight (null if none).
    static CBlockIndex* BestChainAt(int nHeight);

    // Every "tx" record of blkindex.dat.
    static std::map<uint256, CTxIndex> ReadTxIndexRecords();
    // The index agrees with the best chain in memory: the tip and "hashBestChain" match, every best-chain
    // entry links to its successor (pnextBest and the stored hashNextBest), and the "tx" records are exactly
    // those of the best chain's transactions (genesis excluded), with every output's spend marker naming
    // the transaction of the best chain that spends it, and no other.
    static ::testing::AssertionResult IndexMatchesBestChain();

    // Flips one byte of a block file at an offset.
    void FlipByte(uint32_t nFile, uint32_t nOffset) const;

private:
    TempDir tmp;
    std::string strDir;
    bool fOpen = false;
};

// Records every call the chain makes through its seams (chain/chainhooks.h) while it is alive. Each
// call still goes first to whatever the seam called before (the wallet's or the network's function, when
// they are installed), and the seams are put back when the recorder ends.
class ChainEventRecorder {
public:
    ChainEventRecorder() {
        InstallAlongside(
            chainhooks::AddToWalletIfRelevant, [this](const CTransaction& tx, const CBlock* pBlock) {
                vWalletOffers.emplace_back(tx.GetHash(), pBlock != nullptr ? pBlock->GetHash() : uint256());
            });
        InstallAlongside(chainhooks::RelayWalletTransactions, [this] { ++nRelays; });
        InstallAlongside(chainhooks::EraseWalletTx,
                         [this](const uint256& hashTx) { vErased.push_back(hashTx); });
        InstallAlongside(chainhooks::AnnounceInventory,
                         [this](int nKind, const uint256& hash) { vAnnounced.emplace_back(nKind, hash); });
        InstallAlongside(chainhooks::RequestBlocksFrom,
                         [this](CPeer* pPeer, const CBlockIndex* pindexBegin, const uint256& hashEnd) {
                             vRequests.push_back({pPeer, pindexBegin, hashEnd});
                         });
    }
    ChainEventRecorder(const ChainEventRecorder&) = delete;
    ChainEventRecorder& operator=(const ChainEventRecorder&) = delete;

    struct Request {
        CPeer* pPeer;
        const CBlockIndex* pindexBegin;
        uint256 hashEnd;
    };
    std::vector<std::pair<uint256, uint256>> vWalletOffers;  // (transaction, containing block or 0)
    int nRelays = 0;
    std::vector<uint256> vErased;
    std::vector<std::pair<int, uint256>> vAnnounced;
    std::vector<Request> vRequests;

private:
    // Made before the recorder installs anything, so it holds what the seams called before.
    SeamsRestorer restore{chainhooks::AddToWalletIfRelevant, chainhooks::RelayWalletTransactions,
                          chainhooks::EraseWalletTx, chainhooks::AnnounceInventory,
                          chainhooks::RequestBlocksFrom};
};

// A GoogleTest fixture owning an opened DevnetChain.
class DevnetChainTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<DevnetChain> chain;
};

}  // namespace orvtest
