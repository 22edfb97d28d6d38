/*
 * Turns share difficulty into targets, adjusts that difficulty to a miner's pace, and turns
 * received bytes into lines and nonces. The functions keep no state between calls: buffers and
 * earlier estimates belong to the caller. Input passes through AppendReceived, then TakeLine, and
 * the nesting check has to precede JSON parsing to bound its depth.
 */
#include "mining/stratum.h"

#include <algorithm>
#include <cmath>

#include "consensus/chainparams.h"
#include "runtime/bignum.h"

uint256 ShareTargetFromDifficulty(double dDifficulty) {
    // Written as a negation so that NaN also becomes 1.
    if (!(dDifficulty > 0)) dDifficulty = 1.0;
    const CBigNum& bnLimit = Params().bnPowLimit;
    uint256 allOnes;
    std::fill(allOnes.begin(), allOnes.end(), 0xff);

    // floor(difficulty * 65536), kept within 64 bits; a divisor of 0 can only come from a difficulty
    // far below 1, whose target is the easiest there is.
    const double dScaled = std::floor(dDifficulty * 65536.0);
    if (dScaled < 1) return allOnes;
    // Converting a double beyond the uint64_t range is undefined, so the cap sits just under 2^64.
    const uint64_t nScaled = dScaled >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(dScaled);
    const CBigNum bnTarget = (bnLimit * CBigNum(65536)) / CBigNum(static_cast<unsigned long long>(nScaled));
    const uint256 target = bnTarget.ToUint256();
    // Below difficulty 1 the true quotient is at least the limit, so a smaller result means high
    // bits were cut off. Difficulty 0.5 scales to 32768 and asks for twice the limit.
    if (dDifficulty < 1 && CBigNum::FromUint256(target) < bnLimit) return allOnes;
    return target;
}

CRetarget RetargetDifficulty(double dOld, int64_t nSeconds, uint64_t nShares) {
    CRetarget r;
    if (nShares < POOL_RETARGET_SHARES) return r;
    r.dSecondsPerShare = static_cast<double>(std::max<int64_t>(1, nSeconds)) / static_cast<double>(nShares);
    const double dRatio = r.dSecondsPerShare / POOL_SHARE_TARGET_SECONDS;
    // Five shares in 30 seconds give 6 seconds per share and a ratio of 0.4, so difficulty 1
    // becomes 2.5.
    if (!(dRatio < 2.0 / 3.0 || dRatio > 1.5)) return r;
    double dNew = dOld / dRatio;
    dNew = std::clamp(dNew, POOL_MIN_DIFFICULTY, POOL_MAX_DIFFICULTY);
    // Compared after clamping, so a miner already at a limit gets no change; dOld > 0 guards the
    // division.
    if (dOld > 0 && (dNew / dOld > 1.1 || dOld / dNew > 1.1)) {
        r.fChange = true;
        r.dNew = dNew;
    }
    return r;
}

double StallDifficulty(double dOld) {
    return std::max(POOL_MIN_DIFFICULTY, dOld * 0.25);
}

double NextHashrate(double dOld, bool fFirstSample, double dDifficulty, int64_t nSecondsSincePrevious) {
    const double dSample = (dDifficulty > 0 ? dDifficulty : 1.0) * POOL_HASHES_PER_DIFFICULTY /
                           static_cast<double>(std::max<int64_t>(1, nSecondsSincePrevious));
    return fFirstSample ? dSample : 0.25 * dSample + 0.75 * dOld;
}

bool JsonNestingTooDeep(std::string_view strLine, int nMaxDepth) {
    int nDepth = 0;
    bool fInString = false;
    bool fEscaped = false;
    for (const char c : strLine) {
        if (fInString) {
            if (fEscaped)
                fEscaped = false;
            else if (c == '\\')
                fEscaped = true;
            else if (c == '"')
                fInString = false;
            continue;
        }
        if (c == '"') {
            fInString = true;
        } else if (c == '[' || c == '{') {
            if (++nDepth > nMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --nDepth;
        }
    }
    return false;
}

bool AppendReceived(std::string& strBuffer, const char* pData, size_t nLen, size_t nLimit) {
    // Checked before appending, so the buffer never outgrows the limit; reaching it exactly is
    // accepted.
    if (strBuffer.size() + nLen > nLimit) {
        strBuffer.clear();
        return false;
    }
    strBuffer.append(pData, nLen);
    return true;
}

bool TakeLine(std::string& strBuffer, std::string& strLineRet) {
    const size_t nPos = strBuffer.find('\n');
    if (nPos == std::string::npos) return false;
    strLineRet.assign(strBuffer, 0, nPos);
    // Later bytes stay buffered, so the caller can repeat until false. An empty line still returns
    // true.
    strBuffer.erase(0, nPos + 1);
    if (!strLineRet.empty() && strLineRet.back() == '\r') strLineRet.pop_back();
    return true;
}

namespace {
int HexDigitOrZero(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}
}  // namespace

bool ParseNonceText(std::string_view strText, uint32_t& nNonceRet) {
    // Seven characters fail, eight or nine pass; anything after the eighth is ignored.
    if (strText.size() / 2 < 4) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t nByte =
            static_cast<uint32_t>(HexDigitOrZero(strText[2 * i]) * 16 + HexDigitOrZero(strText[2 * i + 1]));
        n |= nByte << (8 * i);
    }
    nNonceRet = n;
    return true;
}

std::string LittleEndianHex32(uint32_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 4; ++i) {
        // Low byte first, but high digit first within each byte, which ParseNonceText reverses.
        const unsigned b = (n >> (8 * i)) & 0xff;
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}
