// The block-index database blkindex.dat: transaction positions in the block files (CDiskTxPos), the
// spend record of every transaction on the best chain (CTxIndex), the stored form of block index
// entries (CStoredBlockIndex), and CTxDB, a short-lived CDB handle on the file with the record
// operations and the start-up read of every stored index record. Records carry no globals; CTxDB
// objects are made on the stack by chain code holding csChain and belong to that thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "consensus/block.h"
#include "runtime/serialize.h"
#include "runtime/uint256.h"
#include "storage/db.h"

class CTransaction;

// Where a transaction is stored: block file, offset of its block's header, offset of its own first
// byte. Null: nFile 0xFFFFFFFF. (1, 1, 1) marks a memory-pool transaction and never names stored bytes.
class CDiskTxPos {
public:
    uint32_t nFile = 0xFFFFFFFF;
    uint32_t nBlockPos = 0;
    uint32_t nTxPos = 0;

    CDiskTxPos() = default;
    CDiskTxPos(uint32_t nFileIn, uint32_t nBlockPosIn, uint32_t nTxPosIn)
        : nFile(nFileIn), nBlockPos(nBlockPosIn), nTxPos(nTxPosIn) {}

    SERIALIZE_METHODS(obj) { READWRITE(obj.nFile, obj.nBlockPos, obj.nTxPos); }

    static CDiskTxPos MemPool() { return CDiskTxPos(1, 1, 1); }

    void SetNull() { *this = CDiskTxPos(); }
    bool IsNull() const { return nFile == 0xFFFFFFFF; }
    bool IsMemPool() const { return *this == MemPool(); }

    friend bool operator==(const CDiskTxPos& a, const CDiskTxPos& b) = default;

    // "(nFile=%d, nBlockPos=%d, nTxPos=%d)"
    std::string ToString() const;
};

// The "tx" record: where a transaction on the best chain is stored, and for each of its outputs the
// position of the transaction that spent it (null while unspent).
class CTxIndex {
public:
    CDiskTxPos pos;
    std::vector<CDiskTxPos> vSpentBy;

    CTxIndex() = default;
    CTxIndex(const CDiskTxPos& posIn, size_t nOutputs) : pos(posIn), vSpentBy(nOutputs) {}

    SERIALIZE_METHODS(obj) {
        int32_t nRecordVersion = STREAM_VERSION;  // written, read and ignored
        if (!(nType & STREAM_HASH)) READWRITE(nRecordVersion);
        READWRITE(obj.pos, obj.vSpentBy);
    }

    void SetNull() {
        pos.SetNull();
        vSpentBy.clear();
    }
    bool IsNull() const { return pos.IsNull(); }

    friend bool operator==(const CTxIndex& a, const CTxIndex& b) = default;
};

// The "blockindex" record (128 bytes): an index entry without its hash, which is the record's key and
// is recomputed from the header fields kept here.
class CStoredBlockIndex {
public:
    uint256 hashNextBest;  // next block on the best chain, or 0
    uint32_t nFile = 0;
    uint32_t nBlockPos = 0;
    int32_t nHeight = 0;
    int32_t nVersion = 0;
    uint256 hashPrev;
    uint256 hashMerkleRoot;
    uint32_t nTime = 0;
    uint32_t nBits = 0;
    uint32_t nNonce = 0;

    CStoredBlockIndex() = default;
    // From an entry; requires csChain (reads pprev and pnextBest).
    explicit CStoredBlockIndex(const CBlockIndex& index);

    SERIALIZE_METHODS(obj) {
        int32_t nRecordVersion = STREAM_VERSION;  // written, read and ignored
        if (!(nType & STREAM_HASH)) READWRITE(nRecordVersion);
        READWRITE(obj.hashNextBest, obj.nFile, obj.nBlockPos, obj.nHeight, obj.nVersion, obj.hashPrev,
                  obj.hashMerkleRoot, obj.nTime, obj.nBits, obj.nNonce);
    }

    // Hash256 of the 80-byte header rebuilt from the stored fields.
    uint256 BlockHash() const;
};

// Handle on blkindex.dat. Modes: "r" read, "r+" read and write, "cr" create when absent. Every write
// goes into the handle's innermost open transaction, if any. Every operation returns false on a library
// failure or a missing database, as CDB does.
class CTxDB : public CDB {
public:
    explicit CTxDB(const char* pszMode = "r+") : CDB("blkindex.dat", pszMode) {}

    bool ReadHashBestChain(uint256& hashBest);
    bool WriteHashBestChain(const uint256& hashBest);

    // Keyed by the hash recomputed from the record's header fields.
    bool WriteBlockIndex(const CStoredBlockIndex& index);
    bool EraseBlockIndex(const uint256& hashBlock);

    // On a miss txindex is set null (null pos, no vSpentBy) and the result is false.
    bool ReadTxIndex(const uint256& hashTx, CTxIndex& txindex);
    bool UpdateTxIndex(const uint256& hashTx, const CTxIndex& txindex);
    // A fresh record at pos with one unspent entry per output.
    bool AddTxIndex(const CTransaction& tx, const CDiskTxPos& pos);
    bool EraseTxIndex(const CTransaction& tx);
    bool ContainsTx(const uint256& hashTx);
    // The index record, then the transaction from the block files. Read errors of a damaged block file
    // throw stream_failure.
    bool ReadDiskTx(const uint256& hashTx, CTransaction& tx, CTxIndex& txindex);
    bool ReadDiskTx(const uint256& hashTx, CTransaction& tx);

    // Every stored block-index record, in key order, for the start-up scan. False without a message on
    // a cursor error; a damaged record throws stream_failure.
    bool ReadBlockIndexRecords(std::vector<CStoredBlockIndex>& vRet);
};

// Reads the transaction stored at pos. False with a logged "ERROR: CTransaction::ReadFromDisk() : ..." when
// the file cannot be opened or sought; a truncated record throws stream_failure.
bool ReadTransactionFromDisk(CTransaction& tx, const CDiskTxPos& pos);
