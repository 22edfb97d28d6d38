// Difficulty: the test of a proof-of-work hash against the target its compact nBits encodes, and the
// retarget rule GetNextWorkRequired (every nRetargetInterval blocks). No globals and no locks of its own;
// the retarget walks index entries, so its callers hold csChain.
#pragma once

#include <cstdint>

#include "runtime/uint256.h"

class CBlockIndex;

// Difficulty retarget: every nRetargetInterval blocks the target is scaled by the time the last window
// took against nTargetTimespan (120 s per block), bounded to a quarter and four times that span.
constexpr int nRetargetInterval = 30;
constexpr uint32_t nTargetTimespan = 3600;
constexpr uint32_t nMinActualTimespan = nTargetTimespan / 4;  // 900
constexpr uint32_t nMaxActualTimespan = nTargetTimespan * 4;  // 14,400

// True when hashPow, as an unsigned 256-bit number, does not exceed the target that nBits encodes.
// A target that is zero, negative or above this network's proof-of-work limit admits nothing.
bool HashMeetsTarget(const uint256& hashPow, unsigned int nBits);

// The nBits the block after pindexLast must carry; pindexLast null means the chain is empty. Logs the
// retarget in category "net". Requires csChain (reads the index entries' pprev links).
unsigned int GetNextWorkRequired(const CBlockIndex* pindexLast);
