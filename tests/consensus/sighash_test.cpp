// The signature digest written straight from the transaction against the form it replaced, which
// copied the transaction, trimmed the copy and hashed it: the same 32 bytes over tens of thousands of
// random transactions, scripts, hash types and input indices, and each quirk of the copying form
// pinned on its own (an anyone-can-pay signature of input 0 covers an empty script code; out-of-range
// indices give the value 1).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "consensus/script.h"
#include "consensus/transaction.h"
#include "runtime/hash.h"
#include "support/console_capture.h"
#include "support/log_capture.h"

namespace {

using orvtest::LogCapture;
using orvtest::UseTestDataDir;

// The copying form, kept here as the reference the chain's digests were always computed with.
uint256 SignatureHashByCopy(const CScript& scriptCode, const CTransaction& txTo, unsigned int nIn,
                            int nHashType) {
    if (nIn >= txTo.vin.size()) return uint256(1);
    CTransaction txTmp(txTo);
    CScript scriptCodeTmp(scriptCode);
    scriptCodeTmp.DeleteMatches(CScript() << OP_CODESEPARATOR);
    for (CTxIn& txin : txTmp.vin) txin.scriptSig.clear();
    txTmp.vin[nIn].scriptSig = scriptCodeTmp;
    const int nBaseType = nHashType & 0x1f;
    if (nBaseType == SIGHASH_NONE) {
        txTmp.vout.clear();
        for (size_t i = 0; i < txTmp.vin.size(); ++i)
            if (i != nIn) txTmp.vin[i].nSequence = 0;
    } else if (nBaseType == SIGHASH_SINGLE) {
        const unsigned int nOut = nIn;
        if (nOut >= txTmp.vout.size()) return uint256(1);
        txTmp.vout.resize(nOut + 1);
        for (unsigned int i = 0; i < nOut; ++i) txTmp.vout[i].SetNull();
        for (size_t i = 0; i < txTmp.vin.size(); ++i)
            if (i != nIn) txTmp.vin[i].nSequence = 0;
    }
    if (nHashType & SIGHASH_ANYONECANPAY) {
        // Assigning through a reference keeps the self-assignment for nIn == 0 that the original did.
        CTxIn& txinFirst = txTmp.vin[0];
        CTxIn& txinSigned = txTmp.vin[nIn];
        txinFirst = std::move(txinSigned);
        txTmp.vin.resize(1);
    }
    CHash256Writer hw(STREAM_HASH, STREAM_VERSION);
    hw << txTmp << static_cast<int32_t>(nHashType);
    return hw.GetHash();
}

class Random {
public:
    explicit Random(uint32_t nSeed) : rng(nSeed) {}
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
    uint256 Hash() {
        uint256 h;
        for (unsigned char& b : h) b = static_cast<unsigned char>(rng());
        return h;
    }
    // Scripts full of the separator byte: bare, inside pushes, after malformed tails.
    CScript Script() {
        CScript script;
        const uint32_t nItems = Below(8);
        for (uint32_t i = 0; i < nItems; ++i) {
            switch (Below(6)) {
                case 0:
                    script << OP_CODESEPARATOR;
                    break;
                case 1:
                    script << valtype(Below(5) + 1, 0xab);
                    break;
                case 2:
                    script << static_cast<opcodetype>(0x61 + Below(0x50));
                    break;
                case 3: {
                    valtype v(Below(80));
                    for (unsigned char& b : v) b = static_cast<unsigned char>(rng());
                    script << v;
                    break;
                }
                case 4:
                    script.push_back(static_cast<unsigned char>(rng()));
                    break;
                default:
                    script << OP_DUP << OP_HASH160 << valtype(20, 0x11) << OP_EQUALVERIFY << OP_CHECKSIG;
                    break;
            }
        }
        return script;
    }
    CTransaction Transaction() {
        CTransaction tx;
        tx.nVersion = static_cast<int32_t>(Below(3) == 0 ? rng() : 1);
        tx.nLockTime = Below(2) ? rng() : 0;
        const uint32_t nIns = 1 + Below(6), nOuts = Below(7);
        for (uint32_t i = 0; i < nIns; ++i)
            tx.vin.emplace_back(COutPoint(Hash(), Below(4)), Script(), Below(2) ? 0xFFFFFFFF : rng());
        for (uint32_t i = 0; i < nOuts; ++i)
            tx.vout.emplace_back(static_cast<int64_t>(rng()) * (Below(4) == 0 ? -1 : 1), Script());
        return tx;
    }
    int HashType() {
        static const int TYPICAL[] = {0, 1, 2, 3, 0x81, 0x82, 0x83, 0x80, 0x41, 0x21, 0x23, 0xff, 0x7f};
        if (Below(2)) return TYPICAL[Below(sizeof(TYPICAL) / sizeof(TYPICAL[0]))];
        return Below(8) == 0 ? static_cast<int>(rng()) : static_cast<int>(Below(256));
    }

private:
    std::mt19937 rng;
};

}  // namespace

TEST(SignatureHashDirect, MatchesTheCopyingFormOnRandomTransactions) {
    UseTestDataDir();
    // The out-of-range cases log; keep them off the console.
    LogCapture capture;
    orvtest::ConsoleCapture console(STDOUT_FILENO);
    Random r(20261218);
    int nCases = 0, nOutOfRange = 0, nAnyoneCanPayFirst = 0;
    for (int t = 0; t < 2500; ++t) {
        const CTransaction tx = r.Transaction();
        for (int k = 0; k < 10; ++k) {
            const unsigned int nIn = r.Below(static_cast<uint32_t>(tx.vin.size() + 1));
            const int nHashType = r.HashType();
            const CScript scriptCode = r.Script();
            const uint256 hashExpected = SignatureHashByCopy(scriptCode, tx, nIn, nHashType);
            ASSERT_EQ(SignatureHash(scriptCode, tx, nIn, nHashType), hashExpected)
                << "transaction " << t << " input " << nIn << " hash type " << nHashType << "\n"
                << tx.ToString();
            ++nCases;
            if (hashExpected == uint256(1)) ++nOutOfRange;
            if (nIn == 0 && (nHashType & SIGHASH_ANYONECANPAY) && hashExpected != uint256(1))
                ++nAnyoneCanPayFirst;
        }
    }
    EXPECT_GE(nCases, 25000);
    EXPECT_GT(nOutOfRange, 1000);
    EXPECT_GT(nAnyoneCanPayFirst, 500);
}

TEST(SignatureHashDirect, AnyoneCanPayOnInputZeroSignsAnEmptyScriptCode) {
    CTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(5), 1), CScript() << OP_1, 7);
    tx.vin.emplace_back(COutPoint(uint256(6), 2), CScript() << OP_2, 8);
    tx.vout.emplace_back(100, CScript() << OP_3);
    const CScript scriptCode = CScript() << OP_DUP << OP_CHECKSIG;

    // Input 0: the script code is not covered at all; the digest is the one of an empty script.
    const auto hashOf = [&](const CTxIn& txin, int nHashType) {
        CTransaction t;
        t.nVersion = tx.nVersion;
        t.vin.push_back(txin);
        t.vout = tx.vout;
        CHash256Writer hw(STREAM_HASH, STREAM_VERSION);
        hw << t << static_cast<int32_t>(nHashType);
        return hw.GetHash();
    };
    const int nType = SIGHASH_ALL | SIGHASH_ANYONECANPAY;
    EXPECT_EQ(SignatureHash(scriptCode, tx, 0, nType), hashOf(CTxIn(tx.vin[0].prevout, CScript(), 7), nType));
    EXPECT_EQ(SignatureHash(scriptCode, tx, 0, nType), SignatureHash(CScript() << OP_2, tx, 0, nType));
    // Input 1 covers its script code, as input 0 of the digest.
    EXPECT_EQ(SignatureHash(scriptCode, tx, 1, nType),
              hashOf(CTxIn(tx.vin[1].prevout, scriptCode, 8), nType));
    // Without the flag input 0 covers its script code.
    EXPECT_NE(SignatureHash(scriptCode, tx, 0, SIGHASH_ALL),
              SignatureHash(CScript() << OP_2, tx, 0, SIGHASH_ALL));
}

TEST(SignatureHashDirect, OutOfRangeIndicesGiveOneAndLog) {
    UseTestDataDir();
    CTransaction tx;
    tx.vin.resize(3);
    tx.vout.resize(2);
    const CScript scriptCode = CScript() << OP_CHECKSIG;
    struct {
        unsigned int nIn;
        int nHashType;
        bool fOne;
        const char* pszLog;
    } const cases[] = {
        {3, SIGHASH_ALL, true, "ERROR: SignatureHash() : nIn=3 out of range\n"},
        {3, SIGHASH_SINGLE, true, "ERROR: SignatureHash() : nIn=3 out of range\n"},
        {2, SIGHASH_SINGLE, true, "ERROR: SignatureHash() : nOut=2 out of range\n"},
        {2, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, true, "ERROR: SignatureHash() : nOut=2 out of range\n"},
        {2, 0x23, true, "ERROR: SignatureHash() : nOut=2 out of range\n"},  // low five bits are SINGLE
        {1, SIGHASH_SINGLE, false, ""},
        {2, SIGHASH_ALL, false, ""},
        {2, SIGHASH_NONE, false, ""},
    };
    orvtest::ConsoleCapture console(STDOUT_FILENO);
    for (const auto& c : cases) {
        LogCapture capture;
        const uint256 hash = SignatureHash(scriptCode, tx, c.nIn, c.nHashType);
        EXPECT_EQ(hash == uint256(1), c.fOne) << c.nIn << " " << c.nHashType;
        EXPECT_EQ(hash, SignatureHashByCopy(scriptCode, tx, c.nIn, c.nHashType));
        EXPECT_EQ(capture.Text(), c.pszLog) << c.nIn << " " << c.nHashType;
    }
}
