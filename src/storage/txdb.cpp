/*
 * Stores block-index entries, transaction positions and the best-chain hash as database records
 * and reads them back. Keys begin with a word for the kind of record, so one kind lies side by
 * side and can be scanned as a run. Fetching a transaction takes two steps: its index record gives
 * a file position, then the bytes are read from the block file there.
 */
#include "storage/txdb.h"

#include <exception>
#include <string>
#include <utility>

#include "consensus/chainparams.h"
#include "consensus/transaction.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "storage/blockstore.h"

namespace {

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

// Links are stored as hashes because pointers mean nothing to a later run. A missing neighbour,
// such as pnextBest at the tip, becomes the zero hash.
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

// Only header fields enter the hash, so a record written again with a new hashNextBest keeps its
// key.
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
    txindex.SetNull();
    if (Read(TxKey(hashTx), txindex)) return true;
    // Clearing again keeps txindex null on false, whatever the failed read left in it.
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

bool CTxDB::ReadDiskTx(const uint256& hashTx, CTransaction& tx, CTxIndex& txindex) {
    tx.SetNull();
    if (!ReadTxIndex(hashTx, txindex)) return false;
    // If only this step fails, txindex stays filled, which tells the case from a failed index
    // lookup.
    return ReadTransactionFromDisk(tx, txindex.pos);
}

bool CTxDB::ReadDiskTx(const uint256& hashTx, CTransaction& tx) {
    CTxIndex txindex;
    return ReadDiskTx(hashTx, tx, txindex);
}

bool CTxDB::ReadBlockIndexRecords(std::vector<CStoredBlockIndex>& vRet) {
    vRet.clear();
    std::unique_ptr<CDBCursor> pcursor = GetCursor();
    if (!pcursor) return false;
    // The "blockindex" records form one run of keys; start at the lowest possible one.
    unsigned int fFlags = DB_SET_RANGE;
    for (;;) {
        CDataStream ssKey(DB_STREAM_TYPE, STREAM_VERSION);
        // Only the first pass supplies a key, and DB_SET_RANGE finds the first record at or after
        // it. Later passes step on with DB_NEXT and just receive the key.
        if (fFlags == DB_SET_RANGE) ssKey << BlockIndexKey(uint256());
        CDataStream ssValue(DB_STREAM_TYPE, STREAM_VERSION);
        const int ret = ReadAtCursor(*pcursor, ssKey, ssValue, fFlags);
        fFlags = DB_NEXT;
        // Reaching the end of the database is a normal finish. After any other non-zero code, vRet
        // still holds the records read so far.
        if (ret == DB_NOTFOUND) return true;
        if (ret != 0) return false;

        std::string strWord;
        ssKey >> strWord;
        if (strWord != strBlockIndexWord) return true;

        CStoredBlockIndex stored;
        ssValue >> stored;
        vRet.push_back(stored);
    }
}

bool ReadTransactionFromDisk(CTransaction& tx, const CDiskTxPos& pos) {
    tx.SetNull();
    CAutoFile filein = OpenBlockFile(pos.nFile, 0, "rb");
    if (filein.IsNull()) return LogError("CTransaction::ReadFromDisk() : OpenBlockFile failed");
    // nTxPos counts from the start of the file, not of the block, so nBlockPos plays no part.
    if (std::fseek(filein.Get(), static_cast<long>(pos.nTxPos), SEEK_SET) != 0)
        return LogError("CTransaction::ReadFromDisk() : fseek failed");
    filein >> tx;
    return true;
}
