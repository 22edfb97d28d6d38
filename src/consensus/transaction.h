// Transactions: the outpoint an input spends (COutPoint), inputs (CTxIn), outputs (CTxOut), the
// transaction record (CTransaction) with its hash, finality and value helpers, the context-free
// CheckTransaction and the log text forms. Plain values without globals or locks; any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "consensus/script.h"
#include "runtime/serialize.h"
#include "runtime/uint256.h"

// Names output n of the transaction with the given hash. Null: hash 0 and n 0xFFFFFFFF (a coinbase input).
class COutPoint {
public:
    uint256 hash;
    uint32_t n = 0xFFFFFFFF;

    COutPoint() = default;
    COutPoint(const uint256& hashIn, uint32_t nIn) : hash(hashIn), n(nIn) {}

    SERIALIZE_METHODS(obj) { READWRITE(obj.hash, obj.n); }

    void SetNull() {
        hash.SetNull();
        n = 0xFFFFFFFF;
    }
    bool IsNull() const { return hash.IsNull() && n == 0xFFFFFFFF; }

    friend bool operator==(const COutPoint& a, const COutPoint& b) { return a.hash == b.hash && a.n == b.n; }
    friend bool operator<(const COutPoint& a, const COutPoint& b) {
        return a.hash < b.hash || (a.hash == b.hash && a.n < b.n);
    }

    // "COutPoint(1a2b3c, 0)": the first 6 hex characters of the hash, and n.
    std::string ToString() const;
};

// An input: the output it spends and the script that unlocks it.
class CTxIn {
public:
    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence = 0xFFFFFFFF;

    CTxIn() = default;
    explicit CTxIn(const COutPoint& prevoutIn, const CScript& scriptSigIn = CScript(),
                   uint32_t nSequenceIn = 0xFFFFFFFF)
        : prevout(prevoutIn), scriptSig(scriptSigIn), nSequence(nSequenceIn) {}

    SERIALIZE_METHODS(obj) { READWRITE(obj.prevout, obj.scriptSig, obj.nSequence); }

    bool IsFinal() const { return nSequence == 0xFFFFFFFF; }

    friend bool operator==(const CTxIn& a, const CTxIn& b) {
        return a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence;
    }

    // "CTxIn(COutPoint(...), scriptSig=...)", the coinbase form with the whole scriptSig in hex, and
    // ", nSequence=%u" for a non-final input.
    std::string ToString() const;
};

// An output: an amount in base units and the script that locks it. Null (value -1, empty script) only
// inside the signature digest.
class CTxOut {
public:
    int64_t nValue = -1;
    CScript scriptPubKey;

    CTxOut() = default;
    CTxOut(int64_t nValueIn, const CScript& scriptPubKeyIn)
        : nValue(nValueIn), scriptPubKey(scriptPubKeyIn) {}

    SERIALIZE_METHODS(obj) { READWRITE(obj.nValue, obj.scriptPubKey); }

    void SetNull() {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    friend bool operator==(const CTxOut& a, const CTxOut& b) {
        return a.nValue == b.nValue && a.scriptPubKey == b.scriptPubKey;
    }

    // "CTxOut(nValue=1.50000000, scriptPubKey=...)".
    std::string ToString() const;
};

// A transaction. Its byte form does not depend on the stream type.
class CTransaction {
public:
    int32_t nVersion = 1;
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t nLockTime = 0;

    SERIALIZE_METHODS(obj) { READWRITE(obj.nVersion, obj.vin, obj.vout, obj.nLockTime); }

    void SetNull() {
        nVersion = 1;
        vin.clear();
        vout.clear();
        nLockTime = 0;
    }
    bool IsNull() const { return vin.empty() && vout.empty(); }

    // Hash256 of the serialization.
    uint256 GetHash() const;

    // Exactly one input, and it spends the null outpoint.
    bool IsCoinbaseTx() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }

    // nLockTime 0, or nLockTime read as a signed 32-bit number below nBestHeight (so values from
    // 0x80000000 up are always final), or every input final.
    bool IsLockTimeFinal(int nBestHeight) const;

    // Whether this transaction replaces old in the memory pool: same inputs in the same order, and among
    // the inputs whose nSequence differs, the lowest nSequence belongs to old.
    bool IsNewerVersionOf(const CTransaction& old) const;

    // Sum of the output values. Throws std::runtime_error "CTransaction::GetValueOut() : negative value",
    // "... : value too high" (one output above MAX_AMOUNT) or "... : total out of range".
    int64_t GetValueOut() const;

    // The fee a block template asks for: 0 with fDiscount and a network size below 10,000 bytes,
    // otherwise one cent per started 1,000 bytes.
    int64_t MinimumFee(bool fDiscount) const;

    friend bool operator==(const CTransaction& a, const CTransaction& b) {
        return a.nVersion == b.nVersion && a.vin == b.vin && a.vout == b.vout && a.nLockTime == b.nLockTime;
    }

    // Multi-line log form: a header line, then one indented line per input and per output.
    std::string ToString() const;
};

// Context-free validity: non-empty inputs and outputs, output values and their total within
// [0, MAX_AMOUNT], a coinbase scriptSig of 2 to 100 bytes or else no null prevout, no outpoint spent
// twice. Logs "ERROR: CTransaction::CheckTransaction() : <reason>" (rate-limited, since peers send
// transactions at will) and returns false on the first failure.
bool CheckTransaction(const CTransaction& tx);
