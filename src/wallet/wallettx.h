// The wallet's transaction records: CMerkleTransaction (a transaction with the block that holds it
// and its merkle path) and CWalletTransaction (the "tx" value of wallet.dat: that, plus the
// supporting transactions, notes, order lines, receive time and the sent and spent flags). Plain
// values; the table they live in, mapWalletTx, is walletdb.h's (guarded by walletTxLock).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "consensus/transaction.h"
#include "runtime/serialize.h"
#include "runtime/uint256.h"

// A transaction and where it was confirmed: the containing block's hash, the merkle path from the
// transaction to that block's root, and its position in the block (-1: not known to be in a block).
class CMerkleTransaction : public CTransaction {
public:
    uint256 hashContainingBlock;
    std::vector<uint256> vMerklePath;
    int32_t nTxIndexInBlock = -1;

    // Memory only: the path has been checked against the block's merkle root.
    bool fMerkleChecked = false;

    CMerkleTransaction() = default;
    explicit CMerkleTransaction(const CTransaction& tx) : CTransaction(tx) {}

    SERIALIZE_METHODS(obj) {
        READWRITE(AsBase<CTransaction>(obj), obj.hashContainingBlock, obj.vMerklePath, obj.nTxIndexInBlock);
    }
};

// The wallet's record of a transaction that pays it or that it created.
class CWalletTransaction : public CMerkleTransaction {
public:
    std::vector<CMerkleTransaction> vSupportingTx;
    std::map<std::string, std::string> mapNotes;
    std::vector<std::pair<std::string, std::string>> vOrderLines;
    uint32_t fReceivedAtTxTime = 0;
    uint32_t nReceivedTime = 0;
    bool fSentByMe = false;
    bool fSpentFlag = false;

    CWalletTransaction() = default;
    // A transaction not yet seen in a block: no containing block, index -1, no flags or times.
    explicit CWalletTransaction(const CTransaction& tx) : CMerkleTransaction(tx) {}

    SERIALIZE_METHODS(obj) {
        READWRITE(AsBase<CMerkleTransaction>(obj), obj.vSupportingTx, obj.mapNotes, obj.vOrderLines,
                  obj.fReceivedAtTxTime, obj.nReceivedTime, obj.fSentByMe, obj.fSpentFlag);
    }
};
