/*
 * Stores the chain's index as database records and rebuilds the linked in-memory block index from
 * them. There is one record per block and one per transaction, each keyed by a word and a hash,
 * plus a single record naming the tip of the best chain. LoadBlockIndex reads the block records
 * first, because the tip's hash can only be resolved once mapBlockIndex holds its entry, and then
 * rechecks the newest blocks. Transactions themselves stay in the block files: an index record
 * gives the position, and ReadTransactionFromDisk fetches the bytes.
 */
#include "chain/txdb.h"

#include <exception>
#include <string>
#include <utility>

#include "chain/blockstore.h"
#include "chain/chainparams.h"
#include "chain/main.h"
#include "chain/transaction.h"
#include "runtime/options.h"
#include "runtime/util.h"

namespace {

// These words are part of the stored keys, so changing one would leave existing records
// unreachable. LoadBlockIndex also compares against the first to see where its run of keys ends.
const std::string strBlockIndexWord = "blockindex";
const std::string strTxWord = "tx";
const std::string strHashBestChainWord = "hashBestChain";

std::pair<std::string, uint256> BlockIndexKey(const uint256& hash) {
    return {strBlockIndexWord, hash};
}
std::pair<std::string, uint256> TxKey(const uint256& hash) {
    return {strTxWord, hash};
}

}  // namespace

std::string CDiskTxPos::ToString() const {
    return StrFormat("(nFile=%d, nBlockPos=%d, nTxPos=%d)", static_cast<int>(nFile),
                     static_cast<int>(nBlockPos), static_cast<int>(nTxPos));
}

// Pointers mean nothing outside this process, so both neighbours are stored as hashes. A zero hash
// stands for no neighbour, as at the tip or the genesis block.
CStoredBlockIndex::CStoredBlockIndex(const CBlockIndex& index)
    : hashNextBest(index.pnextBest ? index.pnextBest->BlockHash() : uint256()),
      nFile(index.nFile),
      nBlockPos(index.nBlockPos),
      nHeight(index.nHeight),
      nVersion(index.nVersion),
      hashPrev(index.pprev ? index.pprev->BlockHash() : uint256()),
      hashMerkleRoot(index.hashMerkleRoot),
      nTime(index.nTime),
      nBits(index.nBits),
      nNonce(index.nNonce) {}

// Rebuilt from the six header fields, so a change to any of them changes the key under which
// WriteBlockIndex files the record. The transactions can stay empty because the block hash covers
// the header alone.
uint256 CStoredBlockIndex::BlockHash() const {
    CBlock header;
    header.nVersion = nVersion;
    header.hashPrevBlock = hashPrev;
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTime;
    header.nBits = nBits;
    header.nNonce = nNonce;
    return header.GetHash();
}

bool CTxDB::ReadHashBestChain(uint256& hashBest) {
    return Read(strHashBestChainWord, hashBest);
}

bool CTxDB::WriteHashBestChain(const uint256& hashBest) {
    return Write(strHashBestChainWord, hashBest);
}

bool CTxDB::WriteBlockIndex(const CStoredBlockIndex& index) {
    return Write(BlockIndexKey(index.BlockHash()), index);
}

bool CTxDB::EraseBlockIndex(const uint256& hashBlock) {
    return Erase(BlockIndexKey(hashBlock));
}

bool CTxDB::ReadTxIndex(const uint256& hashTx, CTxIndex& txindex) {
    // Cleared before the read and again after a failure, so the caller gets a null record with
    // false even if the read had begun to fill it.
    txindex.SetNull();
    if (Read(TxKey(hashTx), txindex)) return true;
    txindex.SetNull();
    return false;
}

bool CTxDB::UpdateTxIndex(const uint256& hashTx, const CTxIndex& txindex) {
    return Write(TxKey(hashTx), txindex);
}

bool CTxDB::AddTxIndex(const CTransaction& tx, const CDiskTxPos& pos) {
    return Write(TxKey(tx.GetHash()), CTxIndex(pos, tx.vout.size()));
}

bool CTxDB::EraseTxIndex(const CTransaction& tx) {
    return Erase(TxKey(tx.GetHash()));
}

bool CTxDB::ContainsTx(const uint256& hashTx) {
    return Exists(TxKey(hashTx));
}

// When the index record is found but the block file cannot be opened or positioned, the result is
// false with txindex already filled.
bool CTxDB::ReadDiskTx(const uint256& hashTx, CTransaction& tx, CTxIndex& txindex) {
    tx.SetNull();
    if (!ReadTxIndex(hashTx, txindex)) return false;
    return ReadTransactionFromDisk(tx, txindex.pos);
}

bool CTxDB::ReadDiskTx(const uint256& hashTx, CTransaction& tx) {
    CTxIndex txindex;
    return ReadDiskTx(hashTx, tx, txindex);
}

// A true return with pindexRollbackRet set means a recent block failed CheckBlock; the tip is not
// moved here, that is left to the caller. A false return can come after mapBlockIndex and the
// globals have already changed.
bool CTxDB::LoadBlockIndex(CBlockIndex*& pindexRollbackRet) {
    pindexRollbackRet = nullptr;

    // The "blockindex" records form one run of keys; start at the lowest possible one.
    {
        std::unique_ptr<CDBCursor> pcursor = GetCursor();
        if (!pcursor) return false;
        unsigned int fFlags = DB_SET_RANGE;
        for (;;) {
            CDataStream ssKey(DB_STREAM_TYPE, STREAM_VERSION);
            if (fFlags == DB_SET_RANGE) ssKey << BlockIndexKey(uint256());
            CDataStream ssValue(DB_STREAM_TYPE, STREAM_VERSION);
            const int ret = ReadAtCursor(*pcursor, ssKey, ssValue, fFlags);
            // Only the first pass seeks by key. Later passes step on from the cursor's place, so
            // they hand in an empty ssKey that serves purely as output.
            fFlags = DB_NEXT;
            if (ret == DB_NOTFOUND) break;
            if (ret != 0) return false;

            std::string strWord;
            ssKey >> strWord;
            // Another kind of record follows the run, which is a normal end just like DB_NOTFOUND
            // above.
            if (strWord != strBlockIndexWord) break;

            CStoredBlockIndex stored;
            ssValue >> stored;
            const uint256 hash = stored.BlockHash();

            CBlockIndex* pindex = GetOrAddBlockIndex(hash);
            // Records arrive in key order, not by height, so a neighbour may be linked here before
            // its own record has supplied its remaining fields.
            pindex->pprev = GetOrAddBlockIndex(stored.hashPrev);
            pindex->pnextBest = GetOrAddBlockIndex(stored.hashNextBest);
            pindex->nFile = stored.nFile;
            pindex->nBlockPos = stored.nBlockPos;
            pindex->nHeight = stored.nHeight;
            pindex->nVersion = stored.nVersion;
            pindex->hashMerkleRoot = stored.hashMerkleRoot;
            pindex->nTime = stored.nTime;
            pindex->nBits = stored.nBits;
            pindex->nNonce = stored.nNonce;

            if (pindexGenesis == nullptr && hash == Params().hashGenesisBlock) pindexGenesis = pindex;
        }
    }

    uint256 hashBest;
    if (!ReadHashBestChain(hashBest)) {
        if (pindexGenesis == nullptr) return true;  // a new, empty store
        return LogError("CTxDB::LoadBlockIndex() : hashBestChain not found");
    }
    auto it = mapBlockIndex.find(hashBest);
    if (it == mapBlockIndex.end())
        return LogError("CTxDB::LoadBlockIndex() : blockindex for hashBestChain not found");
    // The map owns the entry; pindexBest only points at it.
    pindexBest = it->second.get();
    nBestChainHeight = pindexBest->nHeight;
    hashBestChain = hashBest;
    WriteLog("LoadBlockIndex(): hashBestChain=%s  height=%d\n", ShortHex(hashBestChain, 14).c_str(),
             nBestChainHeight);

    // Re-verify the newest blocks; the lowest bad one decides how far the best chain moves back.
    int nVerified = 0;
    // Walks from the tip towards the genesis block, which is itself not checked. An nCheckBlocks
    // of zero or less means no limit. With the tip at 100 and nCheckBlocks 3, blocks 100, 99 and
    // 98 are read; if 100 and 98 are bad, the later assignment wins and the rollback point is 97.
    for (CBlockIndex* pindex = pindexBest; pindex != nullptr && pindex != pindexGenesis;
         pindex = pindex->pprev) {
        if (nCheckBlocks > 0 && nVerified >= nCheckBlocks) break;
        CBlock block;
        // An unreadable block ends the load with false, whereas a readable but invalid one only
        // lowers the rollback point.
        if (!ReadBlockFromDisk(block, pindex, true))
            return LogError("LoadBlockIndex() : ReadFromDisk failed at height %d", pindex->nHeight);
        ++nVerified;
        if (!CheckBlock(block)) {
            WriteLog("LoadBlockIndex() : *** bad block at height %d, hash=%s\n", pindex->nHeight,
                     ShortHex(pindex->BlockHash(), 14).c_str());
            pindexRollbackRet = pindex->pprev;
        }
    }
    WriteLog("LoadBlockIndex(): verified %d block(s)\n", nVerified);
    return true;
}

bool ReadTransactionFromDisk(CTransaction& tx, const CDiskTxPos& pos) {
    tx.SetNull();
    CAutoFile filein = OpenBlockFile(pos.nFile, 0, "rb");
    if (filein.IsNull()) return LogError("CTransaction::ReadFromDisk() : OpenBlockFile failed");
    // nTxPos counts from the start of the file, not from the block, so nBlockPos is not needed
    // here.
    if (std::fseek(filein.Get(), static_cast<long>(pos.nTxPos), SEEK_SET) != 0)
        return LogError("CTransaction::ReadFromDisk() : fseek failed");
    filein >> tx;
    return true;
}
