#include "consensus/difficulty.h"

#include <algorithm>

#include "consensus/block.h"
#include "consensus/chainparams.h"
#include "runtime/bignum.h"
#include "runtime/util.h"

bool HashMeetsTarget(const uint256& hashPow, unsigned int nBits) {
    const CBigNum bnTarget = CBigNum::FromCompactTarget(nBits);
    // A negative target would otherwise be compared through its magnitude (ToUint256 drops the sign).
    if (bnTarget <= CBigNum(0) || bnTarget > Params().bnPowLimit) return false;
    return hashPow <= bnTarget.ToUint256();
}

unsigned int GetNextWorkRequired(const CBlockIndex* pindexLast) {
    const CChainParams& params = Params();
    if (pindexLast == nullptr) return params.bnPowLimit.ToCompactTarget();
    if (!params.fRetarget) return pindexLast->nBits;
    if ((pindexLast->nHeight + 1) % nRetargetInterval != 0) return pindexLast->nBits;

    // The window spans nRetargetInterval - 1 block intervals: its first block is the last retarget's
    // block itself. A chain too short for a full window starts the window at its genesis block.
    const CBlockIndex* pindexFirst = pindexLast;
    for (int i = 0; pindexFirst->pprev != nullptr && i < nRetargetInterval - 1; ++i) {
        pindexFirst = pindexFirst->pprev;
    }

    // Unsigned on purpose: a window whose first block claims a later time than its last wraps to a huge
    // span and is treated as the slowest allowed one.
    uint32_t nActualTimespan = pindexLast->nTime - pindexFirst->nTime;
    LOG_CATEGORY("net", "  nActualTimespan = %d  before bounds\n", static_cast<int>(nActualTimespan));
    nActualTimespan = std::clamp(nActualTimespan, nMinActualTimespan, nMaxActualTimespan);

    const CBigNum bnOld = CBigNum::FromCompactTarget(pindexLast->nBits);
    CBigNum bnNew = bnOld * CBigNum(nActualTimespan) / CBigNum(nTargetTimespan);
    if (bnNew > params.bnPowLimit) bnNew = params.bnPowLimit;
    const uint32_t nNewBits = bnNew.ToCompactTarget();

    if (LogAcceptCategory("net")) {
        WriteLog("\n\n\nGetNextWorkRequired RETARGET *****\n");
        WriteLog("nTargetTimespan = %d    nActualTimespan = %d\n", static_cast<int>(nTargetTimespan),
                 static_cast<int>(nActualTimespan));
        WriteLog("Before: %08x  %s\n", pindexLast->nBits, bnOld.ToUint256().ToHex().c_str());
        WriteLog("After:  %08x  %s\n", nNewBits, bnNew.ToUint256().ToHex().c_str());
    }
    return nNewBits;
}
