// The script machinery on arbitrary script bytes: instruction reading, the log form, signature-operation
// counting, template matching, a run of the script alone and the spend of a fixed transaction's output
// whose locking script and unlocking script both come from the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "consensus/key.h"
#include "consensus/script.h"
#include "consensus/transaction.h"
#include "fuzz_util.h"
#include "runtime/bignum.h"

namespace {

void Inspect(const CScript& script) {
    CScript::const_iterator pc = script.begin();
    opcodetype opcode;
    valtype vch;
    size_t nOps = 0;
    while (script.ReadOp(pc, opcode, vch)) {
        fuzz::Check(pc <= script.end(), "ReadOp moved past the end");
        ++nOps;
    }
    fuzz::Check(pc <= script.end(), "a failed ReadOp moved past the end");
    fuzz::Check(nOps <= script.size(), "more instructions than bytes");
    (void)ScriptToText(script);
    (void)CountSigOps(script);
    std::vector<TemplateSolution> vSolution;
    if (MatchTemplate(script, vSolution)) {
        fuzz::Check(vSolution.size() == 1, "a template match without its one solution");
        if (vSolution[0].first == OP_PUBKEYHASH) {
            fuzz::Check(vSolution[0].second.size() == 20, "a key hash that is not 20 bytes");
        } else {
            fuzz::Check(vSolution[0].second.size() >= 33, "a key shorter than 33 bytes");
        }
    } else {
        fuzz::Check(vSolution.empty(), "a failed template match leaves a solution");
    }
    CScript copy = script;
    (void)copy.DeleteMatches(CScript() << OP_CODESEPARATOR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2) return 0;
    // Byte 0: the hash type handed to the checks; byte 1: where the unlocking script ends.
    const int nHashType = pData[0] & 0x83;
    const size_t nSplit = std::min<size_t>(pData[1], nSize - 2);
    const CScript scriptSig(pData + 2, pData + 2 + nSplit);
    const CScript scriptPubKey(pData + 2 + nSplit, pData + nSize);

    Inspect(scriptSig);
    Inspect(scriptPubKey);

    const fuzz::Spend spend = fuzz::MakeSpend(scriptSig, scriptPubKey);
    (void)TransactionSigOps(spend.txTo);
    try {
        std::vector<valtype> vStack;
        if (!RunScript(scriptPubKey, spend.txTo, 0, nHashType, &vStack)) {
            // A run that went through to the end hands back its stack, whose top is then false.
            fuzz::Check(vStack.empty() || !ValueIsTrue(vStack.back()), "a refused run with a true top");
        } else {
            fuzz::Check(!vStack.empty() && ValueIsTrue(vStack.back()), "a successful run without a true top");
        }
        (void)VerifySignature(spend.txFrom, spend.txTo, 0, nHashType);
        (void)VerifyInputScript(scriptPubKey, spend.txTo, 1, nHashType);
    } catch (const bignum_error&) {
    } catch (const key_error&) {
    }
    return 0;
}
