// The pool's stratum rules that need no socket or chain: the share target of a difficulty, variable
// difficulty (retarget and stall steps), the hashrate estimate, the nesting check that runs before a
// miner's line is parsed, the bounded line buffer, the nonce text of "mining.submit" and the 4-byte hex
// ids (job ids, subscription ids). No globals, no locks; the pool server and the participant miner call
// them on their own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/uint256.h"

// Most miners the event loop serves at once; the next one is refused.
constexpr size_t POOL_MAX_MINERS = 1000;
// One non-blocking receive takes at most this many bytes.
constexpr size_t POOL_RECV_CHUNK = 4095;
// A miner whose buffered input grows past this without a newline is dropped.
constexpr size_t POOL_MAX_LINE_BUFFER = 65536;
// Deepest nesting of [ and { a line may carry.
constexpr int POOL_MAX_JSON_DEPTH = 20;

constexpr double POOL_INITIAL_DIFFICULTY = 1.0;
constexpr double POOL_MIN_DIFFICULTY = 0.001;
constexpr double POOL_MAX_DIFFICULTY = 1e12;
// Variable difficulty aims at one share per this many seconds.
constexpr int POOL_SHARE_TARGET_SECONDS = 15;
// A window is retargeted once it holds this many shares.
constexpr uint64_t POOL_RETARGET_SHARES = 5;
// A window without a share for this long steps the difficulty down.
constexpr int64_t POOL_STALL_SECONDS = 45;
// Hashes one unit of share difficulty stands for in the hashrate estimate.
constexpr double POOL_HASHES_PER_DIFFICULTY = 4096;
// Size of extranonce2 the subscribe answer reports.
constexpr int POOL_EXTRANONCE2_SIZE = 4;

// The share target of a difficulty: (proof-of-work limit * 65536) / floor(difficulty * 65536), truncated
// to 256 bits; a difficulty <= 0 counts as 1. Below difficulty 1 a quotient that does not fit in 256 bits
// (or a divisor that rounds to 0) gives the easiest target, all ones.
uint256 ShareTargetFromDifficulty(double dDifficulty);

// The outcome of a window with nShares shares over nSeconds seconds at dOld.
struct CRetarget {
    bool fChange = false;         // apply dNew
    double dNew = 0;              // clamped to the difficulty limits
    double dSecondsPerShare = 0;  // max(1, nSeconds) / nShares
};
// Retarget once a window holds POOL_RETARGET_SHARES or more shares: the actual seconds per share against
// the target; outside the band 2/3..1.5 the difficulty becomes old / ratio (clamped), applied only when
// it moves by more than 10%. With fewer shares fChange stays false.
CRetarget RetargetDifficulty(double dOld, int64_t nSeconds, uint64_t nShares);

// The difficulty after a stalled window: a quarter of it, not below POOL_MIN_DIFFICULTY.
double StallDifficulty(double dOld);

// The hashrate estimate after a share dSeconds after the previous one: the sample is difficulty (1 when
// <= 0) * 4096 / max(1, seconds); the first sample is taken as it is, later ones smoothed 1/4 : 3/4.
double NextHashrate(double dOld, bool fFirstSample, double dDifficulty, int64_t nSecondsSincePrevious);

// True when the line nests [ and { deeper than nMaxDepth, not counting brackets inside JSON strings
// (backslash escapes honoured).
bool JsonNestingTooDeep(std::string_view strLine, int nMaxDepth = POOL_MAX_JSON_DEPTH);

// Appends received bytes to a miner's input buffer. False when the buffer would then exceed
// POOL_MAX_LINE_BUFFER: the buffer is cleared and the sender is to be dropped.
bool AppendReceived(std::string& strBuffer, const char* pData, size_t nLen,
                    size_t nLimit = POOL_MAX_LINE_BUFFER);
// Takes the first complete line (up to "\n", a trailing "\r" removed) out of the buffer; false when the
// buffer holds no newline.
bool TakeLine(std::string& strBuffer, std::string& strLineRet);

// The nonce of a "mining.submit" text: hex, two characters per byte (a character that is not a hex
// digit counts as 0, an odd last character is ignored); the first four bytes read little-endian. False
// when the text holds fewer than four bytes.
bool ParseNonceText(std::string_view strText, uint32_t& nNonceRet);

// Lowercase hex of the four little-endian bytes of n: job ids (job 1 is "01000000") and subscription
// ids (socket 12 is "0c000000"). Also the nonce text a participant submits.
std::string LittleEndianHex32(uint32_t n);
