// The script evaluator, the signature digest and the signature checks that bind scripts to transactions.
#include <algorithm>
#include <cassert>

#include "consensus/ecdsa_verify.h"
#include "consensus/limits.h"
#include "consensus/script.h"
#include "consensus/sigcache.h"
#include "consensus/transaction.h"
#include "runtime/bignum.h"
#include "runtime/hash.h"
#include "runtime/util.h"

namespace {

// OP_VER pushes, and OP_VERIF compares with, this fixed number. It is part of the consensus rules and
// must never follow the software or stream version.
constexpr int SCRIPT_VER_VALUE = 101;

const valtype vchFalse;
const valtype vchTrue(1, 1);

bool IsDisabledOpcode(opcodetype opcode) {
    switch (opcode) {
        case OP_CAT:
        case OP_SUBSTR:
        case OP_LEFT:
        case OP_RIGHT:
        case OP_INVERT:
        case OP_AND:
        case OP_OR:
        case OP_XOR:
        case OP_2MUL:
        case OP_2DIV:
        case OP_MUL:
        case OP_DIV:
        case OP_MOD:
        case OP_LSHIFT:
        case OP_RSHIFT:
            return true;
        default:
            return false;
    }
}

CBigNum Num(const valtype& vch) {
    return CBigNum::FromScriptBytes(vch);
}
valtype Bytes(const CBigNum& bn) {
    return bn.ToScriptBytes();
}
valtype Bool(bool f) {
    return f ? vchTrue : vchFalse;
}

template <typename Digest>
valtype DigestBytes(const Digest& d) {
    return valtype(d.begin(), d.end());
}

// The main stack with bounds-checked access from the top: Top(1) is the top item.
class CStack {
public:
    std::vector<valtype> v;

    size_t size() const { return v.size(); }
    bool Has(size_t n) const { return v.size() >= n; }
    valtype& Top(size_t nFromTop) { return v[v.size() - nFromTop]; }
    void Pop() { v.pop_back(); }
    void Pop(size_t n) { v.resize(v.size() - n); }
    void Push(valtype vch) { v.push_back(std::move(vch)); }
    // Removes the item nFromTop down (Top(nFromTop)) and returns it.
    valtype Take(size_t nFromTop) {
        const auto it = v.end() - static_cast<std::ptrdiff_t>(nFromTop);
        valtype vch = std::move(*it);
        v.erase(it);
        return vch;
    }
};

// The script code a signature covers: from the last OP_CODESEPARATOR to the end, without the signature's
// own push (a signature cannot sign itself).
CScript SignedCode(CScript::const_iterator pbegincodehash, CScript::const_iterator pend,
                   const std::vector<const valtype*>& vSigs) {
    CScript scriptCode(pbegincodehash, pend);
    for (const valtype* pvchSig : vSigs) scriptCode.DeleteMatches(CScript() << *pvchSig);
    return scriptCode;
}

// Arithmetic and comparison opcodes of one operand. False for an opcode that is not one of them.
bool UnaryNumeric(opcodetype opcode, const CBigNum& a, CBigNum& ret) {
    switch (opcode) {
        case OP_1ADD:
            ret = a + CBigNum(1);
            return true;
        case OP_1SUB:
            ret = a - CBigNum(1);
            return true;
        case OP_NEGATE:
            ret = -a;
            return true;
        case OP_ABS:
            ret = a.IsNegative() ? -a : a;
            return true;
        case OP_NOT:
            ret = CBigNum(a.IsZero() ? 1 : 0);
            return true;
        case OP_0NOTEQUAL:
            ret = CBigNum(a.IsZero() ? 0 : 1);
            return true;
        default:
            return false;
    }
}

// Arithmetic and comparison opcodes of two operands (a deeper, b on top).
bool BinaryNumeric(opcodetype opcode, const CBigNum& a, const CBigNum& b, CBigNum& ret) {
    switch (opcode) {
        case OP_ADD:
            ret = a + b;
            return true;
        case OP_SUB:
            ret = a - b;
            return true;
        case OP_BOOLAND:
            ret = CBigNum(!a.IsZero() && !b.IsZero() ? 1 : 0);
            return true;
        case OP_BOOLOR:
            ret = CBigNum(!a.IsZero() || !b.IsZero() ? 1 : 0);
            return true;
        case OP_NUMEQUAL:
        case OP_NUMEQUALVERIFY:
            ret = CBigNum(a == b ? 1 : 0);
            return true;
        case OP_NUMNOTEQUAL:
            ret = CBigNum(a != b ? 1 : 0);
            return true;
        case OP_LESSTHAN:
            ret = CBigNum(a < b ? 1 : 0);
            return true;
        case OP_GREATERTHAN:
            ret = CBigNum(a > b ? 1 : 0);
            return true;
        case OP_LESSTHANOREQUAL:
            ret = CBigNum(a <= b ? 1 : 0);
            return true;
        case OP_GREATERTHANOREQUAL:
            ret = CBigNum(a >= b ? 1 : 0);
            return true;
        case OP_MIN:
            ret = a < b ? a : b;
            return true;
        case OP_MAX:
            ret = a > b ? a : b;
            return true;
        default:
            return false;
    }
}

// The state of one evaluation.
class CInterpreter {
public:
    CInterpreter(const CScript& scriptIn, const CTransaction& txToIn, unsigned int nInIn, int nHashTypeIn)
        : script(scriptIn), txTo(txToIn), nIn(nInIn), nHashType(nHashTypeIn) {}

    // False on any failure. On success the final main stack is in stack.v.
    bool Run();

    CStack stack;

private:
    bool Step(opcodetype opcode, bool fExec);
    // The "verify" forms: a true top is popped; a false one stays and the run ends (and so returns false).
    void VerifyTop() {
        if (ValueIsTrue(stack.Top(1))) {
            stack.Pop();
        } else {
            pc = script.end();
        }
    }
    bool CheckSig(bool fVerify);
    bool CheckMultiSig(bool fVerify);

    const CScript& script;
    const CTransaction& txTo;
    const unsigned int nIn;
    const int nHashType;

    CScript::const_iterator pc;
    CScript::const_iterator pbegincodehash;
    std::vector<bool> vfExec;
    std::vector<valtype> altstack;
};

bool CInterpreter::Run() {
    pc = script.begin();
    pbegincodehash = script.begin();
    int nOpCount = 0;
    opcodetype opcode;
    valtype vchPushValue;
    while (pc < script.end()) {
        const bool fExec = std::find(vfExec.begin(), vfExec.end(), false) == vfExec.end();

        if (!script.ReadOp(pc, opcode, vchPushValue)) return false;
        // The limits hold in branches that are not taken as well, so that a script's cost never depends
        // on the data it is given.
        if (vchPushValue.size() > SCRIPT_PUSH_CAP) return false;
        if (IsDisabledOpcode(opcode)) return false;
        if (opcode > OP_16 && ++nOpCount > SCRIPT_OP_CAP) return false;

        if (fExec && opcode <= OP_PUSHDATA4) {
            stack.Push(std::move(vchPushValue));
        } else if (fExec || (opcode >= OP_IF && opcode <= OP_ENDIF)) {
            if (!Step(opcode, fExec)) return false;
        }

        if (stack.size() + altstack.size() > SCRIPT_STACK_CAP) return false;
    }
    return true;
}

bool CInterpreter::Step(opcodetype opcode, bool fExec) {
    switch (opcode) {
        //
        // Push value
        //
        case OP_1NEGATE:
        case OP_1:
        case OP_2:
        case OP_3:
        case OP_4:
        case OP_5:
        case OP_6:
        case OP_7:
        case OP_8:
        case OP_9:
        case OP_10:
        case OP_11:
        case OP_12:
        case OP_13:
        case OP_14:
        case OP_15:
        case OP_16:
            stack.Push(Bytes(CBigNum(static_cast<int>(opcode) - static_cast<int>(OP_1 - 1))));
            return true;

        //
        // Control
        //
        case OP_NOP:
            return true;

        case OP_VER:
            stack.Push(Bytes(CBigNum(SCRIPT_VER_VALUE)));
            return true;

        case OP_IF:
        case OP_NOTIF:
        case OP_VERIF:
        case OP_VERNOTIF: {
            bool fValue = false;
            if (fExec) {
                if (!stack.Has(1)) return false;
                const valtype& vch = stack.Top(1);
                if (opcode == OP_VERIF || opcode == OP_VERNOTIF) {
                    fValue = CBigNum(SCRIPT_VER_VALUE) >= Num(vch);
                } else {
                    fValue = ValueIsTrue(vch);
                }
                if (opcode == OP_NOTIF || opcode == OP_VERNOTIF) fValue = !fValue;
                stack.Pop();
            }
            vfExec.push_back(fValue);
            return true;
        }

        case OP_ELSE:
            if (vfExec.empty()) return false;
            vfExec.back() = !vfExec.back();
            return true;

        case OP_ENDIF:
            if (vfExec.empty()) return false;
            vfExec.pop_back();
            return true;

        case OP_VERIFY:
            if (!stack.Has(1)) return false;
            VerifyTop();
            return true;

        case OP_RETURN:
            return false;

        //
        // Stack ops
        //
        case OP_TOALTSTACK:
            if (!stack.Has(1)) return false;
            altstack.push_back(stack.Take(1));
            return true;

        case OP_FROMALTSTACK:
            if (altstack.empty()) return false;
            stack.Push(std::move(altstack.back()));
            altstack.pop_back();
            return true;

        case OP_2DROP:
            if (!stack.Has(2)) return false;
            stack.Pop(2);
            return true;

        case OP_2DUP: {
            if (!stack.Has(2)) return false;
            valtype vch1 = stack.Top(2), vch2 = stack.Top(1);
            stack.Push(std::move(vch1));
            stack.Push(std::move(vch2));
            return true;
        }

        case OP_3DUP: {
            if (!stack.Has(3)) return false;
            valtype vch1 = stack.Top(3), vch2 = stack.Top(2), vch3 = stack.Top(1);
            stack.Push(std::move(vch1));
            stack.Push(std::move(vch2));
            stack.Push(std::move(vch3));
            return true;
        }

        case OP_2OVER: {
            if (!stack.Has(4)) return false;
            valtype vch1 = stack.Top(4), vch2 = stack.Top(3);
            stack.Push(std::move(vch1));
            stack.Push(std::move(vch2));
            return true;
        }

        case OP_2ROT: {
            // a b c d e f -> c d e f a b
            if (!stack.Has(6)) return false;
            valtype vch1 = stack.Take(6);
            valtype vch2 = stack.Take(5);
            stack.Push(std::move(vch1));
            stack.Push(std::move(vch2));
            return true;
        }

        case OP_2SWAP:
            // a b c d -> c d a b
            if (!stack.Has(4)) return false;
            std::swap(stack.Top(4), stack.Top(2));
            std::swap(stack.Top(3), stack.Top(1));
            return true;

        case OP_IFDUP:
            if (!stack.Has(1)) return false;
            if (ValueIsTrue(stack.Top(1))) stack.Push(stack.Top(1));
            return true;

        case OP_DEPTH:
            stack.Push(Bytes(CBigNum(static_cast<unsigned long long>(stack.size()))));
            return true;

        case OP_DROP:
            if (!stack.Has(1)) return false;
            stack.Pop();
            return true;

        case OP_DUP:
            if (!stack.Has(1)) return false;
            stack.Push(stack.Top(1));
            return true;

        case OP_NIP:
            if (!stack.Has(2)) return false;
            stack.Take(2);
            return true;

        case OP_OVER:
            if (!stack.Has(2)) return false;
            stack.Push(stack.Top(2));
            return true;

        case OP_PICK:
        case OP_ROLL: {
            // n: copy (or move) the item n below the top to the top
            if (!stack.Has(2)) return false;
            const int n = Num(stack.Top(1)).GetInt();
            stack.Pop();
            if (n < 0 || static_cast<size_t>(n) >= stack.size()) return false;
            valtype vch = opcode == OP_ROLL ? stack.Take(static_cast<size_t>(n) + 1)
                                            : stack.Top(static_cast<size_t>(n) + 1);
            stack.Push(std::move(vch));
            return true;
        }

        case OP_ROT:
            // a b c -> b c a
            if (!stack.Has(3)) return false;
            std::swap(stack.Top(3), stack.Top(2));
            std::swap(stack.Top(2), stack.Top(1));
            return true;

        case OP_SWAP:
            if (!stack.Has(2)) return false;
            std::swap(stack.Top(2), stack.Top(1));
            return true;

        case OP_TUCK: {
            // a b -> b a b
            if (!stack.Has(2)) return false;
            valtype vch = stack.Top(1);
            stack.v.insert(stack.v.end() - 2, std::move(vch));
            return true;
        }

        //
        // Splice and bit logic
        //
        case OP_SIZE:
            if (!stack.Has(1)) return false;
            stack.Push(Bytes(CBigNum(static_cast<unsigned long long>(stack.Top(1).size()))));
            return true;

        case OP_EQUAL:
        case OP_EQUALVERIFY: {
            if (!stack.Has(2)) return false;
            const bool fEqual = stack.Top(2) == stack.Top(1);
            stack.Pop(2);
            stack.Push(Bool(fEqual));
            if (opcode == OP_EQUALVERIFY) VerifyTop();
            return true;
        }

        //
        // Numeric
        //
        case OP_1ADD:
        case OP_1SUB:
        case OP_NEGATE:
        case OP_ABS:
        case OP_NOT:
        case OP_0NOTEQUAL: {
            if (!stack.Has(1)) return false;
            CBigNum bn;
            UnaryNumeric(opcode, Num(stack.Top(1)), bn);
            stack.Top(1) = Bytes(bn);
            return true;
        }

        case OP_ADD:
        case OP_SUB:
        case OP_BOOLAND:
        case OP_BOOLOR:
        case OP_NUMEQUAL:
        case OP_NUMEQUALVERIFY:
        case OP_NUMNOTEQUAL:
        case OP_LESSTHAN:
        case OP_GREATERTHAN:
        case OP_LESSTHANOREQUAL:
        case OP_GREATERTHANOREQUAL:
        case OP_MIN:
        case OP_MAX: {
            if (!stack.Has(2)) return false;
            CBigNum bn;
            BinaryNumeric(opcode, Num(stack.Top(2)), Num(stack.Top(1)), bn);
            stack.Pop(2);
            stack.Push(Bytes(bn));
            if (opcode == OP_NUMEQUALVERIFY) VerifyTop();
            return true;
        }

        case OP_WITHIN: {
            // x min max -> min <= x < max
            if (!stack.Has(3)) return false;
            const CBigNum x = Num(stack.Top(3)), bnMin = Num(stack.Top(2)), bnMax = Num(stack.Top(1));
            stack.Pop(3);
            stack.Push(Bytes(CBigNum(bnMin <= x && x < bnMax ? 1 : 0)));
            return true;
        }

        //
        // Crypto
        //
        case OP_RIPEMD160:
        case OP_SHA1:
        case OP_SHA256:
        case OP_HASH160:
        case OP_HASH256: {
            if (!stack.Has(1)) return false;
            valtype& vch = stack.Top(1);
            if (opcode == OP_RIPEMD160) {
                vch = DigestBytes(Ripemd160(vch));
            } else if (opcode == OP_SHA1) {
                vch = DigestBytes(Sha1(vch));
            } else if (opcode == OP_SHA256) {
                vch = DigestBytes(Sha256(vch));
            } else if (opcode == OP_HASH160) {
                vch = DigestBytes(Hash160(vch));
            } else {
                vch = DigestBytes(Hash256(std::span<const unsigned char>(vch)));
            }
            return true;
        }

        case OP_CODESEPARATOR:
            pbegincodehash = pc;
            return true;

        case OP_CHECKSIG:
        case OP_CHECKSIGVERIFY:
            return CheckSig(opcode == OP_CHECKSIGVERIFY);

        case OP_CHECKMULTISIG:
        case OP_CHECKMULTISIGVERIFY:
            return CheckMultiSig(opcode == OP_CHECKMULTISIGVERIFY);

        default:
            // OP_RESERVED*, the template wildcards and every unassigned opcode
            return false;
    }
}

bool CInterpreter::CheckSig(bool fVerify) {
    // sig pubkey
    if (!stack.Has(2)) return false;
    const valtype& vchSig = stack.Top(2);
    const valtype& vchPubKey = stack.Top(1);
    const CScript scriptCode = SignedCode(pbegincodehash, script.end(), {&vchSig});
    const bool fSuccess = CheckSignatureOp(vchSig, vchPubKey, scriptCode, txTo, nIn, nHashType);
    stack.Pop(2);
    stack.Push(Bool(fSuccess));
    if (fVerify) VerifyTop();
    return true;
}

bool CInterpreter::CheckMultiSig(bool fVerify) {
    // extra sig1 ... sigM m key1 ... keyN n
    // Counts are 64-bit: n may be as large as INT32_MAX, and the positions below must not overflow.
    int64_t i = 1;
    if (!stack.Has(static_cast<size_t>(i))) return false;
    int64_t nKeysCount = Num(stack.Top(static_cast<size_t>(i))).GetInt();
    if (nKeysCount < 0) return false;
    int64_t ikey = ++i;
    i += nKeysCount;
    if (static_cast<int64_t>(stack.size()) < i) return false;

    int64_t nSigsCount = Num(stack.Top(static_cast<size_t>(i))).GetInt();
    if (nSigsCount < 0 || nSigsCount > nKeysCount) return false;
    int64_t isig = ++i;
    i += nSigsCount;
    // i now counts one item more than the signatures, keys and both counts: the item below the
    // signatures is consumed but never examined.
    if (static_cast<int64_t>(stack.size()) < i) return false;

    std::vector<const valtype*> vSigs;
    for (int64_t k = 0; k < nSigsCount; ++k) vSigs.push_back(&stack.Top(static_cast<size_t>(isig + k)));
    const CScript scriptCode = SignedCode(pbegincodehash, script.end(), vSigs);

    // Signatures must follow the order of their keys: walk both from the top down, a key that does not
    // match the current signature is used up.
    bool fSuccess = true;
    while (fSuccess && nSigsCount > 0) {
        const valtype& vchSig = stack.Top(static_cast<size_t>(isig));
        const valtype& vchPubKey = stack.Top(static_cast<size_t>(ikey));
        if (CheckSignatureOp(vchSig, vchPubKey, scriptCode, txTo, nIn, nHashType)) {
            ++isig;
            --nSigsCount;
        }
        ++ikey;
        --nKeysCount;
        if (nSigsCount > nKeysCount) fSuccess = false;
    }

    stack.Pop(static_cast<size_t>(i));
    stack.Push(Bool(fSuccess));
    if (fVerify) VerifyTop();
    return true;
}

}  // namespace

bool ValueIsTrue(const valtype& vch) {
    for (size_t i = 0; i < vch.size(); ++i) {
        if (vch[i] != 0) {
            // negative zero: only the sign bit set, in the last byte
            return !(i == vch.size() - 1 && vch[i] == 0x80);
        }
    }
    return false;
}

bool RunScript(const CScript& script, const CTransaction& txTo, unsigned int nIn, int nHashType,
               std::vector<valtype>* pvStackRet) {
    if (pvStackRet) pvStackRet->clear();
    CInterpreter interpreter(script, txTo, nIn, nHashType);
    if (!interpreter.Run()) return false;
    std::vector<valtype>& stack = interpreter.stack.v;
    const bool fResult = !stack.empty() && ValueIsTrue(stack.back());
    if (pvStackRet) *pvStackRet = std::move(stack);
    return fResult;
}

uint256 SignatureHash(const CScript& scriptCode, const CTransaction& txTo, unsigned int nIn, int nHashType) {
    if (nIn >= txTo.vin.size()) {
        LogError("SignatureHash() : nIn=%d out of range", static_cast<int>(nIn));
        return uint256(1);
    }
    const int nBaseType = nHashType & 0x1f;
    if (nBaseType == SIGHASH_SINGLE && nIn >= txTo.vout.size()) {
        LogError("SignatureHash() : nOut=%d out of range", static_cast<int>(nIn));
        return uint256(1);
    }

    // The digest covers the transaction as if its inputs' scripts were replaced and its outputs trimmed;
    // it is written straight from txTo with those changes applied on the way, never copied.
    // Separators are only removed when the script code holds the byte at all.
    CScript scriptCodeTmp;
    const bool fSeparator = std::find(scriptCode.begin(), scriptCode.end(),
                                      static_cast<unsigned char>(OP_CODESEPARATOR)) != scriptCode.end();
    if (fSeparator) {
        scriptCodeTmp = scriptCode;
        scriptCodeTmp.DeleteMatches(CScript() << OP_CODESEPARATOR);
    }
    const CScript& scriptSigned = fSeparator ? scriptCodeTmp : scriptCode;
    static const CScript scriptEmpty;
    // SIGHASH_NONE and SIGHASH_SINGLE let the other inputs' sequence numbers change freely.
    const bool fOthersSequenceZero = nBaseType == SIGHASH_NONE || nBaseType == SIGHASH_SINGLE;

    CHash256Writer hw(STREAM_HASH, STREAM_VERSION);
    hw << txTo.nVersion;

    if (nHashType & SIGHASH_ANYONECANPAY) {
        // Only the signed input, as input 0. The signed input has always been moved into place by
        // assigning it over input 0; when it already is input 0 that assignment leaves its script
        // empty, so input 0 signs an empty script code under this flag.
        const CTxIn& txin = txTo.vin[nIn];
        WriteCountPrefix(hw, 1);
        hw << txin.prevout << (nIn == 0 ? scriptEmpty : scriptSigned) << txin.nSequence;
    } else {
        WriteCountPrefix(hw, txTo.vin.size());
        for (unsigned int i = 0; i < txTo.vin.size(); ++i) {
            const CTxIn& txin = txTo.vin[i];
            hw << txin.prevout << (i == nIn ? scriptSigned : scriptEmpty)
               << (i != nIn && fOthersSequenceZero ? uint32_t{0} : txin.nSequence);
        }
    }

    if (nBaseType == SIGHASH_NONE) {
        // Sign no outputs.
        WriteCountPrefix(hw, 0);
    } else if (nBaseType == SIGHASH_SINGLE) {
        // Sign only the output of the same index as the input; the ones before it are null.
        WriteCountPrefix(hw, nIn + 1);
        const CTxOut txoutNull;
        for (unsigned int i = 0; i < nIn; ++i) hw << txoutNull;
        hw << txTo.vout[nIn];
    } else {
        hw << txTo.vout;
    }

    hw << txTo.nLockTime << static_cast<int32_t>(nHashType);
    return hw.GetHash();
}

bool CheckSignatureOp(valtype vchSig, valtype vchPubKey, CScript scriptCode, const CTransaction& txTo,
                      unsigned int nIn, int nHashType) {
    // The checks that need no curve arithmetic come first.
    if (vchSig.empty()) return false;
    if (nHashType == 0) {
        nHashType = vchSig.back();
    } else if (nHashType != vchSig.back()) {
        return false;
    }
    vchSig.pop_back();

    CEcdsaPubKey key;
    if (!key.Parse(vchPubKey)) return false;
    const uint256 hash = SignatureHash(scriptCode, txTo, nIn, nHashType);
    // A signature checked when its transaction entered the memory pool is not checked again when the
    // block carrying it connects.
    CSignatureCache& cache = SignatureCache();
    const CSignatureCache::Entry entry = CSignatureCache::EntryOf(hash, vchPubKey, vchSig);
    if (cache.Contains(entry)) return true;
    if (!key.Verify(hash, vchSig)) return false;
    cache.Add(entry);
    return true;
}

bool VerifySignature(const CTransaction& txFrom, const CTransaction& txTo, unsigned int nIn, int nHashType) {
    // Callers walk txTo's own inputs, so this is a programming error; it is still refused rather than
    // read out of bounds, because release builds drop assertions.
    assert(nIn < txTo.vin.size());
    if (nIn >= txTo.vin.size()) return LogError("VerifySignature() : nIn=%u out of range", nIn);

    const CTxIn& txin = txTo.vin[nIn];
    if (txin.prevout.n >= txFrom.vout.size()) return false;
    if (txin.prevout.hash != txFrom.GetHash()) return false;
    return VerifyInputScript(txFrom.vout[txin.prevout.n].scriptPubKey, txTo, nIn, nHashType);
}

bool VerifyInputScript(const CScript& scriptPubKey, const CTransaction& txTo, unsigned int nIn,
                       int nHashType) {
    assert(nIn < txTo.vin.size());
    if (nIn >= txTo.vin.size()) return LogError("VerifyInputScript() : nIn=%u out of range", nIn);
    CScript script = txTo.vin[nIn].scriptSig;
    script << OP_CODESEPARATOR;
    script += scriptPubKey;
    return RunScript(script, txTo, nIn, nHashType);
}
