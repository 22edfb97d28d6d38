// The script language that locks transaction outputs: CScript and its opcodes, the evaluator RunScript,
// the signature digest SignatureHash, VerifySignature (one input against the output it spends), the
// matcher of the two standard output templates, the signature-operation count of block checks and the
// text form used in logs. No locks: everything here works on values and may run on any thread. The only
// process-wide state is the immutable template list, built once on first use.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/serialize.h"
#include "runtime/uint256.h"

class CTransaction;

// A stack value, a pushed operand, a signature or a public key.
using valtype = std::vector<unsigned char>;

// Signature hash types: the low five bits pick the outputs that are signed, the 0x80 bit restricts the
// signed inputs to the one being signed.
constexpr int SIGHASH_ALL = 1;
constexpr int SIGHASH_NONE = 2;
constexpr int SIGHASH_SINGLE = 3;
constexpr int SIGHASH_ANYONECANPAY = 0x80;

// Opcode values. Values from 0xF0 on are two bytes long in a script (first byte x 256 + second byte).
enum opcodetype : unsigned int {
    // pushes
    OP_0 = 0x00,
    OP_FALSE = OP_0,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_TRUE = OP_1,
    OP_2 = 0x52,
    OP_3 = 0x53,
    OP_4 = 0x54,
    OP_5 = 0x55,
    OP_6 = 0x56,
    OP_7 = 0x57,
    OP_8 = 0x58,
    OP_9 = 0x59,
    OP_10 = 0x5a,
    OP_11 = 0x5b,
    OP_12 = 0x5c,
    OP_13 = 0x5d,
    OP_14 = 0x5e,
    OP_15 = 0x5f,
    OP_16 = 0x60,

    // control
    OP_NOP = 0x61,
    OP_VER = 0x62,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_VERIF = 0x65,
    OP_VERNOTIF = 0x66,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_VERIFY = 0x69,
    OP_RETURN = 0x6a,

    // stack
    OP_TOALTSTACK = 0x6b,
    OP_FROMALTSTACK = 0x6c,
    OP_2DROP = 0x6d,
    OP_2DUP = 0x6e,
    OP_3DUP = 0x6f,
    OP_2OVER = 0x70,
    OP_2ROT = 0x71,
    OP_2SWAP = 0x72,
    OP_IFDUP = 0x73,
    OP_DEPTH = 0x74,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_NIP = 0x77,
    OP_OVER = 0x78,
    OP_PICK = 0x79,
    OP_ROLL = 0x7a,
    OP_ROT = 0x7b,
    OP_SWAP = 0x7c,
    OP_TUCK = 0x7d,

    // splice
    OP_CAT = 0x7e,
    OP_SUBSTR = 0x7f,
    OP_LEFT = 0x80,
    OP_RIGHT = 0x81,
    OP_SIZE = 0x82,

    // bit logic
    OP_INVERT = 0x83,
    OP_AND = 0x84,
    OP_OR = 0x85,
    OP_XOR = 0x86,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_RESERVED1 = 0x89,
    OP_RESERVED2 = 0x8a,

    // numeric
    OP_1ADD = 0x8b,
    OP_1SUB = 0x8c,
    OP_2MUL = 0x8d,
    OP_2DIV = 0x8e,
    OP_NEGATE = 0x8f,
    OP_ABS = 0x90,
    OP_NOT = 0x91,
    OP_0NOTEQUAL = 0x92,
    OP_ADD = 0x93,
    OP_SUB = 0x94,
    OP_MUL = 0x95,
    OP_DIV = 0x96,
    OP_MOD = 0x97,
    OP_LSHIFT = 0x98,
    OP_RSHIFT = 0x99,
    OP_BOOLAND = 0x9a,
    OP_BOOLOR = 0x9b,
    OP_NUMEQUAL = 0x9c,
    OP_NUMEQUALVERIFY = 0x9d,
    OP_NUMNOTEQUAL = 0x9e,
    OP_LESSTHAN = 0x9f,
    OP_GREATERTHAN = 0xa0,
    OP_LESSTHANOREQUAL = 0xa1,
    OP_GREATERTHANOREQUAL = 0xa2,
    OP_MIN = 0xa3,
    OP_MAX = 0xa4,
    OP_WITHIN = 0xa5,

    // crypto
    OP_RIPEMD160 = 0xa6,
    OP_SHA1 = 0xa7,
    OP_SHA256 = 0xa8,
    OP_HASH160 = 0xa9,
    OP_HASH256 = 0xaa,
    OP_CODESEPARATOR = 0xab,
    OP_CHECKSIG = 0xac,
    OP_CHECKSIGVERIFY = 0xad,
    OP_CHECKMULTISIG = 0xae,
    OP_CHECKMULTISIGVERIFY = 0xaf,

    // first byte of the two-byte opcodes
    OP_SINGLEBYTE_END = 0xF0,

    // two-byte opcodes; OP_PUBKEY and OP_PUBKEYHASH are template wildcards, never valid in executed code
    OP_DOUBLEBYTE_BEGIN = 0xF000,
    OP_PUBKEY = 0xF001,
    OP_PUBKEYHASH = 0xF002,

    OP_INVALIDOPCODE = 0xFFFF,
};

// "OP_DUP", "0", "-1", "1" ... "16", "OP_SINGLEBYTE_END", "OP_PUBKEY", ...; "UNKNOWN_OPCODE" otherwise.
std::string OpcodeName(opcodetype opcode);

// A script: a byte vector of instructions. Appending builds scripts in their canonical form.
class CScript : public std::vector<unsigned char> {
public:
    CScript() = default;
    CScript(const_iterator pbegin, const_iterator pend) : std::vector<unsigned char>(pbegin, pend) {}
    CScript(const unsigned char* pbegin, const unsigned char* pend)
        : std::vector<unsigned char>(pbegin, pend) {}

    CScript& operator+=(const CScript& b) {
        insert(end(), b.begin(), b.end());
        return *this;
    }
    friend CScript operator+(const CScript& a, const CScript& b) {
        CScript ret = a;
        ret += b;
        return ret;
    }

    // Writes the opcode: one byte below OP_SINGLEBYTE_END, otherwise two bytes (high byte first).
    CScript& operator<<(opcodetype opcode);
    // -1 and 1 ... 16 as their single opcodes; any other value (0 included) as a data push of its
    // script-number bytes, so 0 becomes the empty push.
    CScript& operator<<(int64_t n);
    // The shortest push of the bytes: a length byte below 76, OP_PUSHDATA1 up to 255, else OP_PUSHDATA2.
    // Throws std::length_error above 65,535 bytes, which no push form of this builder can carry.
    CScript& operator<<(const valtype& vch);
    CScript& operator<<(const uint160& h);
    CScript& operator<<(const uint256& h);
    // Scripts are joined with +=; pushing a script's bytes as data takes an explicit valtype.
    CScript& operator<<(const CScript& b) = delete;

    // Reads the instruction at pc into opcodeRet and vchRet (the pushed bytes; empty for other opcodes)
    // and advances pc past it. Sets opcodeRet to OP_INVALIDOPCODE and clears vchRet first. False, without
    // moving pc beyond the end, when pc is at or past the end or the instruction is cut off (a missing
    // second opcode byte, a short length field, or data running past the end).
    bool ReadOp(const_iterator& pc, opcodetype& opcodeRet, valtype& vchRet) const;
    bool ReadOp(const_iterator& pc, opcodetype& opcodeRet) const;

    // Erases every occurrence of the pattern that starts at an instruction boundary, repeatedly at each
    // boundary; an unreadable tail is left as it is. Returns the number of occurrences erased.
    int DeleteMatches(const CScript& pattern);

    // Lowercase hex of the raw bytes.
    std::string ToHexString() const;

    template <typename Stream>
    void Serialize(Stream& s) const {
        ::Serialize(s, static_cast<const std::vector<unsigned char>&>(*this));
    }
    template <typename Stream>
    void Unserialize(Stream& s) {
        ::Unserialize(s, static_cast<std::vector<unsigned char>&>(*this));
    }
};

// The two standard locking scripts: pay to a public key (<key> OP_CHECKSIG) and pay to the Hash160 of a
// public key (OP_DUP OP_HASH160 <hash> OP_EQUALVERIFY OP_CHECKSIG).
CScript PayToKeyScript(const valtype& vchPubKey);
CScript PayToKeyHashScript(const uint160& hashKey);

// A stack value read as a number is non-zero. Empty, all-zero and negative-zero values are false.
bool ValueIsTrue(const valtype& vch);

// Evaluates the script. txTo, nIn and nHashType only reach the signature checks. When pvStackRet is
// given it is cleared first and receives the final main stack (left empty when the run fails).
// Returns false for any failure, an empty final stack or a false top; logs nothing. Throws
// bignum_error when that library fails.
bool RunScript(const CScript& script, const CTransaction& txTo, unsigned int nIn, int nHashType,
               std::vector<valtype>* pvStackRet = nullptr);

// The digest an input's signature covers: a copy of txTo with every OP_CODESEPARATOR removed from
// scriptCode, scriptCode as the signed input's scriptSig, the outputs and other inputs trimmed by the hash
// type, serialized in hashing form with the hash type appended (4 bytes), hashed with Hash256.
// Returns the value 1 (which no signature can cover) and logs an error when nIn is not an input of
// txTo, or, for SIGHASH_SINGLE, has no output of the same index.
uint256 SignatureHash(const CScript& scriptCode, const CTransaction& txTo, unsigned int nIn, int nHashType);

// One signature check: vchPubKey must parse as a point, vchSig must be non-empty and end in the hash
// type (taken from it when nHashType is 0, otherwise required to equal nHashType), and the rest must be a
// DER ECDSA signature of SignatureHash(scriptCode, txTo, nIn, hash type). False otherwise. Checks that
// succeed are remembered in the signature cache (consensus/sigcache.h) and not repeated.
bool CheckSignatureOp(valtype vchSig, valtype vchPubKey, CScript scriptCode, const CTransaction& txTo,
                      unsigned int nIn, int nHashType);

// Whether input nIn of txTo validly spends the output of txFrom it names: the prevout must name txFrom
// and an existing output, and scriptSig + OP_CODESEPARATOR + that output's scriptPubKey must run true.
// nHashType 0 takes the type from each signature. nIn must be an input of txTo (asserted).
bool VerifySignature(const CTransaction& txFrom, const CTransaction& txTo, unsigned int nIn, int nHashType);
// VerifySignature's script run alone, for a caller that has already matched input nIn of txTo to the
// output it spends: scriptSig + OP_CODESEPARATOR + that output's scriptPubKey must run true.
bool VerifyInputScript(const CScript& scriptPubKey, const CTransaction& txTo, unsigned int nIn,
                       int nHashType);

// One element of a template match: OP_PUBKEY with the public key bytes, or OP_PUBKEYHASH with the 20
// hash bytes.
using TemplateSolution = std::pair<opcodetype, valtype>;

// Matches the script against pay-to-key, then pay-to-key-hash. On a match fills vSolutionRet (in reverse
// reading order; each template has one wildcard) and returns true; otherwise returns false with the list
// empty. A key push must be at least 33 bytes, a hash push exactly 20.
bool MatchTemplate(const CScript& scriptPubKey, std::vector<TemplateSolution>& vSolutionRet);

// OP_CHECKSIG and OP_CHECKSIGVERIFY count 1, OP_CHECKMULTISIG and OP_CHECKMULTISIGVERIFY count
// MULTISIG_SIGOP_WEIGHT, up to the end of the script or the first unreadable instruction.
unsigned int CountSigOps(const CScript& script);
// CountSigOps summed over every scriptSig and scriptPubKey of the transaction, as the block rule counts.
unsigned int TransactionSigOps(const CTransaction& tx);

// The log form: instructions separated by single spaces; pushes of up to 4 bytes as a decimal number,
// longer ones as "0x" and the bytes from last to first in uppercase hex; other opcodes by OpcodeName.
// Stops at the first unreadable instruction.
std::string ScriptToText(const CScript& script);
