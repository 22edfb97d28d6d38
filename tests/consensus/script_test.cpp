// The script engine: building and reading instructions, the evaluator's opcodes and limits, the signature
// digest and its hash types, signature checks against real keys, template matching, the signature-
// operation count and the text forms.
#include "consensus/script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/key.h"
#include "consensus/transaction.h"
#include "runtime/bignum.h"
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

// The braces matter here: a list holding 3 gives one byte of value 3, while valtype(3) would give
// three zero bytes.
valtype Bytes(std::initializer_list<unsigned char> il) {
    return valtype(il);
}
// Takes the characters as raw bytes with no terminator, so Text("abc") is exactly three bytes, the
// input that the published digests further down are for.
valtype Text(const std::string& str) {
    return valtype(str.begin(), str.end());
}

// Copies the bytes in as they are, past the encoding that operator<< applies. That makes it
// possible to build instructions operator<< would not produce, such as a lone 0x4c whose length
// byte is missing.
CScript Raw(std::initializer_list<unsigned char> il) {
    const valtype v(il);
    return CScript(v.data(), v.data() + v.size());
}

// A transaction for scripts that do no signature checks.
const CTransaction& DummyTx() {
    // The static is built once, on the first call, so the returned reference stays valid for the
    // rest of the run. It has one input, which makes the index 0 that RunAlone passes a valid one.
    static const CTransaction tx = [] {
        CTransaction t;
        t.vin.emplace_back(COutPoint(uint256(9), 0));
        t.vout.emplace_back(1, CScript() << OP_1);
        return t;
    }();
    return tx;
}

// Runs the script as input 0 of the dummy transaction with hash type 0. A null pvStack means the
// caller wants only the verdict; otherwise the vector receives the final stack, and CheckRuns
// relies on its earlier contents being discarded.
bool RunAlone(const CScript& script, std::vector<valtype>* pvStack = nullptr) {
    return RunScript(script, DummyTx(), 0, 0, pvStack);
}

// The script is taken by value, so the caller's script is left alone and calls can be nested: the
// inner result becomes the start of the outer one. With n = 0 the script comes back unchanged.
CScript Repeat(CScript script, opcodetype opcode, int n) {
    for (int i = 0; i < n; ++i) script << opcode;
    return script;
}

//
// Building and reading
//

TEST(ScriptBuild, IntegersUseSmallOpcodesOrShortestNumberPush) {
    struct Case {
        int64_t n;
        const char* pszHex;
    };
    // The values -1 and 1 to 16 map to one opcode, 0x50 + n for the positive ones, so 16 is 0x60.
    // Others are a length byte and the magnitude in little-endian order, with the sign in the top
    // bit of the last byte. 128 is 0x80, whose top bit would read as a minus sign, so it takes an
    // extra 0x00 (028000), and -128 takes 0x80 there (028080).
    const std::vector<Case> vCases = {
        {-1, "4f"},
        {0, "00"},
        {1, "51"},
        {16, "60"},
        {17, "0111"},
        {-2, "0182"},
        {127, "017f"},
        {128, "028000"},
        {-128, "028080"},
        {255, "02ff00"},
        {486604799, "04ffff001d"},
        {4, "54"},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ((CScript() << c.n).ToHexString(), c.pszHex);
    }
}

TEST(ScriptBuild, DataPushesUseTheShortestForm) {
    struct Case {
        size_t nLen;
        std::string strPrefix;
    };
    // Up to 75 bytes the length itself is the opcode. 76 is 0x4c, which is already OP_PUSHDATA1,
    // so from there the opcode comes first and the length follows: "4c4c" is the opcode and then
    // 76. From 256 on the length takes two bytes, low byte first, hence 4d0001.
    const std::vector<Case> vCases = {
        {0, "00"}, {1, "01"}, {75, "4b"}, {76, "4c4c"}, {255, "4cff"}, {256, "4d0001"}, {65535, "4dffff"},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.nLen);
        const CScript s = CScript() << valtype(c.nLen, 0xAA);
        // The prefix is in hex, two digits to a byte. For 256 bytes "4d0001" counts as 3, so the
        // script has to be 259 bytes long.
        EXPECT_EQ(s.size(), c.strPrefix.size() / 2 + c.nLen);
        EXPECT_EQ(s.ToHexString().substr(0, c.strPrefix.size()), c.strPrefix);
    }
    // Building stops at what a two-byte length can hold. ReadOp still accepts the four-byte form,
    // so a script read from elsewhere may contain a push that operator<< would not write.
    EXPECT_THROW(CScript() << valtype(65536, 0), std::length_error);
}

TEST(ScriptBuild, OpcodesAndHashes) {
    // Opcodes above one byte are written high byte first: OP_PUBKEYHASH becomes f0 02 and
    // OP_INVALIDOPCODE becomes ff ff.
    EXPECT_EQ((CScript() << OP_DUP << OP_PUBKEYHASH << OP_INVALIDOPCODE).ToHexString(), "76f002ffff");
    // 0x100 fits neither form. Written as two bytes it would start with 0x01, which a reader takes
    // for a one-byte push, so the builder throws instead.
    EXPECT_THROW(CScript() << static_cast<opcodetype>(0x100), std::invalid_argument);
    // A hash goes in as a push of its stored bytes, lowest first: 0x14 for 20 bytes, then 02 01
    // and zeros, which makes 21 bytes in total.
    const CScript s = CScript() << uint160(0x0102);
    EXPECT_EQ(s.size(), 21u);
    EXPECT_EQ(s.ToHexString().substr(0, 6), "140201");
    EXPECT_EQ((CScript() << uint256(1)).size(), 33u);
    EXPECT_EQ(PayToKeyHashScript(uint160(1)).ToHexString(),
              "76a914"
              "01" +
                  std::string(38, '0') + "88ac");
}

// On a stream the script is a plain byte vector: one length byte, 3 here, followed by the raw
// contents. The trailing 0x00 must survive the round trip, since it is an instruction (OP_0) and
// not padding.
TEST(ScriptBuild, SerializesAsAByteVector) {
    const CScript s = Raw({0x76, 0xa9, 0x00});
    CDataStream ss(STREAM_DISK);
    ss << s;
    EXPECT_EQ(ToHex(valtype(ss.begin(), ss.end())), "0376a900");
    CScript back;
    ss >> back;
    EXPECT_EQ(back, s);
}

TEST(ScriptRead, ReadsEachFormAndRejectsCutOffInstructions) {
    struct Case {
        const char* pszName;
        CScript script;
        bool fOk;
        unsigned int opcode;
        valtype vch;
    };
    // A failed read reports OP_INVALIDOPCODE with no data, but the bytes ff ff are a successful
    // read of that same opcode. Callers therefore have to go by the return value and not by the
    // opcode.
    const std::vector<Case> vCases = {
        {"empty script", CScript(), false, OP_INVALIDOPCODE, {}},
        {"empty push", Raw({0x00}), true, OP_0, {}},
        {"direct push", Raw({0x02, 0xAB, 0xCD}), true, 0x02, Bytes({0xAB, 0xCD})},
        {"direct push short", Raw({0x02, 0xAB}), false, OP_INVALIDOPCODE, {}},
        {"pushdata1", Raw({0x4c, 0x01, 0x07}), true, OP_PUSHDATA1, Bytes({0x07})},
        {"pushdata1 no length", Raw({0x4c}), false, OP_INVALIDOPCODE, {}},
        {"pushdata2", Raw({0x4d, 0x01, 0x00, 0x07}), true, OP_PUSHDATA2, Bytes({0x07})},
        {"pushdata2 half length", Raw({0x4d, 0x01}), false, OP_INVALIDOPCODE, {}},
        {"pushdata4", Raw({0x4e, 0x01, 0x00, 0x00, 0x00, 0x07}), true, OP_PUSHDATA4, Bytes({0x07})},
        {"pushdata4 short length", Raw({0x4e, 0x01, 0x00, 0x00}), false, OP_INVALIDOPCODE, {}},
        {"pushdata4 huge length", Raw({0x4e, 0xff, 0xff, 0xff, 0xff, 0x07}), false, OP_INVALIDOPCODE, {}},
        {"single byte opcode", Raw({0xac}), true, OP_CHECKSIG, {}},
        {"two-byte opcode", Raw({0xf0, 0x02}), true, OP_PUBKEYHASH, {}},
        {"two-byte opcode cut", Raw({0xf0}), false, OP_INVALIDOPCODE, {}},
        {"two-byte ff ff", Raw({0xff, 0xff}), true, OP_INVALIDOPCODE, {}},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszName);
        CScript::const_iterator pc = c.script.begin();
        opcodetype opcode = OP_NOP;
        // The opcode and the data start with values that no case expects, so a ReadOp that left an
        // output untouched on failure, or kept old data for an instruction without a push, would
        // be noticed.
        valtype vch = Bytes({0x55});
        EXPECT_EQ(c.script.ReadOp(pc, opcode, vch), c.fOk);
        EXPECT_EQ(opcode, c.opcode);
        EXPECT_EQ(vch, c.vch);
        // Holds for failed reads too: a claimed length of 0xffffffff with one byte left must not
        // carry pc beyond the script.
        EXPECT_LE(pc - c.script.begin(), static_cast<std::ptrdiff_t>(c.script.size()));
        if (c.fOk) {
            EXPECT_EQ(pc, c.script.end());
        }
    }
}

TEST(ScriptRead, DeleteMatchesOnlyAtInstructionBoundaries) {
    // push of the byte 0xab, a separator, two adjacent separators, then a push of it again
    CScript s = Raw({0x01, 0xab, 0xab, 0x61, 0xab, 0xab, 0x01, 0xab});
    // The byte 0xab occurs five times, but two of them are the data of a push. Stepping by
    // instruction removes the other three; a plain byte search would also damage the pushes and
    // shift how the rest is read.
    EXPECT_EQ(s.DeleteMatches(CScript() << OP_CODESEPARATOR), 3);
    EXPECT_EQ(s.ToHexString(), "01ab6101ab");

    // a push-encoded value is removed wherever it is a whole instruction
    CScript s2 = CScript() << Bytes({1, 2, 3}) << OP_DUP << Bytes({1, 2, 3}) << Bytes({1, 2, 3, 4});
    // The pattern is 03 01 02 03 with its length byte, so the four-byte push that begins with the
    // same data, 04 01 02 03 04, does not match.
    EXPECT_EQ(s2.DeleteMatches(CScript() << Bytes({1, 2, 3})), 2);
    EXPECT_EQ(s2, CScript() << OP_DUP << Bytes({1, 2, 3, 4}));

    // the search stops at an unreadable tail, which is left as it is
    CScript s3 = Raw({0xab, 0x4c, 0xab});
    // After the first separator, 4c announces 0xab bytes of data that are not there. The 0xab in
    // the tail is thus a length byte and not a separator, and it stays.
    EXPECT_EQ(s3.DeleteMatches(CScript() << OP_CODESEPARATOR), 1);
    EXPECT_EQ(s3.ToHexString(), "4cab");

    CScript s4 = Raw({0xab});
    // An empty pattern would match at each position without ever advancing, so it has to count as
    // no match.
    EXPECT_EQ(s4.DeleteMatches(CScript()), 0);
    EXPECT_EQ(s4.size(), 1u);
}

TEST(ScriptValue, TruthOfStackValues) {
    struct Case {
        valtype vch;
        bool fTrue;
    };
    // A value is false if its bytes are zero, whatever its length, or if it is a negative zero,
    // where the last byte is 0x80. The sign bit is looked for in the last byte alone: 00 80 is
    // false, while 80 00 is the number 128 and true.
    const std::vector<Case> vCases = {
        {{}, false},    {{0x00}, false},      {{0x00, 0x00}, false}, {{0x80}, false}, {{0x00, 0x80}, false},
        {{0x01}, true}, {{0x80, 0x00}, true}, {{0x00, 0x01}, true},  {{0x81}, true},  {{0x80, 0x80}, true},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(ToHex(c.vch));
        EXPECT_EQ(ValueIsTrue(c.vch), c.fTrue);
    }
}

//
// Evaluation
//

struct RunCase {
    const char* pszName;
    CScript script;
    bool fResult;
    std::vector<valtype> vStack;  // checked when fCheckStack
    // The default lets a case list stop after vStack and still have its final stack compared.
    bool fCheckStack = true;
};

// Tells two kinds of failure apart through the final stack. A run that is aborted hands back an
// empty stack, while one that reaches an orderly end with a false result hands back what was on
// it, as with {F} after a failed OP_VERIFY.
void CheckRuns(const std::vector<RunCase>& vCases) {
    for (const RunCase& c : vCases) {
        SCOPED_TRACE(c.pszName);
        // The caller's vector starts with a value that no case expects. RunScript must neither
        // evaluate on top of it nor append to it.
        std::vector<valtype> vStack = {Bytes({0x99})};
        EXPECT_EQ(RunAlone(c.script, &vStack), c.fResult);
        if (c.fCheckStack) {
            EXPECT_EQ(vStack, c.vStack);
        }
    }
}

// These are the exact bytes the evaluator pushes for a comparison or check: a single 0x01 for true
// and a zero-length value for false. A 0x00 byte would also be false in a test of truth, but would
// not compare equal to F.
const valtype T = Bytes({0x01});
const valtype F;
// Encodes an expected number the way the evaluator encodes its results, so the stack comparison
// also checks that the encoding is the shortest one.
valtype N(long long n) {
    return CBigNum(n).ToScriptBytes();
}

// A run succeeds when it is not aborted and the top of the final stack is true, so an empty script
// fails although nothing went wrong in it. A false OP_VERIFY ends the run at once and leaves the
// false value in place; the OP_RETURN after it is never reached.
TEST(ScriptRun, EndStatesAndControlFlow) {
    // OP_VERIF pops a number and takes the branch when 101 is at least that number, so 101 itself
    // passes and 102 does not. Branches not taken are still walked to keep the nesting right: an
    // inner OP_ENDIF must not close the outer OP_IF, and an inner OP_ELSE must not revive code
    // inside a dead outer branch. Unknown opcodes fail only when executed, and an OP_IF left open
    // at the end is accepted.
    CheckRuns({
        {"empty script", CScript(), false, {}},
        {"empty push", CScript() << OP_0, false, {F}},
        {"negative zero", CScript() << Bytes({0x80}), false, {Bytes({0x80})}},
        {"one", CScript() << OP_1, true, {T}},
        {"return", CScript() << OP_1 << OP_RETURN, false, {}},
        {"reserved", CScript() << OP_1 << OP_RESERVED, false, {}},
        {"verify false stops the run", CScript() << OP_0 << OP_VERIFY << OP_1, false, {F}},
        {"verify false skips a later failure", CScript() << OP_0 << OP_VERIFY << OP_RETURN, false, {F}},
        {"verify true pops", CScript() << OP_1 << OP_1 << OP_VERIFY, true, {T}},
        {"verify empty stack", CScript() << OP_VERIFY, false, {}},
        {"ver pushes 101", CScript() << OP_VER, true, {Bytes({101})}},
        {"verif 101 >= 1 runs branch", CScript() << OP_1 << OP_VERIF << OP_2 << OP_ENDIF, true, {Bytes({2})}},
        {"verif 101 >= 101", CScript() << OP_0 << 101 << OP_VERIF << OP_1 << OP_ENDIF, true, {F, T}},
        {"verif 101 < 102", CScript() << OP_0 << 102 << OP_VERIF << OP_1 << OP_ENDIF, false, {F}},
        {"vernotif 101 < 102", CScript() << 102 << OP_VERNOTIF << OP_1 << OP_ENDIF, true, {T}},
        {"if true", CScript() << OP_1 << OP_IF << OP_2 << OP_ELSE << OP_3 << OP_ENDIF, true, {Bytes({2})}},
        {"if false", CScript() << OP_0 << OP_IF << OP_2 << OP_ELSE << OP_3 << OP_ENDIF, true, {Bytes({3})}},
        {"notif", CScript() << OP_0 << OP_NOTIF << OP_2 << OP_ENDIF, true, {Bytes({2})}},
        {"if negative zero is false",
         CScript() << Bytes({0x80}) << OP_IF << OP_2 << OP_ENDIF << OP_1,
         true,
         {T}},
        {"nested dead branch",
         CScript() << OP_0 << OP_IF << OP_1 << OP_IF << OP_RETURN << OP_ENDIF << OP_ENDIF << OP_1,
         true,
         {T}},
        {"else in dead outer branch",
         CScript() << OP_0 << OP_IF << OP_0 << OP_IF << OP_ELSE << OP_RETURN << OP_ENDIF << OP_ENDIF << OP_1,
         true,
         {T}},
        {"unbalanced if", CScript() << OP_1 << OP_IF << OP_1, true, {T}},
        {"else without if", CScript() << OP_1 << OP_ELSE, false, {}},
        {"endif without if", CScript() << OP_1 << OP_ENDIF, false, {}},
        {"if on empty stack", CScript() << OP_IF << OP_ENDIF, false, {}},
        {"unknown opcode skipped in dead branch",
         CScript() << OP_0 << OP_IF << static_cast<opcodetype>(0xb0) << OP_PUBKEY << OP_ENDIF << OP_1,
         true,
         {T}},
        {"unknown opcode executed", CScript() << OP_1 << static_cast<opcodetype>(0xb0), false, {}},
        {"template wildcard executed", CScript() << OP_1 << OP_PUBKEY, false, {}},
        {"unreadable instruction", (CScript() << OP_1) + Raw({0x4c}), false, {}},
        {"nop", CScript() << OP_1 << OP_NOP, true, {T}},
    });
}

// A case that ends in {} has too few items or a bad index, and is aborted rather than run on part
// of the stack. OP_EQUALVERIFY pops its result when it is true but leaves the false one, so the
// failing case ends with T and F and never reaches its last OP_1.
TEST(ScriptRun, StackOperations) {
    // Six different one-byte values, each true, so a wrong order is visible in the result and the
    // run succeeds whichever of them ends on top.
    const valtype a = Bytes({0x0a}), b = Bytes({0x0b}), c = Bytes({0x0c}), d = Bytes({0x0d}),
                  e = Bytes({0x0e}), f = Bytes({0x0f});
    // OP_2ROT needs six items: it lifts the deepest pair to the top, turning a b c d e f into c d
    // e f a b. OP_PICK and OP_ROLL first pop their index and then count from the top at 0, so on a
    // b c index 2 is a and index 3 is already too deep. PICK copies the item, ROLL moves it.
    const CScript abcdef = CScript() << a << b << c << d << e << f;
    CheckRuns({
        {"2drop", abcdef + (CScript() << OP_2DROP), true, {a, b, c, d}},
        {"2dup", CScript() << a << b << OP_2DUP, true, {a, b, a, b}},
        {"3dup", CScript() << a << b << c << OP_3DUP, true, {a, b, c, a, b, c}},
        {"2over", CScript() << a << b << c << d << OP_2OVER, true, {a, b, c, d, a, b}},
        {"2rot", abcdef + (CScript() << OP_2ROT), true, {c, d, e, f, a, b}},
        {"2rot short", CScript() << a << b << c << d << e << OP_2ROT, false, {}},
        {"2swap", CScript() << a << b << c << d << OP_2SWAP, true, {c, d, a, b}},
        {"ifdup true", CScript() << a << OP_IFDUP, true, {a, a}},
        {"ifdup false", CScript() << a << OP_0 << OP_IFDUP, false, {a, F}},
        {"depth", CScript() << a << b << OP_DEPTH, true, {a, b, Bytes({2})}},
        {"depth of empty stack", CScript() << OP_DEPTH, false, {F}},
        {"drop", CScript() << a << b << OP_DROP, true, {a}},
        {"dup", CScript() << a << OP_DUP, true, {a, a}},
        {"dup empty", CScript() << OP_DUP, false, {}},
        {"nip", CScript() << a << b << OP_NIP, true, {b}},
        {"over", CScript() << a << b << OP_OVER, true, {a, b, a}},
        {"pick 0", CScript() << a << b << c << OP_0 << OP_PICK, true, {a, b, c, c}},
        {"pick 2", CScript() << a << b << c << OP_2 << OP_PICK, true, {a, b, c, a}},
        {"pick past depth", CScript() << a << b << c << OP_3 << OP_PICK, false, {}},
        {"pick negative", CScript() << a << b << OP_1NEGATE << OP_PICK, false, {}},
        {"roll 2", CScript() << a << b << c << OP_2 << OP_ROLL, true, {b, c, a}},
        {"roll 0", CScript() << a << b << OP_0 << OP_ROLL, true, {a, b}},
        {"rot", CScript() << a << b << c << OP_ROT, true, {b, c, a}},
        {"swap", CScript() << a << b << OP_SWAP, true, {b, a}},
        {"tuck", CScript() << a << b << OP_TUCK, true, {b, a, b}},
        {"alt stack round trip",
         CScript() << a << b << OP_TOALTSTACK << c << OP_FROMALTSTACK,
         true,
         {a, c, b}},
        {"from empty alt stack", CScript() << a << OP_FROMALTSTACK, false, {}},
        {"size keeps the value", CScript() << valtype(300, 1) << OP_SIZE, true, {valtype(300, 1), N(300)}},
        {"equal", CScript() << a << a << OP_EQUAL, true, {T}},
        {"equal is bytewise", CScript() << Bytes({0x01}) << Bytes({0x01, 0x00}) << OP_EQUAL, false, {F}},
        {"equalverify pass", CScript() << OP_1 << a << a << OP_EQUALVERIFY, true, {T}},
        {"equalverify fail keeps false",
         CScript() << OP_1 << a << b << OP_EQUALVERIFY << OP_1,
         false,
         {T, F}},
    });
}

TEST(ScriptRun, Arithmetic) {
    // The deeper item is the left operand: 2 3 OP_SUB gives -1. Operands may carry padding, but
    // results are re-encoded in the shortest form, so 05 00 00 plus 0 leaves 05, and OP_NUMEQUAL
    // accepts 02 00 against 02 where OP_EQUAL would not. Sums are not cut to 32 bits. OP_WITHIN
    // takes value, minimum, maximum and leaves the maximum out: 2 in 2..5 passes, 5 does not.
    CheckRuns({
        {"1add", CScript() << 5 << OP_1ADD, true, {N(6)}},
        {"1sub to zero", CScript() << OP_1 << OP_1SUB, false, {F}},
        {"negate", CScript() << 5 << OP_NEGATE, true, {N(-5)}},
        {"abs", CScript() << -5 << OP_ABS, true, {N(5)}},
        {"not 0", CScript() << OP_0 << OP_NOT, true, {N(1)}},
        {"not negative zero", CScript() << Bytes({0x80}) << OP_NOT, true, {N(1)}},
        {"not 7", CScript() << 7 << OP_NOT, false, {F}},
        {"0notequal", CScript() << 7 << OP_0NOTEQUAL, true, {N(1)}},
        {"add", CScript() << 2 << 3 << OP_ADD, true, {N(5)}},
        {"sub is a - b", CScript() << 2 << 3 << OP_SUB, true, {N(-1)}},
        {"add beyond 32 bits", CScript() << 0x7fffffffLL << 0x7fffffffLL << OP_ADD, true, {N(0xfffffffeLL)}},
        {"add normalises operands", CScript() << Bytes({0x05, 0x00, 0x00}) << OP_0 << OP_ADD, true, {N(5)}},
        {"booland", CScript() << 2 << OP_0 << OP_BOOLAND, false, {F}},
        {"boolor", CScript() << 2 << OP_0 << OP_BOOLOR, true, {N(1)}},
        {"numequal", CScript() << Bytes({0x02, 0x00}) << 2 << OP_NUMEQUAL, true, {N(1)}},
        {"numequalverify fail", CScript() << OP_1 << 2 << 3 << OP_NUMEQUALVERIFY << OP_1, false, {T, F}},
        {"numnotequal", CScript() << 2 << 3 << OP_NUMNOTEQUAL, true, {N(1)}},
        {"lessthan", CScript() << 2 << 3 << OP_LESSTHAN, true, {N(1)}},
        {"greaterthan", CScript() << 2 << 3 << OP_GREATERTHAN, false, {F}},
        {"lessthanorequal", CScript() << 3 << 3 << OP_LESSTHANOREQUAL, true, {N(1)}},
        {"greaterthanorequal", CScript() << -3 << 3 << OP_GREATERTHANOREQUAL, false, {F}},
        {"min", CScript() << -3 << 3 << OP_MIN, true, {N(-3)}},
        {"max", CScript() << -3 << 3 << OP_MAX, true, {N(3)}},
        {"within lower bound", CScript() << 2 << 2 << 5 << OP_WITHIN, true, {N(1)}},
        {"within upper bound excluded", CScript() << 5 << 2 << 5 << OP_WITHIN, false, {F}},
        {"arithmetic on empty stack", CScript() << 1 << OP_ADD, false, {}},
    });
}

TEST(ScriptRun, HashOpcodesKnownAnswers) {
    const valtype abc = Text("abc");
    // Returns the hex of the top item. If the run leaves no stack it returns an empty string, so
    // the comparison fails normally instead of calling back() on an empty vector.
    auto Top = [](const CScript& s) {
        std::vector<valtype> v;
        EXPECT_TRUE(RunAlone(s, &v));
        return v.empty() ? std::string() : ToHex(v.back());
    };
    EXPECT_EQ(Top(CScript() << abc << OP_SHA256),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Top(CScript() << abc << OP_SHA1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Top(CScript() << abc << OP_RIPEMD160), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
    // Checked in two ways: against Hash256, which ties the opcode to the function used elsewhere,
    // and against a fixed digest, which would expose an error that both share. The digest is
    // pushed in stored byte order, from begin() to end(), not reversed.
    const uint256 h256 = Hash256(std::span<const unsigned char>(abc));
    EXPECT_EQ(Top(CScript() << abc << OP_HASH256), ToHex(valtype(h256.begin(), h256.end())));
    EXPECT_EQ(Top(CScript() << abc << OP_HASH256),
              "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
    const uint160 h160 = Hash160(abc);
    EXPECT_EQ(Top(CScript() << abc << OP_HASH160), ToHex(valtype(h160.begin(), h160.end())));
    EXPECT_EQ(Top(CScript() << abc << OP_HASH160), "bb1be98c142444d7a56aa3981c3942a978e4dc33");
}

//
// Limits
//

TEST(ScriptLimits, PushOf520BytesPassesAnd521FailsEvenInADeadBranch) {
    // The filler byte is 1, so the pushed value is true and a failure can only come from its size.
    EXPECT_TRUE(RunAlone(CScript() << valtype(520, 1)));
    EXPECT_FALSE(RunAlone(CScript() << valtype(521, 1)));
    // The push sits in a branch that is not taken, and the final OP_1 would make the run succeed.
    // The 521-byte variant still fails, so the size has to be checked as the instruction is read,
    // before the branch state is consulted.
    EXPECT_TRUE(RunAlone(CScript() << OP_0 << OP_IF << valtype(520, 1) << OP_ENDIF << OP_1));
    EXPECT_FALSE(RunAlone(CScript() << OP_0 << OP_IF << valtype(521, 1) << OP_ENDIF << OP_1));
}

TEST(ScriptLimits, AtMost201CountedOperationsIncludingDeadBranches) {
    // OP_1 ... OP_16 and pushes are not counted.
    EXPECT_TRUE(RunAlone(Repeat(Repeat(CScript(), OP_16, 300), OP_NOP, 201)));
    // OP_1 is free, so the count here is the 202 OP_NOPs, one over the limit.
    EXPECT_FALSE(RunAlone(Repeat(CScript() << OP_1, OP_NOP, 202)));
    // OP_IF and OP_ENDIF count, and so does every opcode of the branch that is not taken.
    EXPECT_TRUE(RunAlone(Repeat(CScript() << OP_0 << OP_IF, OP_NOP, 199) << OP_ENDIF << OP_1));
    // OP_IF, 200 OP_NOPs and OP_ENDIF make 202 operations; with 199 the total is 201 and still
    // passes.
    EXPECT_FALSE(RunAlone(Repeat(CScript() << OP_0 << OP_IF, OP_NOP, 200) << OP_ENDIF << OP_1));
    // The key count of OP_CHECKMULTISIG adds nothing to the count.
    EXPECT_TRUE(RunAlone(Repeat(CScript() << OP_0 << OP_0 << OP_0, OP_NOP, 200) << OP_CHECKMULTISIG));
}

TEST(ScriptLimits, AtMost1000ItemsAcrossBothStacks) {
    // The limit itself is allowed: 1000 items pass and the 1001st aborts the run.
    EXPECT_TRUE(RunAlone(Repeat(CScript(), OP_1, 1000)));
    EXPECT_FALSE(RunAlone(Repeat(CScript(), OP_1, 1001)));
    // 999 on the main stack and 1 on the alternate stack, then one more push
    EXPECT_TRUE(RunAlone(Repeat(CScript(), OP_1, 1000) << OP_TOALTSTACK));
    // Moving an item to the alternate stack frees no room. The total stays at 1000, split 999 and
    // 1, and the next OP_1 makes it 1001.
    EXPECT_FALSE(RunAlone(Repeat(CScript(), OP_1, 1000) << OP_TOALTSTACK << OP_1));
    // a value that is popped right away still counted while it was there
    EXPECT_FALSE(RunAlone(Repeat(CScript(), OP_1, 1000) << OP_DUP << OP_DROP));
}

TEST(ScriptLimits, DisabledOpcodesFailEvenInADeadBranch) {
    const std::vector<opcodetype> vDisabled = {OP_CAT, OP_SUBSTR, OP_LEFT, OP_RIGHT,  OP_INVERT,
                                               OP_AND, OP_OR,     OP_XOR,  OP_2MUL,   OP_2DIV,
                                               OP_MUL, OP_DIV,    OP_MOD,  OP_LSHIFT, OP_RSHIFT};
    for (opcodetype opcode : vDisabled) {
        SCOPED_TRACE(OpcodeName(opcode));
        // Nothing here would execute the opcode and OP_1 would end the run with true, so the
        // failure shows that disabled opcodes are refused on sight. An unknown opcode in the same
        // place is skipped, as the control flow cases show.
        EXPECT_FALSE(RunAlone(CScript() << OP_0 << OP_IF << opcode << OP_ENDIF << OP_1));
        // In a live position, with two items on the stack, so that a two-operand opcode is not
        // refused merely for lack of operands.
        EXPECT_FALSE(RunAlone(CScript() << OP_1 << OP_1 << opcode));
    }
    // the same shape with an enabled opcode passes
    EXPECT_TRUE(RunAlone(CScript() << OP_0 << OP_IF << OP_RETURN << OP_ENDIF << OP_1));
}

//
// OP_CHECKMULTISIG stack handling (no signatures)
//

TEST(ScriptMultisig, CountsAndTheExtraItem) {
    // From the bottom, the opcode expects one extra item, the signatures, their count, the keys
    // and the key count, and it consumes them all. Even 0 of 0 therefore needs three items, and
    // with 7 below them the result is 7 and T. Counts that are negative, too large or inconsistent
    // abort the run and leave an empty stack, while well-formed counts with a signature that does
    // not verify push false and let the run end normally.
    CheckRuns({
        {"0 of 0 needs three items", CScript() << OP_0 << OP_0 << OP_0 << OP_CHECKMULTISIG, true, {T}},
        {"one item too few", CScript() << OP_0 << OP_0 << OP_CHECKMULTISIG, false, {}},
        {"extra item is never examined",
         CScript() << Text("anything at all") << OP_0 << OP_0 << OP_CHECKMULTISIG,
         true,
         {T}},
        {"items below stay",
         CScript() << OP_7 << OP_0 << OP_0 << OP_0 << OP_CHECKMULTISIG,
         true,
         {Bytes({7}), T}},
        {"0 of 2 with keys",
         CScript() << OP_0 << OP_0 << Text("k1") << Text("k2") << OP_2 << OP_CHECKMULTISIG,
         true,
         {T}},
        {"0 of 2 missing extra",
         CScript() << OP_0 << Text("k1") << Text("k2") << OP_2 << OP_CHECKMULTISIG,
         false,
         {}},
        {"negative key count", CScript() << OP_0 << OP_0 << OP_1NEGATE << OP_CHECKMULTISIG, false, {}},
        {"negative signature count", CScript() << OP_0 << OP_1NEGATE << OP_0 << OP_CHECKMULTISIG, false, {}},
        {"more signatures than keys",
         CScript() << OP_0 << Text("s") << OP_1 << OP_0 << OP_CHECKMULTISIG,
         false,
         {}},
        {"huge key count", CScript() << OP_0 << OP_0 << 0x7fffffffLL << OP_CHECKMULTISIG, false, {}},
        {"bad signature gives false",
         CScript() << OP_0 << Text("sig") << OP_1 << Text("key") << OP_1 << OP_CHECKMULTISIG,
         false,
         {F}},
        {"verify form", CScript() << OP_1 << OP_0 << OP_0 << OP_0 << OP_CHECKMULTISIGVERIFY, true, {T}},
        {"checksig on garbage gives false",
         CScript() << Text("sig") << Text("key") << OP_CHECKSIG,
         false,
         {F}},
        {"checksig needs two", CScript() << Text("key") << OP_CHECKSIG, false, {}},
    });
}

TEST(ScriptSigOps, CountsSignatureOperations) {
    EXPECT_EQ(CountSigOps(CScript()), 0u);
    // The standard key-hash script holds one OP_CHECKSIG at its end; its 20-byte hash is a push
    // and adds nothing.
    EXPECT_EQ(CountSigOps(PayToKeyHashScript(uint160(1))), 1u);
    // The two single checks count 1 each and the two multisig forms 20 each, whatever number of
    // keys is given: 1 + 1 + 20 + 20 = 42.
    EXPECT_EQ(CountSigOps(CScript() << OP_CHECKSIG << OP_CHECKSIGVERIFY << OP_CHECKMULTISIG
                                    << OP_CHECKMULTISIGVERIFY),
              42u);
    // pushes whose bytes look like the opcodes do not count
    EXPECT_EQ(CountSigOps(CScript() << Bytes({0xac, 0xae})), 0u);
    // counting stops at an unreadable instruction
    EXPECT_EQ(CountSigOps((CScript() << OP_CHECKSIG) + Raw({0x4d, 0x01}) + (CScript() << OP_CHECKSIG)), 1u);
}

//
// Signature digest
//

CTransaction ThreeByThree() {
    // No two inputs or outputs are alike, so a digest that took the wrong one would differ.
    CTransaction tx;
    for (uint32_t i = 0; i < 3; ++i) {
        // The sequence number 7 is deliberately not zero: some hash types set the other inputs'
        // sequence to zero, and with zero here that step would have no visible effect.
        tx.vin.emplace_back(COutPoint(uint256(100 + i), i), CScript() << Text("sig") << i, 7);
        tx.vout.emplace_back((i + 1) * UNITS_PER_COIN, CScript() << OP_DUP << static_cast<int64_t>(i));
    }
    tx.nLockTime = 5;
    return tx;
}

TEST(SignatureHash, AllModeMatchesTheHashOfTheTrimmedCopy) {
    // Rebuilds by hand what SignatureHash should digest, so the two can be compared: the
    // transaction with its scriptSigs emptied, the script code placed in the signed input, and the
    // hash type at the end.
    const CTransaction tx = ThreeByThree();
    const CScript scriptCode = CScript() << OP_DUP << OP_CODESEPARATOR << OP_CHECKSIG;

    CTransaction txCopy = tx;
    for (CTxIn& txin : txCopy.vin) txin.scriptSig.clear();
    // The script code goes in without its OP_CODESEPARATOR, since separators are removed before
    // hashing.
    txCopy.vin[1].scriptSig = CScript() << OP_DUP << OP_CHECKSIG;
    CDataStream ss(STREAM_HASH);
    // The hash type enters the digest as a four-byte integer, although a signature carries it as a
    // single byte at its end. Changing its width would change each digest and invalidate existing
    // signatures.
    ss << txCopy << int32_t{SIGHASH_ALL};
    const uint256 hashExpected = Hash256(std::span<const unsigned char>(ss.data(), ss.size()));

    EXPECT_EQ(SignatureHash(scriptCode, tx, 1, SIGHASH_ALL), hashExpected);
    // the scriptSigs being replaced do not matter
    CTransaction tx2 = tx;
    // The digest cannot cover scriptSigs, because a signature is itself stored in one. This is
    // also why SignFor can sign before any scriptSig is filled in.
    tx2.vin[0].scriptSig = CScript() << OP_16;
    EXPECT_EQ(SignatureHash(scriptCode, tx2, 1, SIGHASH_ALL), hashExpected);
    // the hash type is part of the digest
    EXPECT_NE(SignatureHash(scriptCode, tx, 1, SIGHASH_ALL | SIGHASH_ANYONECANPAY), hashExpected);
}

// Which changes to a transaction leave each mode's digest unchanged.
TEST(SignatureHash, ModesCoverTheirInputsAndOutputs) {
    const CTransaction tx = ThreeByThree();
    const CScript code = CScript() << OP_CHECKSIG;
    // The middle input is signed, so there are inputs and outputs both before and after it.
    const unsigned int nIn = 1;

    struct Change {
        const char* pszName;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*apply)(CTransaction&);
    };
    const std::vector<Change> vChanges = {
        {"output 0 value", [](CTransaction& t) { t.vout[0].nValue += 1; }},
        {"output 1 value", [](CTransaction& t) { t.vout[1].nValue += 1; }},
        {"output 2 script", [](CTransaction& t) { t.vout[2].scriptPubKey << OP_NOP; }},
        {"extra output", [](CTransaction& t) { t.vout.emplace_back(1, CScript()); }},
        {"input 0 sequence", [](CTransaction& t) { t.vin[0].nSequence = 1; }},
        {"input 0 prevout", [](CTransaction& t) { t.vin[0].prevout.n = 9; }},
        {"input 1 sequence", [](CTransaction& t) { t.vin[1].nSequence = 1; }},
        {"input 1 prevout", [](CTransaction& t) { t.vin[1].prevout.n = 9; }},
        {"lock time", [](CTransaction& t) { t.nLockTime = 6; }},
    };
    struct Mode {
        int nHashType;
        std::vector<bool> vCovered;  // per change above: does the digest change?
    };
    // The flags stand in the order of vChanges and must have the same number of entries, as the
    // loop indexes both with i. SIGHASH_NONE ignores outputs and SIGHASH_SINGLE keeps just output
    // 1; both leave the other inputs' sequence numbers free but still cover which outputs they
    // spend. SIGHASH_ANYONECANPAY drops the other inputs altogether, so even their prevouts may
    // change. Input 1 itself and the lock time are covered in each mode.
    const std::vector<Mode> vModes = {
        {SIGHASH_ALL, {true, true, true, true, true, true, true, true, true}},
        {SIGHASH_NONE, {false, false, false, false, false, true, true, true, true}},
        {SIGHASH_SINGLE, {false, true, false, false, false, true, true, true, true}},
        {SIGHASH_ALL | SIGHASH_ANYONECANPAY, {true, true, true, true, false, false, true, true, true}},
        {SIGHASH_NONE | SIGHASH_ANYONECANPAY, {false, false, false, false, false, false, true, true, true}},
        {SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, {false, true, false, false, false, false, true, true, true}},
    };
    for (const Mode& m : vModes) {
        const uint256 hashBase = SignatureHash(code, tx, nIn, m.nHashType);
        for (size_t i = 0; i < vChanges.size(); ++i) {
            SCOPED_TRACE(StrFormat("hash type 0x%02x, %s", m.nHashType, vChanges[i].pszName));
            // Each change starts from a fresh copy, so its effect on the digest is seen alone.
            CTransaction t = tx;
            vChanges[i].apply(t);
            // Fails in both directions: when a covered field is left out of the digest and when a
            // free field slips into it.
            EXPECT_EQ(SignatureHash(code, t, nIn, m.nHashType) != hashBase, m.vCovered[i]);
        }
    }
}

TEST(SignatureHash, SingleBlanksEarlierOutputsAndKeepsOnlyItsOwn) {
    const CTransaction tx = ThreeByThree();
    CTransaction txCopy = tx;
    for (CTxIn& txin : txCopy.vin) {
        txin.scriptSig.clear();
        // The other inputs' sequence numbers become zero under this mode; the signed input gets
        // its own value back below.
        txin.nSequence = 0;
    }
    txCopy.vin[1].scriptSig = CScript() << OP_CHECKSIG;
    txCopy.vin[1].nSequence = tx.vin[1].nSequence;
    // Signing input 1 keeps outputs 0 and 1 and drops what follows. Output 0 is blanked rather
    // than erased, so that output 1 keeps its position in the list.
    txCopy.vout.resize(2);
    txCopy.vout[0].SetNull();
    CDataStream ss(STREAM_HASH);
    ss << txCopy << int32_t{SIGHASH_SINGLE};
    EXPECT_EQ(SignatureHash(CScript() << OP_CHECKSIG, tx, 1, SIGHASH_SINGLE),
              Hash256(std::span<const unsigned char>(ss.data(), ss.size())));

    // anyone-can-pay: the signed input alone, as input 0
    CTransaction txAcp = tx;
    for (CTxIn& txin : txAcp.vin) txin.scriptSig.clear();
    // Input 2 is now the only one and stands at index 0, while the outputs stay complete because
    // the base mode is SIGHASH_ALL. SignatureHash is still called with the original index 2.
    txAcp.vin = {txAcp.vin[2]};
    txAcp.vin[0].scriptSig = CScript() << OP_CHECKSIG;
    CDataStream ss2(STREAM_HASH);
    ss2 << txAcp << int32_t{SIGHASH_ALL | SIGHASH_ANYONECANPAY};
    EXPECT_EQ(SignatureHash(CScript() << OP_CHECKSIG, tx, 2, SIGHASH_ALL | SIGHASH_ANYONECANPAY),
              Hash256(std::span<const unsigned char>(ss2.data(), ss2.size())));
}

TEST(SignatureHash, OutOfRangeIndexesGiveOneAndLog) {
    const CTransaction tx = ThreeByThree();
    {
        LogCapture tail;
        // Three inputs have indexes 0 to 2. For 3 the function does not throw: it logs the error
        // and returns the number 1, which a caller cannot tell from a digest by its type, so the
        // log line is checked as well.
        EXPECT_EQ(SignatureHash(CScript(), tx, 3, SIGHASH_ALL), uint256(1));
        EXPECT_NE(tail.Text().find("ERROR: SignatureHash() : nIn=3 out of range\n"), std::string::npos);
    }
    CTransaction txFewOutputs = tx;
    // Input 2 still exists but output 2 no longer does. That matters to SIGHASH_SINGLE alone,
    // which pairs each input with the output of the same index.
    txFewOutputs.vout.resize(1);
    {
        LogCapture tail;
        EXPECT_EQ(SignatureHash(CScript(), txFewOutputs, 2, SIGHASH_SINGLE), uint256(1));
        EXPECT_NE(tail.Text().find("ERROR: SignatureHash() : nOut=2 out of range\n"), std::string::npos);
    }
    // the last input that has a matching output is still fine
    EXPECT_NE(SignatureHash(CScript(), txFewOutputs, 0, SIGHASH_SINGLE), uint256(1));
}

//
// Signatures with real keys
//

struct Spend {
    // The two belong together: input 1 of txTo names txFrom by its hash, so changing txFrom after
    // MakeSpend breaks the link between them.
    CTransaction txFrom;
    CTransaction txTo;
};

// Puts the script under test at output 1 and spends it from input 1, each with a different
// neighbour at index 0. Code that mixed up the indexes would meet another script or another
// previous transaction.
Spend MakeSpend(const CScript& scriptPubKey) {
    Spend s;
    s.txFrom.vin.emplace_back(COutPoint(uint256(7), 0));
    s.txFrom.vout.emplace_back(2 * UNITS_PER_COIN, CScript() << OP_1);
    s.txFrom.vout.emplace_back(50 * UNITS_PER_COIN, scriptPubKey);
    s.txTo.vin.emplace_back(COutPoint(uint256(3), 0));
    // txFrom has to be complete here, because the hash depends on its outputs.
    s.txTo.vin.emplace_back(COutPoint(s.txFrom.GetHash(), 1));
    s.txTo.vout.emplace_back(49 * UNITS_PER_COIN, PayToKeyHashScript(uint160(5)));
    s.txTo.vout.emplace_back(1 * UNITS_PER_COIN, PayToKeyHashScript(uint160(6)));
    return s;
}

// The script code must be the one the checker will use, which for these spends is the scriptPubKey
// being spent. Later changes to a scriptSig do no harm, but changing a field the hash type covers
// makes the signature invalid.
valtype SignFor(const CKey& key, const CScript& scriptCode, const CTransaction& txTo, unsigned int nIn,
                int nHashType) {
    valtype vchSig;
    EXPECT_TRUE(key.Sign(SignatureHash(scriptCode, txTo, nIn, nHashType), vchSig));
    // The byte after the signature proper tells the checker which hash type to rebuild the digest
    // with.
    vchSig.push_back(static_cast<unsigned char>(nHashType));
    return vchSig;
}

class ScriptSignTest : public ::testing::Test {
protected:
    // The keys are made once and shared by the tests of this class. They are random, so no test
    // may depend on particular key or signature bytes.
    static void SetUpTestSuite() {
        key_.MakeNewKey();
        other_.MakeNewKey();
    }
    static CKey key_;
    static CKey other_;
};
CKey ScriptSignTest::key_;
CKey ScriptSignTest::other_;

TEST_F(ScriptSignTest, PayToKeyRoundTripAndTamper) {
    const valtype vchPubKey = key_.GetPubKey();
    Spend s = MakeSpend(PayToKeyScript(vchPubKey));
    std::vector<TemplateSolution> vSolution;
    ASSERT_TRUE(MatchTemplate(s.txFrom.vout[1].scriptPubKey, vSolution));
    ASSERT_EQ(vSolution.size(), 1u);
    EXPECT_EQ(vSolution[0].first, OP_PUBKEY);
    EXPECT_EQ(vSolution[0].second, vchPubKey);

    const valtype vchSig = SignFor(key_, s.txFrom.vout[1].scriptPubKey, s.txTo, 1, SIGHASH_ALL);
    s.txTo.vin[1].scriptSig = CScript() << vchSig;
    // Hash type 0 accepts whatever type the signature ends in; another value must be equal to the
    // signature's last byte.
    EXPECT_TRUE(VerifySignature(s.txFrom, s.txTo, 1, 0));
    EXPECT_TRUE(VerifySignature(s.txFrom, s.txTo, 1, SIGHASH_ALL));
    // a requested hash type the signature does not end in fails
    EXPECT_FALSE(VerifySignature(s.txFrom, s.txTo, 1, SIGHASH_NONE));

    // every single-byte flip of the signature fails
    for (size_t i = 0; i < vchSig.size(); ++i) {
        // The last index is the hash type byte, so this also covers a signature whose type was
        // altered while the rest stayed correct.
        SCOPED_TRACE(i);
        valtype vchBad = vchSig;
        vchBad[i] ^= 0x01;
        Spend t = s;
        t.txTo.vin[1].scriptSig = CScript() << vchBad;
        EXPECT_FALSE(VerifySignature(t.txFrom, t.txTo, 1, 0));
    }
    // a flipped byte of the public key, the spending transaction or the key's owner fails
    {
        Spend t = MakeSpend(PayToKeyScript(other_.GetPubKey()));
        t.txTo.vin[1].scriptSig = CScript() << vchSig;
        EXPECT_FALSE(VerifySignature(t.txFrom, t.txTo, 1, 0));
    }
    {
        Spend t = s;
        t.txTo.vout[0].nValue ^= 1;
        EXPECT_FALSE(VerifySignature(t.txFrom, t.txTo, 1, 0));
    }
    {
        valtype vchBadKey = vchPubKey;
        // The signature below is made afresh over the script with the altered key, so the digest
        // is right and the key alone is wrong. Index 40 needs a public key of more than 40 bytes.
        vchBadKey[40] ^= 0x01;
        Spend t = MakeSpend(PayToKeyScript(vchBadKey));
        t.txTo.vin[1].scriptSig = CScript()
                                  << SignFor(key_, t.txFrom.vout[1].scriptPubKey, t.txTo, 1, SIGHASH_ALL);
        EXPECT_FALSE(VerifySignature(t.txFrom, t.txTo, 1, 0));
    }
}

TEST_F(ScriptSignTest, PayToKeyHashRoundTripAndTamper) {
    const valtype vchPubKey = key_.GetPubKey();
    const uint160 hashKey = Hash160(vchPubKey);
    Spend s = MakeSpend(PayToKeyHashScript(hashKey));
    std::vector<TemplateSolution> vSolution;
    ASSERT_TRUE(MatchTemplate(s.txFrom.vout[1].scriptPubKey, vSolution));
    // The template yields the key's hash and not the key, which is why the scriptSig has to supply
    // the key itself.
    ASSERT_EQ(vSolution.size(), 1u);
    EXPECT_EQ(vSolution[0].first, OP_PUBKEYHASH);
    EXPECT_EQ(vSolution[0].second, valtype(hashKey.begin(), hashKey.end()));

    const valtype vchSig = SignFor(key_, s.txFrom.vout[1].scriptPubKey, s.txTo, 1, SIGHASH_ALL);
    // The key goes last so that it lies on top, where the locking script duplicates and hashes it
    // before the signature is checked.
    s.txTo.vin[1].scriptSig = CScript() << vchSig << vchPubKey;
    EXPECT_TRUE(VerifySignature(s.txFrom, s.txTo, 1, 0));

    // flip one byte anywhere in the pushed signature or key. The push lengths are left alone: the
    // unlocking and locking scripts run as one script, so a shortened key push can leave a key byte
    // that pushes the whole locking script as data, which depends on the random key.
    const size_t nKeyPush = 1 + vchSig.size();
    for (size_t i = 1; i < s.txTo.vin[1].scriptSig.size(); ++i) {
        // Skips the length byte of the key push, as starting at 1 skips that of the signature.
        // With a 72-byte signature, byte 0 is its length, bytes 1 to 72 are the signature and byte
        // 73 is the key's length.
        if (i == nKeyPush) continue;
        SCOPED_TRACE(i);
        Spend t = s;
        t.txTo.vin[1].scriptSig[i] ^= 0x01;
        EXPECT_FALSE(VerifySignature(t.txFrom, t.txTo, 1, 0));
    }
    // another key's correct signature does not unlock this key hash
    {
        Spend t = s;
        t.txTo.vin[1].scriptSig = CScript()
                                  << SignFor(other_, s.txFrom.vout[1].scriptPubKey, s.txTo, 1, SIGHASH_ALL)
                                  << other_.GetPubKey();
        EXPECT_FALSE(VerifySignature(t.txFrom, t.txTo, 1, 0));
    }
    // the input must name txFrom and an existing output
    {
        Spend t = s;
        // txFrom has outputs 0 and 1, so 2 is the first index past the end.
        t.txTo.vin[1].prevout.n = 2;
        EXPECT_FALSE(VerifySignature(t.txFrom, t.txTo, 1, 0));
        Spend u = s;
        // A new lock time gives txFrom another hash. txTo and its signature are untouched, yet its
        // prevout no longer names this transaction.
        u.txFrom.nLockTime = 1;
        EXPECT_FALSE(VerifySignature(u.txFrom, u.txTo, 1, 0));
    }
    // the signature covers only its own input: signing input 1 does not unlock input 0
    EXPECT_FALSE(VerifySignature(s.txFrom, s.txTo, 0, 0));
}

TEST_F(ScriptSignTest, HashTypesRoundTrip) {
    const valtype vchPubKey = key_.GetPubKey();
    for (int nHashType : {SIGHASH_ALL, SIGHASH_NONE, SIGHASH_SINGLE, SIGHASH_ALL | SIGHASH_ANYONECANPAY,
                          SIGHASH_NONE | SIGHASH_ANYONECANPAY, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY}) {
        SCOPED_TRACE(nHashType);
        Spend s = MakeSpend(PayToKeyHashScript(Hash160(vchPubKey)));
        s.txTo.vin[1].scriptSig =
            CScript() << SignFor(key_, s.txFrom.vout[1].scriptPubKey, s.txTo, 1, nHashType) << vchPubKey;
        EXPECT_TRUE(VerifySignature(s.txFrom, s.txTo, 1, 0));
        EXPECT_TRUE(VerifySignature(s.txFrom, s.txTo, 1, nHashType));
        // output 0 is not input 1's own output: only SIGHASH_ALL covers it
        Spend t = s;
        t.txTo.vout[0].nValue -= 1;
        // The mask removes the anyone-can-pay flag and leaves the base mode, so SIGHASH_ALL with
        // the flag must also notice the changed output. With SIGHASH_NONE and SIGHASH_SINGLE the
        // spend stays valid.
        EXPECT_EQ(VerifySignature(t.txFrom, t.txTo, 1, 0), (nHashType & 0x1f) != SIGHASH_ALL);
    }
}

TEST_F(ScriptSignTest, CheckSignatureOpChecksTheHashTypeByteFirst) {
    const valtype vchPubKey = key_.GetPubKey();
    Spend s = MakeSpend(PayToKeyScript(vchPubKey));
    const CScript& code = s.txFrom.vout[1].scriptPubKey;
    const valtype vchSig = SignFor(key_, code, s.txTo, 1, SIGHASH_ALL);
    EXPECT_TRUE(CheckSignatureOp(vchSig, vchPubKey, code, s.txTo, 1, 0));
    EXPECT_TRUE(CheckSignatureOp(vchSig, vchPubKey, code, s.txTo, 1, SIGHASH_ALL));
    EXPECT_FALSE(CheckSignatureOp(vchSig, vchPubKey, code, s.txTo, 1, SIGHASH_SINGLE));
    // An empty signature has no last byte to take a hash type from, and must be refused before
    // that byte is read.
    EXPECT_FALSE(CheckSignatureOp(valtype(), vchPubKey, code, s.txTo, 1, 0));
    EXPECT_FALSE(CheckSignatureOp(vchSig, Bytes({0x04, 0x01}), code, s.txTo, 1, 0));
    // The final 0x01 is taken as the hash type, which leaves 30 00, an encoding without the two
    // numbers a signature consists of.
    EXPECT_FALSE(CheckSignatureOp(Bytes({0x30, 0x00, 0x01}), vchPubKey, code, s.txTo, 1, 0));
    // the script code is what is signed
    EXPECT_FALSE(CheckSignatureOp(vchSig, vchPubKey, code + (CScript() << OP_NOP), s.txTo, 1, 0));
    // the signature was not made over SignatureHash's out-of-range value
    EXPECT_FALSE(CheckSignatureOp(vchSig, vchPubKey, code, s.txTo, 5, 0));
}

TEST_F(ScriptSignTest, CheckMultiSigNeedsSignaturesInKeyOrder) {
    CKey third;
    third.MakeNewKey();
    const std::vector<const CKey*> vKeys = {&key_, &other_, &third};
    CScript scriptPubKey = CScript() << OP_2;
    for (const CKey* pkey : vKeys) scriptPubKey << pkey->GetPubKey();
    scriptPubKey << OP_3 << OP_CHECKMULTISIG;
    // Three keys still count as 20, since the count does not look at the number pushed before the
    // opcode.
    EXPECT_EQ(CountSigOps(scriptPubKey), 20u);

    Spend s = MakeSpend(scriptPubKey);
    const valtype sig0 = SignFor(key_, scriptPubKey, s.txTo, 1, SIGHASH_ALL);
    const valtype sig2 = SignFor(third, scriptPubKey, s.txTo, 1, SIGHASH_ALL);

    // Works on a copy of the spend, so the attempts do not affect each other. The same two
    // signatures serve for all of them, because the digest leaves scriptSigs out.
    auto Verify = [&](const CScript& scriptSig) {
        Spend t = s;
        t.txTo.vin[1].scriptSig = scriptSig;
        return VerifySignature(t.txFrom, t.txTo, 1, 0);
    };
    // The second key has no signature and is passed over: two matches among three keys suffice as
    // long as they come in key order.
    EXPECT_TRUE(Verify(CScript() << OP_0 << sig0 << sig2));
    EXPECT_TRUE(Verify(CScript() << Text("extra") << sig0 << sig2));
    // Signatures and keys are walked in the same direction and a key that was passed is not tried
    // again. Here one signature uses up the keys that the other would need.
    EXPECT_FALSE(Verify(CScript() << OP_0 << sig2 << sig0));  // wrong order
    EXPECT_FALSE(Verify(CScript() << sig0 << sig2));          // the extra item is missing
    EXPECT_FALSE(Verify(CScript() << OP_0 << sig0 << sig0));  // one key cannot sign twice
    // the final stack holds only the result: the extra item was consumed
    Spend t = s;
    t.txTo.vin[1].scriptSig = CScript() << OP_0 << sig0 << sig2;
    std::vector<valtype> vStack;
    // Runs the joined script directly to get at the final stack. The signatures cover scriptPubKey
    // alone, so the separator is needed to make the script code start after the unlocking part.
    EXPECT_TRUE(RunScript(t.txTo.vin[1].scriptSig + (CScript() << OP_CODESEPARATOR) + scriptPubKey, t.txTo, 1,
                          0, &vStack));
    EXPECT_EQ(vStack, std::vector<valtype>{T});
}

//
// Templates and text
//

TEST(ScriptTemplates, MatchesTheTwoStandardFormsOnly) {
    struct Case {
        const char* pszName;
        CScript script;
        bool fMatch;
        unsigned int opcode;
        size_t nDataSize;
    };
    // A key push matches from 33 bytes up, and the 120-byte one shows that a push through
    // OP_PUSHDATA1 matches as well. A hash must be exactly 20 bytes. The script has to fit from
    // start to end, so a trailing OP_NOP or a missing last opcode is a mismatch. OP_PUBKEY is a
    // placeholder in the template; a script containing that opcode itself has no data to fill it.
    const std::vector<Case> vCases = {
        {"key 65 bytes", PayToKeyScript(valtype(65, 4)), true, OP_PUBKEY, 65},
        {"key 33 bytes", PayToKeyScript(valtype(33, 2)), true, OP_PUBKEY, 33},
        {"key 120 bytes", PayToKeyScript(valtype(120, 2)), true, OP_PUBKEY, 120},
        {"key 32 bytes", PayToKeyScript(valtype(32, 2)), false, 0, 0},
        {"hash 20 bytes", PayToKeyHashScript(uint160(3)), true, OP_PUBKEYHASH, 20},
        {"hash 21 bytes",
         CScript() << OP_DUP << OP_HASH160 << valtype(21, 1) << OP_EQUALVERIFY << OP_CHECKSIG, false, 0, 0},
        {"hash 19 bytes",
         CScript() << OP_DUP << OP_HASH160 << valtype(19, 1) << OP_EQUALVERIFY << OP_CHECKSIG, false, 0, 0},
        {"pay to key with trailing opcode", PayToKeyScript(valtype(65, 4)) << OP_NOP, false, 0, 0},
        {"pay to key hash cut short", CScript() << OP_DUP << OP_HASH160 << valtype(20, 1) << OP_EQUALVERIFY,
         false, 0, 0},
        {"other opcode in place",
         CScript() << OP_DUP << OP_SHA256 << valtype(20, 1) << OP_EQUALVERIFY << OP_CHECKSIG, false, 0, 0},
        {"the template bytes themselves", CScript() << OP_PUBKEY << OP_CHECKSIG, false, 0, 0},
        {"empty", CScript(), false, 0, 0},
        {"unreadable", Raw({0x41, 0x04}), false, 0, 0},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszName);
        // Starts with a leftover entry, which must be replaced on a match and cleared on a
        // mismatch, so that a caller reusing the vector never sees an old solution.
        std::vector<TemplateSolution> vSolution = {{OP_NOP, Bytes({1})}};
        EXPECT_EQ(MatchTemplate(c.script, vSolution), c.fMatch);
        if (c.fMatch) {
            ASSERT_EQ(vSolution.size(), 1u);
            EXPECT_EQ(vSolution[0].first, c.opcode);
            EXPECT_EQ(vSolution[0].second.size(), c.nDataSize);
        } else {
            EXPECT_TRUE(vSolution.empty());
        }
    }
}

TEST(ScriptText, OpcodeNames) {
    struct Case {
        unsigned int opcode;
        const char* pszName;
    };
    // Number opcodes are named by their value, 0x60 as "16". Direct pushes such as 0x05 have no
    // name of their own. 0xf0 and 0xf000 are different entries: the first is a one-byte value, the
    // second the start of the two-byte range.
    const std::vector<Case> vCases = {
        {0x00, "0"},
        {0x4c, "OP_PUSHDATA1"},
        {0x4f, "-1"},
        {0x50, "OP_RESERVED"},
        {0x51, "1"},
        {0x60, "16"},
        {0x61, "OP_NOP"},
        {0x7e, "OP_CAT"},
        {0xa9, "OP_HASH160"},
        {0xaf, "OP_CHECKMULTISIGVERIFY"},
        {0xb0, "UNKNOWN_OPCODE"},
        {0xef, "UNKNOWN_OPCODE"},
        {0xf0, "OP_SINGLEBYTE_END"},
        {0xf000, "OP_DOUBLEBYTE_BEGIN"},
        {0xf001, "OP_PUBKEY"},
        {0xf002, "OP_PUBKEYHASH"},
        {0xf003, "UNKNOWN_OPCODE"},
        {0xffff, "OP_INVALIDOPCODE"},
        {0x05, "UNKNOWN_OPCODE"},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(OpcodeName(static_cast<opcodetype>(c.opcode)), c.pszName);
    }
}

TEST(ScriptText, ScriptToTextForms) {
    struct Case {
        const char* pszName;
        CScript script;
        std::string strText;
    };
    // Pushes of up to four bytes print as signed numbers: 05 81 has its sign bit set and magnitude
    // 0x0105, hence -261. Longer ones print as hex with the last byte first, so 01 02 03 04 ab
    // becomes 0xAB04030201, and leading zeros are kept, as the hash shows. An unreadable tail ends
    // the text without any mark, so the text may describe less than the whole script.
    const std::vector<Case> vCases = {
        {"pay-to-key-hash template",
         CScript() << OP_DUP << OP_HASH160 << OP_PUBKEYHASH << OP_EQUALVERIFY << OP_CHECKSIG,
         "OP_DUP OP_HASH160 OP_PUBKEYHASH OP_EQUALVERIFY OP_CHECKSIG"},
        {"5-byte push", CScript() << Bytes({0x01, 0x02, 0x03, 0x04, 0xab}), "0xAB04030201"},
        {"4-byte push as number", CScript() << Bytes({0xff, 0xff, 0xff, 0x7f}), "2147483647"},
        {"negative push", CScript() << Bytes({0x05, 0x81}), "-261"},
        {"empty push", CScript() << OP_0, "0"},
        {"small numbers", CScript() << OP_1NEGATE << OP_1 << OP_16 << 17, "-1 1 16 17"},
        {"unknown opcode", CScript() << static_cast<opcodetype>(0xb5) << OP_NOP, "UNKNOWN_OPCODE OP_NOP"},
        {"stops at an unreadable tail", (CScript() << OP_DUP) + Raw({0x4c}), "OP_DUP"},
        {"empty script", CScript(), ""},
        {"hash push", PayToKeyHashScript(Uint160FromHex("00112233445566778899aabbccddeeff01234567")),
         "OP_DUP OP_HASH160 0x00112233445566778899AABBCCDDEEFF01234567 OP_EQUALVERIFY OP_CHECKSIG"},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(ScriptToText(c.script), c.strText);
    }
}

}  // namespace
