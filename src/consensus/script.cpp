// Script building, instruction reading, the standard templates, the signature-operation count and the
// text forms. The evaluator and the signature digest are in script_interpreter.cpp.
#include "consensus/script.h"

#include <algorithm>
#include <stdexcept>

#include "consensus/limits.h"
#include "consensus/transaction.h"
#include "runtime/bignum.h"
#include "runtime/hex.h"
#include "runtime/util.h"

namespace {

// The two standard templates, in the order MatchTemplate tries them. Built once, never changed.
const std::vector<CScript>& StandardTemplates() {
    // A function-local static is initialised exactly once even when several threads arrive
    // together, so callers can share the reference without a lock. The wildcards are stored in
    // two-byte form: the pay-to-key template is the three bytes F0 01 AC.
    static const std::vector<CScript> vTemplates = {
        CScript() << OP_PUBKEY << OP_CHECKSIG,
        CScript() << OP_DUP << OP_HASH160 << OP_PUBKEYHASH << OP_EQUALVERIFY << OP_CHECKSIG,
    };
    return vTemplates;
}

}  // namespace

// Maps by enum value, so OP_FALSE and OP_TRUE have no case of their own: they equal OP_0 and OP_1,
// and a second label with the same value would not compile.
std::string OpcodeName(opcodetype opcode) {
    switch (opcode) {
        // pushes
        case OP_0:
            return "0";
        case OP_PUSHDATA1:
            return "OP_PUSHDATA1";
        case OP_PUSHDATA2:
            return "OP_PUSHDATA2";
        case OP_PUSHDATA4:
            return "OP_PUSHDATA4";
        case OP_1NEGATE:
            return "-1";
        case OP_RESERVED:
            return "OP_RESERVED";
        case OP_1:
            return "1";
        case OP_2:
            return "2";
        case OP_3:
            return "3";
        case OP_4:
            return "4";
        case OP_5:
            return "5";
        case OP_6:
            return "6";
        case OP_7:
            return "7";
        case OP_8:
            return "8";
        case OP_9:
            return "9";
        case OP_10:
            return "10";
        case OP_11:
            return "11";
        case OP_12:
            return "12";
        case OP_13:
            return "13";
        case OP_14:
            return "14";
        case OP_15:
            return "15";
        case OP_16:
            return "16";

        // control
        case OP_NOP:
            return "OP_NOP";
        case OP_VER:
            return "OP_VER";
        case OP_IF:
            return "OP_IF";
        case OP_NOTIF:
            return "OP_NOTIF";
        case OP_VERIF:
            return "OP_VERIF";
        case OP_VERNOTIF:
            return "OP_VERNOTIF";
        case OP_ELSE:
            return "OP_ELSE";
        case OP_ENDIF:
            return "OP_ENDIF";
        case OP_VERIFY:
            return "OP_VERIFY";
        case OP_RETURN:
            return "OP_RETURN";

        // stack
        case OP_TOALTSTACK:
            return "OP_TOALTSTACK";
        case OP_FROMALTSTACK:
            return "OP_FROMALTSTACK";
        case OP_2DROP:
            return "OP_2DROP";
        case OP_2DUP:
            return "OP_2DUP";
        case OP_3DUP:
            return "OP_3DUP";
        case OP_2OVER:
            return "OP_2OVER";
        case OP_2ROT:
            return "OP_2ROT";
        case OP_2SWAP:
            return "OP_2SWAP";
        case OP_IFDUP:
            return "OP_IFDUP";
        case OP_DEPTH:
            return "OP_DEPTH";
        case OP_DROP:
            return "OP_DROP";
        case OP_DUP:
            return "OP_DUP";
        case OP_NIP:
            return "OP_NIP";
        case OP_OVER:
            return "OP_OVER";
        case OP_PICK:
            return "OP_PICK";
        case OP_ROLL:
            return "OP_ROLL";
        case OP_ROT:
            return "OP_ROT";
        case OP_SWAP:
            return "OP_SWAP";
        case OP_TUCK:
            return "OP_TUCK";

        // splice
        case OP_CAT:
            return "OP_CAT";
        case OP_SUBSTR:
            return "OP_SUBSTR";
        case OP_LEFT:
            return "OP_LEFT";
        case OP_RIGHT:
            return "OP_RIGHT";
        case OP_SIZE:
            return "OP_SIZE";

        // bit logic
        case OP_INVERT:
            return "OP_INVERT";
        case OP_AND:
            return "OP_AND";
        case OP_OR:
            return "OP_OR";
        case OP_XOR:
            return "OP_XOR";
        case OP_EQUAL:
            return "OP_EQUAL";
        case OP_EQUALVERIFY:
            return "OP_EQUALVERIFY";
        case OP_RESERVED1:
            return "OP_RESERVED1";
        case OP_RESERVED2:
            return "OP_RESERVED2";

        // numeric
        case OP_1ADD:
            return "OP_1ADD";
        case OP_1SUB:
            return "OP_1SUB";
        case OP_2MUL:
            return "OP_2MUL";
        case OP_2DIV:
            return "OP_2DIV";
        case OP_NEGATE:
            return "OP_NEGATE";
        case OP_ABS:
            return "OP_ABS";
        case OP_NOT:
            return "OP_NOT";
        case OP_0NOTEQUAL:
            return "OP_0NOTEQUAL";
        case OP_ADD:
            return "OP_ADD";
        case OP_SUB:
            return "OP_SUB";
        case OP_MUL:
            return "OP_MUL";
        case OP_DIV:
            return "OP_DIV";
        case OP_MOD:
            return "OP_MOD";
        case OP_LSHIFT:
            return "OP_LSHIFT";
        case OP_RSHIFT:
            return "OP_RSHIFT";
        case OP_BOOLAND:
            return "OP_BOOLAND";
        case OP_BOOLOR:
            return "OP_BOOLOR";
        case OP_NUMEQUAL:
            return "OP_NUMEQUAL";
        case OP_NUMEQUALVERIFY:
            return "OP_NUMEQUALVERIFY";
        case OP_NUMNOTEQUAL:
            return "OP_NUMNOTEQUAL";
        case OP_LESSTHAN:
            return "OP_LESSTHAN";
        case OP_GREATERTHAN:
            return "OP_GREATERTHAN";
        case OP_LESSTHANOREQUAL:
            return "OP_LESSTHANOREQUAL";
        case OP_GREATERTHANOREQUAL:
            return "OP_GREATERTHANOREQUAL";
        case OP_MIN:
            return "OP_MIN";
        case OP_MAX:
            return "OP_MAX";
        case OP_WITHIN:
            return "OP_WITHIN";

        // crypto
        case OP_RIPEMD160:
            return "OP_RIPEMD160";
        case OP_SHA1:
            return "OP_SHA1";
        case OP_SHA256:
            return "OP_SHA256";
        case OP_HASH160:
            return "OP_HASH160";
        case OP_HASH256:
            return "OP_HASH256";
        case OP_CODESEPARATOR:
            return "OP_CODESEPARATOR";
        case OP_CHECKSIG:
            return "OP_CHECKSIG";
        case OP_CHECKSIGVERIFY:
            return "OP_CHECKSIGVERIFY";
        case OP_CHECKMULTISIG:
            return "OP_CHECKMULTISIG";
        case OP_CHECKMULTISIGVERIFY:
            return "OP_CHECKMULTISIGVERIFY";

        // ReadOp turns a first byte of 0xF0 or more into a two-byte value, so a bare 0xF0 reaches
        // this case from a caller's own enum value, not from a script that was read.
        case OP_SINGLEBYTE_END:
            return "OP_SINGLEBYTE_END";
        case OP_DOUBLEBYTE_BEGIN:
            return "OP_DOUBLEBYTE_BEGIN";
        case OP_PUBKEY:
            return "OP_PUBKEY";
        case OP_PUBKEYHASH:
            return "OP_PUBKEYHASH";
        case OP_INVALIDOPCODE:
            return "OP_INVALIDOPCODE";
        // The direct pushes 0x01 to 0x4b land here as well as unassigned values. ScriptToText
        // prints pushes itself and does not ask for their names.
        default:
            return "UNKNOWN_OPCODE";
    }
}

// Writes the opcode alone. After a push opcode the caller must supply the length and data bytes,
// or ReadOp will take whatever is appended next as the operand. The valtype overload writes both
// together.
CScript& CScript::operator<<(opcodetype opcode) {
    if (opcode < OP_SINGLEBYTE_END) {
        push_back(static_cast<unsigned char>(opcode));
    } else if (opcode >= OP_DOUBLEBYTE_BEGIN && opcode <= OP_INVALIDOPCODE) {
        // High byte first, the order in which ReadOp puts it back together: OP_PUBKEYHASH (0xF002)
        // becomes F0 02.
        push_back(static_cast<unsigned char>(opcode >> 8));
        push_back(static_cast<unsigned char>(opcode & 0xFF));
    } else {
        // 0xF0 ... 0xEFFF have no encoding: written as two bytes they would read back as another opcode.
        throw std::invalid_argument("CScript::operator<< : opcode has no script encoding");
    }
    return *this;
}

CScript& CScript::operator<<(int64_t n) {
    // The small-number opcodes are contiguous around OP_1 = 0x51: 16 gives 0x50 + 16 = 0x60
    // (OP_16) and -1 gives 0x4f (OP_1NEGATE). Zero must stay out of this branch, since the same
    // sum would give 0x50, which is OP_RESERVED.
    if (n == -1 || (n >= 1 && n <= 16)) {
        push_back(static_cast<unsigned char>(static_cast<int64_t>(OP_1) - 1 + n));
        return *this;
    }
    return *this << CBigNum(static_cast<long long>(n)).ToScriptBytes();
}

// The length prefix depends on the size: 20 bytes are led by 14, 80 bytes by 4c 50, and 300 bytes
// by 4d 2c 01. An oversized push throws before anything is written, so the script is unchanged.
// The argument must not be this script's own storage, which the appends may reallocate.
CScript& CScript::operator<<(const valtype& vch) {
    const size_t n = vch.size();
    if (n < OP_PUSHDATA1) {
        push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xFF) {
        push_back(OP_PUSHDATA1);
        push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xFFFF) {
        // The length goes low byte first, unlike a two-byte opcode, because ReadOp shifts length
        // byte i left by 8 * i.
        push_back(OP_PUSHDATA2);
        push_back(static_cast<unsigned char>(n & 0xFF));
        push_back(static_cast<unsigned char>(n >> 8));
    } else {
        throw std::length_error("CScript::operator<< : push longer than 65,535 bytes");
    }
    insert(end(), vch.begin(), vch.end());
    return *this;
}

// Goes through the valtype overload so that the hash gets its length byte (0x14); appended raw,
// its bytes would be read as instructions.
CScript& CScript::operator<<(const uint160& h) {
    return *this << valtype(h.begin(), h.end());
}

CScript& CScript::operator<<(const uint256& h) {
    return *this << valtype(h.begin(), h.end());
}

// Decodes in three steps: opcode, length field, data. On failure pc may already stand past the
// opcode or the length field, so a caller should stop there and not read on from it.
bool CScript::ReadOp(const_iterator& pc, opcodetype& opcodeRet, valtype& vchRet) const {
    opcodeRet = OP_INVALIDOPCODE;
    vchRet.clear();
    const const_iterator pend = end();
    if (pc >= pend) return false;

    unsigned int opcode = *pc++;
    if (opcode >= OP_SINGLEBYTE_END) {
        if (pc >= pend) return false;
        opcode = (opcode << 8) | *pc++;
    }

    if (opcode <= OP_PUSHDATA4) {
        size_t nSize = 0;
        // Below OP_PUSHDATA1 the opcode is itself the data size, so OP_0 is a push of zero bytes.
        // The other three are followed by a length of 1, 2 or 4 bytes.
        const size_t nLengthBytes = opcode < OP_PUSHDATA1    ? 0
                                    : opcode == OP_PUSHDATA1 ? 1
                                    : opcode == OP_PUSHDATA2 ? 2
                                                             : 4;
        if (nLengthBytes == 0) {
            nSize = opcode;
        } else {
            if (static_cast<size_t>(pend - pc) < nLengthBytes) return false;
            // Little-endian: after OP_PUSHDATA2 the bytes 2c 01 give 0x2c | (0x01 << 8) = 300.
            for (size_t i = 0; i < nLengthBytes; ++i)
                nSize |= static_cast<size_t>(pc[static_cast<std::ptrdiff_t>(i)]) << (8 * i);
            pc += static_cast<std::ptrdiff_t>(nLengthBytes);
        }
        // Compares sizes before moving pc, because an iterator advanced past the end is undefined.
        // It also stops a huge declared length from causing an allocation.
        if (static_cast<size_t>(pend - pc) < nSize) return false;
        vchRet.assign(pc, pc + static_cast<std::ptrdiff_t>(nSize));
        pc += static_cast<std::ptrdiff_t>(nSize);
    }

    // Set last, so every failed return above leaves OP_INVALIDOPCODE in place.
    opcodeRet = static_cast<opcodetype>(opcode);
    return true;
}

bool CScript::ReadOp(const_iterator& pc, opcodetype& opcodeRet) const {
    valtype vchUnused;
    return ReadOp(pc, opcodeRet, vchUnused);
}

// With the pattern AB, the script AB AB AC 01 AB becomes AC 01 AB and the result is 2: the last AB
// is the data of a one-byte push, and ReadOp steps over it.
int CScript::DeleteMatches(const CScript& pattern) {
    // An empty pattern would match forever at the same place.
    if (pattern.empty()) return 0;
    int nFound = 0;
    // An offset, not an iterator, because erase invalidates iterators at and after the erased
    // range.
    size_t nPos = 0;
    opcodetype opcode;
    while (true) {
        // The unsigned subtraction cannot wrap: ReadOp leaves pc at or before the end, and an
        // erase removes bytes from nPos onwards only. After an erase the following bytes slide to
        // nPos, so the same place is tested again.
        while (size() - nPos >= pattern.size() &&
               std::equal(pattern.begin(), pattern.end(), begin() + static_cast<std::ptrdiff_t>(nPos))) {
            erase(begin() + static_cast<std::ptrdiff_t>(nPos),
                  begin() + static_cast<std::ptrdiff_t>(nPos + pattern.size()));
            ++nFound;
        }
        const_iterator pc = cbegin() + static_cast<std::ptrdiff_t>(nPos);
        if (!ReadOp(pc, opcode)) break;
        nPos = static_cast<size_t>(pc - cbegin());
    }
    return nFound;
}

std::string CScript::ToHexString() const {
    return HexStr(std::span<const unsigned char>(data(), size()));
}

// The key is not checked here. A 33-byte key gives a 35-byte script; a key shorter than 33 bytes
// still builds one, but MatchTemplate will not recognise it.
CScript PayToKeyScript(const valtype& vchPubKey) {
    return CScript() << vchPubKey << OP_CHECKSIG;
}

// Comes to 25 bytes: 76 a9 14, the 20 hash bytes, then 88 ac.
CScript PayToKeyHashScript(const uint160& hashKey) {
    return CScript() << OP_DUP << OP_HASH160 << hashKey << OP_EQUALVERIFY << OP_CHECKSIG;
}

// Walks script and template in step, one instruction from each per turn. A pay-to-key-hash script
// fails the first template at once, since OP_DUP carries no data where a key is wanted, and then
// matches the second.
bool MatchTemplate(const CScript& scriptPubKey, std::vector<TemplateSolution>& vSolutionRet) {
    for (const CScript& scriptTemplate : StandardTemplates()) {
        vSolutionRet.clear();
        CScript::const_iterator pc1 = scriptPubKey.begin();
        CScript::const_iterator pc2 = scriptTemplate.begin();
        while (true) {
            // Both must end together. If one ends first, its ReadOp fails below and the template
            // is given up.
            if (pc1 == scriptPubKey.end() && pc2 == scriptTemplate.end()) {
                std::reverse(vSolutionRet.begin(), vSolutionRet.end());
                return true;
            }
            opcodetype opcode1, opcode2;
            valtype vch1, vch2;
            if (!scriptPubKey.ReadOp(pc1, opcode1, vch1)) break;
            if (!scriptTemplate.ReadOp(pc2, opcode2, vch2)) break;
            // A wildcard tests the size of the data, not the push opcode, so a 20-byte hash pushed
            // with OP_PUSHDATA1 matches too. An opcode without data fails the size test.
            if (opcode2 == OP_PUBKEY) {
                if (vch1.size() < 33) break;
                vSolutionRet.emplace_back(OP_PUBKEY, std::move(vch1));
            } else if (opcode2 == OP_PUBKEYHASH) {
                if (vch1.size() != 20) break;
                vSolutionRet.emplace_back(OP_PUBKEYHASH, std::move(vch1));
            } else if (opcode1 != opcode2) {
                break;
            }
        }
    }
    // The last template may have stored its hash before a later opcode failed to match.
    vSolutionRet.clear();
    return false;
}

// Counts by reading, not by running, so operations in a branch that would be skipped count too.
// Pushed data does not: 01 ac ac counts 1, as the first ac is an operand. A multisig has the same
// weight however many keys it names.
unsigned int CountSigOps(const CScript& script) {
    unsigned int n = 0;
    CScript::const_iterator pc = script.begin();
    opcodetype opcode;
    while (pc < script.end() && script.ReadOp(pc, opcode)) {
        if (opcode == OP_CHECKSIG || opcode == OP_CHECKSIGVERIFY) {
            n += 1;
        } else if (opcode == OP_CHECKMULTISIG || opcode == OP_CHECKMULTISIGVERIFY) {
            n += MULTISIG_SIGOP_WEIGHT;
        }
    }
    return n;
}

// Covers the scripts the transaction itself carries; the scripts of the outputs it spends are not
// looked up or counted.
unsigned int TransactionSigOps(const CTransaction& tx) {
    unsigned int nSigOps = 0;
    for (const CTxIn& txin : tx.vin) nSigOps += CountSigOps(txin.scriptSig);
    for (const CTxOut& txout : tx.vout) nSigOps += CountSigOps(txout.scriptPubKey);
    return nSigOps;
}

// Meant for reading, not for parsing back: OP_5 and a one-byte push of 05 both print as "5". An
// empty script gives an empty string.
std::string ScriptToText(const CScript& script) {
    std::string str;
    CScript::const_iterator pc = script.begin();
    opcodetype opcode;
    valtype vch;
    while (script.ReadOp(pc, opcode, vch)) {
        if (!str.empty()) str += ' ';
        if (opcode <= OP_PUSHDATA4) {
            // The four-byte limit keeps the number within an int.
            if (vch.size() <= 4) {
                str += StrFormat("%d", CBigNum::FromScriptBytes(vch).GetInt());
            } else {
                // Last byte first: a push of 01 02 03 04 05 prints as 0x0504030201.
                str += "0x" + HexStr(vch, HEX_UPPER | HEX_REVERSED);
            }
        } else {
            str += OpcodeName(opcode);
        }
    }
    return str;
}
