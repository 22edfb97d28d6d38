// Transactions: byte layout and hash, the context-free checks in their order with their messages,
// finality, replacement, output sums, the template fee and the log text forms.
#include "consensus/transaction.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/hash.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/test_data_dir.h"
#include "support/test_support.h"

namespace {

using orvtest::LogCapture;
using orvtest::ToHex;
using orvtest::UseTestDataDir;

// Builds an unsigned transaction with one OP_1 input per prevout and one output per value, all
// paying the same key hash. Nothing is validated here, so the check tests can ask for empty lists,
// null prevouts, repeated inputs or negative values and get exactly that.
CTransaction Spending(std::vector<COutPoint> vPrevouts, std::vector<int64_t> vValues) {
    CTransaction tx;
    for (const COutPoint& prevout : vPrevouts) tx.vin.emplace_back(prevout, CScript() << OP_1);
    for (int64_t nValue : vValues) tx.vout.emplace_back(nValue, PayToKeyHashScript(uint160(1)));
    return tx;
}

valtype Text(const std::string& str) {
    return valtype(str.begin(), str.end());
}

// A single input with a null prevout is what makes this a coinbase. The script is filled by resize
// rather than pushed with <<, so it holds no length prefixes and nScriptSize is its exact size,
// which the 1, 2, 100 and 101 byte cases depend on.
CTransaction Coinbase(size_t nScriptSize, int64_t nValue = 50 * UNITS_PER_COIN) {
    CTransaction tx;
    CScript scriptSig;
    scriptSig.resize(nScriptSize, OP_1);
    tx.vin.emplace_back(COutPoint(), scriptSig);
    tx.vout.emplace_back(nValue, PayToKeyHashScript(uint160(2)));
    return tx;
}

TEST(Transaction, LayoutAndHash) {
    // The fields hold different values, so a swapped field or a wrong byte order changes the
    // expected hex instead of cancelling out.
    CTransaction tx;
    tx.nVersion = 1;
    tx.vin.emplace_back(COutPoint(uint256(0x0102), 3), CScript() << OP_DUP, 0xFFFFFFFE);
    tx.vout.emplace_back(0x0506, CScript() << OP_CHECKSIG);
    tx.nLockTime = 0x0708;

    CDataStream ss(0);
    ss << tx;
    // Integers are little-endian at their full width: nValue 0x0506 becomes 0605 and six zero
    // bytes, and the prevout hash 0x0102 becomes 0201 and 60 zero digits, 32 bytes in all. Scripts
    // carry a count first, so the lone OP_DUP is 01 76.
    const std::string strExpected =
        "01000000"  // nVersion
        "01"        // vin count
        "0201" +
        std::string(60, '0') +
        "03000000"          // prevout
        "0176"              // scriptSig
        "feffffff"          // nSequence
        "01"                // vout count
        "0605000000000000"  // nValue
        "01ac"              // scriptPubKey
        "08070000";         // nLockTime
    EXPECT_EQ(ToHex(ss), strExpected);

    // the same bytes in every stream type, and the hash is Hash256 of them
    for (int nType : {STREAM_NET, STREAM_DISK, STREAM_HASH})
        EXPECT_EQ(SerializedLength(tx, nType), ss.size());
    // Has to run before the read below, because reading back consumes the bytes in ss.
    EXPECT_EQ(tx.GetHash(), Hash256(std::span<const unsigned char>(ss.data(), ss.size())));

    CTransaction back;
    ss >> back;
    EXPECT_TRUE(back == tx);
    EXPECT_EQ(back.GetHash(), tx.GetHash());
}

// The 197 bytes add up as version 4, input count 1, prevout 36, script 1 + 70, sequence 4, output
// count 1, value 8, script 1 + 67 and lock time 4. A change to any width or script encoding shows
// up here.
TEST(Transaction, GenesisShapedTransactionIs197Bytes) {
    CTransaction tx;
    // valtype{4} is one byte of value 4, pushed as 01 04, whereas a plain integer 4 would become
    // the single opcode OP_4. The 70 bytes asserted below are 5 for the number, 2 for this push
    // and 63 for the 62-character text with its length byte.
    CScript scriptSig = CScript() << 486604799 << valtype{4};
    scriptSig << Text("Orvalith 24/Jul/2026 Fair launch: one CPU one vote, no premine");
    ASSERT_EQ(scriptSig.size(), 70u);
    tx.vin.emplace_back(COutPoint(), scriptSig);
    tx.vout.emplace_back(50 * UNITS_PER_COIN, PayToKeyScript(valtype(65, 4)));
    ASSERT_EQ(tx.vout[0].scriptPubKey.size(), 67u);
    EXPECT_EQ(SerializedLength(tx, STREAM_DISK), 197u);
    EXPECT_TRUE(tx.IsCoinbaseTx());
    EXPECT_TRUE(CheckTransaction(tx));
}

// A prevout is null only when the hash is zero and the index is 0xFFFFFFFF. Each of the two
// negative checks breaks one half of that and leaves the other in place.
TEST(Transaction, NullForms) {
    COutPoint prevout;
    EXPECT_TRUE(prevout.IsNull());
    prevout.n = 0;
    EXPECT_FALSE(prevout.IsNull());
    EXPECT_FALSE(COutPoint(uint256(1), 0xFFFFFFFF).IsNull());

    CTxOut txout(5, CScript() << OP_1);
    txout.SetNull();
    EXPECT_TRUE(txout.IsNull());
    EXPECT_EQ(txout.nValue, -1);
    EXPECT_TRUE(txout.scriptPubKey.empty());

    EXPECT_TRUE(Coinbase(2).IsCoinbaseTx());
    // Two null inputs are no coinbase: the form needs exactly one input, so a null prevout alone
    // is not enough to recognise it.
    CTransaction twoNull = Coinbase(2);
    twoNull.vin.push_back(twoNull.vin[0]);
    EXPECT_FALSE(twoNull.IsCoinbaseTx());
    EXPECT_FALSE(Spending({COutPoint(uint256(1), 0)}, {1}).IsCoinbaseTx());
}

TEST(Transaction, CheckTransactionFailuresInOrderWithTheirMessages) {
    // a and b name the same transaction but different outputs, so spending both is allowed; only
    // the same hash and index together count as a duplicate.
    const COutPoint a(uint256(1), 0), b(uint256(1), 1), nullPrevout;
    struct Case {
        const char* pszName;
        CTransaction tx;
        const char* pszMessage;  // null: passes
    };
    // Several rows carry two faults at once to pin which check speaks first: empty lists, then
    // output values, then coinbase script size or null prevouts, then duplicates. {a, a, null}
    // must report the null prevout although the duplicate stands earlier in the list. In the total
    // row each output of MAX_AMOUNT / 2 + 1 is within the limit by itself and only the sum exceeds
    // it.
    const std::vector<Case> vCases = {
        {"no inputs", Spending({}, {1}), "vin or vout empty"},
        {"no outputs", Spending({a}, {}), "vin or vout empty"},
        {"no outputs before a null prevout", Spending({nullPrevout, a}, {}), "vin or vout empty"},
        {"negative output", Spending({a}, {-1}), "txout.nValue negative"},
        {"negative output before a too-high one", Spending({a}, {-1, MAX_AMOUNT + 1}),
         "txout.nValue negative"},
        {"output too high", Spending({a}, {MAX_AMOUNT + 1}), "txout.nValue too high"},
        {"output of MAX_AMOUNT", Spending({a}, {MAX_AMOUNT}), nullptr},
        {"total out of range", Spending({a}, {MAX_AMOUNT / 2 + 1, MAX_AMOUNT / 2 + 1}),
         "txout total out of range"},
        {"total exactly MAX_AMOUNT", Spending({a}, {MAX_AMOUNT / 2, MAX_AMOUNT / 2}), nullptr},
        {"value checked before a duplicate input", Spending({a, a}, {-5}), "txout.nValue negative"},
        {"coinbase script 1 byte", Coinbase(1), "coinbase script size"},
        {"coinbase script 2 bytes", Coinbase(2), nullptr},
        {"coinbase script 100 bytes", Coinbase(100), nullptr},
        {"coinbase script 101 bytes", Coinbase(101), "coinbase script size"},
        {"coinbase value checked first", Coinbase(101, -1), "txout.nValue negative"},
        {"null prevout in a spend", Spending({a, nullPrevout}, {1}), "prevout is null"},
        {"null prevout before duplicates", Spending({a, a, nullPrevout}, {1}), "prevout is null"},
        {"duplicate inputs", Spending({a, b, a}, {1}), "duplicate inputs"},
        {"two outputs of one transaction", Spending({a, b}, {1}), nullptr},
    };
    int64_t nTime = 1900000000;
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszName);
        SetMockTime(nTime += 10);  // each case's line gets past the rate limit of the one before
        // A new capture per case, so the comparisons below are against the whole log text of one
        // call: exactly one line for a failure, nothing at all for a pass.
        LogCapture tail;
        const bool fOk = CheckTransaction(c.tx);
        if (c.pszMessage == nullptr) {
            EXPECT_TRUE(fOk);
            EXPECT_EQ(tail.Text(), "");
        } else {
            EXPECT_FALSE(fOk);
            EXPECT_EQ(tail.Text(),
                      std::string("ERROR: CTransaction::CheckTransaction() : ") + c.pszMessage + "\n");
        }
    }
    SetMockTime(0);
}

TEST(Transaction, LockTimeFinality) {
    CTransaction tx = Spending({COutPoint(uint256(1), 0)}, {1});
    // With all sequences at 0xFFFFFFFF the lock time is ignored, as the end of this test shows,
    // and the rows expecting false could not hold.
    tx.vin[0].nSequence = 5;  // not final
    struct Case {
        uint32_t nLockTime;
        int nBestHeight;
        bool fFinal;
    };
    // Zero is final at any height tested. Otherwise the lock time must be strictly below the best
    // height: 100 is not final at 100 but is at 101. The high values fit a signed 32-bit
    // comparison: 0x80000000 reads as -2147483648, which is below -5, and 0xFFFFFFFF reads as -1,
    // which is below 0.
    const std::vector<Case> vCases = {
        {0, 0, true},
        {100, 100, false},
        {100, 101, true},
        {100, 99, false},
        {0x7FFFFFFF, 1000000, false},
        {0x80000000, 0, true},
        {0x80000000, -5, true},
        {0xFFFFFFFF, 0, true},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.nLockTime);
        tx.nLockTime = c.nLockTime;
        EXPECT_EQ(tx.IsLockTimeFinal(c.nBestHeight), c.fFinal);
    }
    // all inputs final makes any lock time final
    tx.nLockTime = 100;
    // At height 0 a lock time of 100 would not be final by the height rule, so the true result
    // comes from the sequence alone.
    tx.vin[0].nSequence = 0xFFFFFFFF;
    EXPECT_TRUE(tx.IsLockTimeFinal(0));
}

TEST(Transaction, NewerVersionNeedsTheLowestChangedSequenceOnTheOldSide) {
    const COutPoint a(uint256(1), 0), b(uint256(2), 0);
    // Both sides get the same prevouts and output, so the sequences are the only difference that
    // can decide the result.
    auto WithSequences = [&](uint32_t n0, uint32_t n1) {
        CTransaction tx = Spending({a, b}, {1});
        tx.vin[0].nSequence = n0;
        tx.vin[1].nSequence = n1;
        return tx;
    };
    struct Case {
        const char* pszName;
        CTransaction txNew, txOld;
        bool fNewer;
    };
    // Among inputs whose sequences differ, the lowest value on either side must belong to the old
    // transaction. New (5, 9) against old (4, 3) has its lowest, 3, on the old side and is newer;
    // new (5, 3) against old (4, 9) has the 3 on the new side and is not. The prevouts must also
    // match in number and order before sequences matter.
    const std::vector<Case> vCases = {
        {"identical", WithSequences(1, 1), WithSequences(1, 1), false},
        {"one sequence raised", WithSequences(2, 1), WithSequences(1, 1), true},
        {"one sequence lowered", WithSequences(1, 1), WithSequences(2, 1), false},
        {"lowest change is on the old side", WithSequences(5, 9), WithSequences(4, 3), true},
        {"old side lower first, new side lowest", WithSequences(5, 3), WithSequences(4, 9), false},
        {"lowest change is on the new side", WithSequences(5, 3), WithSequences(6, 4), false},
        {"finalised", WithSequences(0xFFFFFFFF, 0xFFFFFFFF), WithSequences(7, 0xFFFFFFFF), true},
        {"different inputs", Spending({a}, {1}), Spending({b}, {1}), false},
        {"different input count", Spending({a, b}, {1}), Spending({a}, {1}), false},
        {"inputs in another order", Spending({b, a}, {1}), Spending({a, b}, {1}), false},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(c.txNew.IsNewerVersionOf(c.txOld), c.fNewer);
    }
}

TEST(Transaction, GetValueOutSumsOrThrows) {
    const COutPoint a(uint256(1), 0);
    EXPECT_EQ(Spending({a}, {1, 2, 3}).GetValueOut(), 6);
    EXPECT_EQ(Spending({a}, {MAX_AMOUNT}).GetValueOut(), MAX_AMOUNT);
    struct Case {
        std::vector<int64_t> vValues;
        const char* pszMessage;
    };
    // The {MAX_AMOUNT, 1} row has two outputs that are each in range, so only the running total
    // can reject it. The last row has two bad values and must report the first one.
    const std::vector<Case> vCases = {
        {{5, -1}, "CTransaction::GetValueOut() : negative value"},
        {{MAX_AMOUNT + 1}, "CTransaction::GetValueOut() : value too high"},
        {{MAX_AMOUNT, 1}, "CTransaction::GetValueOut() : total out of range"},
        {{-1, MAX_AMOUNT + 1}, "CTransaction::GetValueOut() : negative value"},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszMessage);
        try {
            Spending({a}, c.vValues).GetValueOut();
            // Reached only if the call returned. Without it a sum that silently succeeded would
            // pass the test, since the message is compared only in the handler.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.pszMessage);
        }
    }
}

TEST(Transaction, MinimumFeePerStartedKilobyte) {
    CTransaction tx = Spending({COutPoint(uint256(1), 0)}, {1});
    const size_t nBase = SerializedLength(tx, STREAM_NET);
    // grow the output script until the transaction is exactly the wanted size
    auto Sized = [&](size_t nSize) {
        CTransaction t = tx;
        // The script length that would fit if its count prefix stayed one byte, as it is in tx. A
        // longer prefix is taken off when the script is filled: for 938 here the prefix is 3
        // bytes, so the script gets 936 and the total still comes out at nSize.
        const size_t nScript = nSize - nBase + t.vout[0].scriptPubKey.size();
        t.vout[0].scriptPubKey = CScript();
        t.vout[0].scriptPubKey.resize(nScript - (CountPrefixLength(nScript) - 1), 0x61);
        EXPECT_EQ(SerializedLength(t, STREAM_NET), nSize);
        return t;
    };
    // The fee is one cent for each kilobyte started, 1 + size / 1000: 999 bytes cost 1 cent, 1000
    // cost 2 and 10000 cost 11. Passing true waives it below 10000 bytes, so 9999 is free, while
    // 10000 pays the full 11 and not just the excess.
    EXPECT_EQ(tx.MinimumFee(true), 0);
    EXPECT_EQ(tx.MinimumFee(false), UNITS_PER_CENT);
    EXPECT_EQ(Sized(999).MinimumFee(false), UNITS_PER_CENT);
    EXPECT_EQ(Sized(1000).MinimumFee(false), 2 * UNITS_PER_CENT);
    EXPECT_EQ(Sized(9999).MinimumFee(true), 0);
    EXPECT_EQ(Sized(10000).MinimumFee(true), 11 * UNITS_PER_CENT);
    EXPECT_EQ(Sized(10000).MinimumFee(false), 11 * UNITS_PER_CENT);
}

TEST(Transaction, TextForms) {
    const uint256 hash = Uint256FromHex("abcdef0123456789000000000000000000000000000000000000000000000000");
    // Hashes are shortened to their first six hex digits, and the null index 0xFFFFFFFF prints as
    // -1.
    EXPECT_EQ(COutPoint(hash, 3).ToString(), "COutPoint(abcdef, 3)");
    EXPECT_EQ(COutPoint().ToString(), "COutPoint(000000, -1)");

    // A coinbase script is shown as raw hex and not as opcodes. Here the integer 4 is the opcode
    // byte 54 at the end.
    EXPECT_EQ(CTxIn(COutPoint(), CScript() << 486604799 << 4).ToString(),
              "CTxIn(COutPoint(000000, -1), coinbase 04ffff001d54)");
    // A signature and key push are far too long for a log line, so the expected text stops partway
    // through the first push.
    const CScript scriptSig = CScript() << valtype(71, 0x30) << valtype(65, 0x04);
    EXPECT_EQ(CTxIn(COutPoint(hash, 1), scriptSig).ToString(),
              "CTxIn(COutPoint(abcdef, 1), scriptSig=0x3030303030303030303030)");
    // A sequence of 7 is printed, while the inputs above that keep the default show none.
    EXPECT_EQ(CTxIn(COutPoint(hash, 1), CScript() << OP_1, 7).ToString(),
              "CTxIn(COutPoint(abcdef, 1), scriptSig=1, nSequence=7)");

    EXPECT_EQ(CTxOut(150000000, CScript() << OP_DUP << OP_HASH160).ToString(),
              "CTxOut(nValue=1.50000000, scriptPubKey=OP_DUP OP_HASH160)");
    // The script text is cut here as well. The four zeros are the start of the key hash, whose low
    // byte is stored first but falls outside what is shown only if digits are printed from the
    // high end.
    EXPECT_EQ(CTxOut(5, PayToKeyHashScript(uint160(1))).ToString(),
              "CTxOut(nValue=0.00000005, scriptPubKey=OP_DUP OP_HASH160 0x0000)");

    CTransaction tx;
    tx.vin.emplace_back(COutPoint(hash, 0), CScript() << OP_1);
    tx.vout.emplace_back(UNITS_PER_COIN, CScript() << OP_1);
    tx.vout.emplace_back(2 * UNITS_PER_COIN, CScript() << OP_2);
    tx.nLockTime = 9;
    // The hash prefix is taken from tx itself, after nLockTime is set, because the hash covers
    // that field. Each input and output has its own indented line and the text ends with a
    // newline.
    EXPECT_EQ(tx.ToString(), "CTransaction(hash=" + tx.GetHash().ToHex().substr(0, 6) +
                                 ", ver=1, vin.size=1, vout.size=2, nLockTime=9)\n"
                                 "    CTxIn(COutPoint(abcdef, 0), scriptSig=1)\n"
                                 "    CTxOut(nValue=1.00000000, scriptPubKey=1)\n"
                                 "    CTxOut(nValue=2.00000000, scriptPubKey=2)\n");
}

}  // namespace
