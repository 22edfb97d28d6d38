// The nonce search over one block template: hashes the 80-byte header nonce after nonce and, every
// SEARCH_CHECK_INTERVAL nonces, looks at the shared state that makes the template stale (shut-down, a new
// tip, a changed memory pool once the template is old enough, mining switched off) and refreshes nTime.
// Owns no globals. Reads fStopRequested, nPoolUpdates, NowSeconds() and fGenerateQuorins without a lock
// and pindexBest only under a try-lock of csChain, so the search never waits for the chain. Called by
// the solo mining threads and by /generate; the hash function is the caller's (its own RandomX VM).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "consensus/block.h"
#include "mining/blocktemplate.h"
#include "runtime/uint256.h"

class CBlockIndex;

// The shared state is sampled only when the nonce reaches a multiple of this.
constexpr uint32_t SEARCH_CHECK_INTERVAL = 256;
// A template is rebuilt for a changed memory pool only once it is older than this many seconds.
constexpr int64_t POOL_REBUILD_SECONDS = 60;

enum class SearchOutcome {
    KEEP_SEARCHING,  // only from CheckSearchState: nothing is stale
    FOUND,           // the block's header now meets the target
    SHUTDOWN,        // fStopRequested
    NONCE_WRAPPED,   // every nonce of this header has been tried
    NEW_TIP,         // the template's parent is no longer the tip
    POOL_CHANGED,    // the memory pool changed and the template is older than POOL_REBUILD_SECONDS
    MINING_OFF,      // fGenerateQuorins was cleared (mining threads only)
};

const char* SearchOutcomeName(SearchOutcome outcome);

// What a search compares the shared state against.
struct CSearchWatch {
    const CBlockIndex* pindexPrev = nullptr;  // the template's parent
    uint32_t nPoolUpdatesLast = 0;            // nPoolUpdates when the template was built
    int64_t nStartTime = 0;                   // NowSeconds() when the search began
    int64_t nTimeFloor = 0;                   // the template's nTimeFloor
    bool fStopWhenMiningOff = true;           // false for /generate, which runs without fGenerateQuorins

    static CSearchWatch ForTemplate(const CBlockTemplate& tmpl, bool fStopWhenMiningOff);
};

// Checks, in this order: shut-down or a nonce that wrapped to 0, a new tip, a changed pool on a template
// older than POOL_REBUILD_SECONDS, mining switched off. KEEP_SEARCHING when none applies. The tip is
// compared only when nPoolUpdates moved (every tip change bumps it) and only if csChain is free at that
// moment; a busy chain postpones the comparison to the next check.
SearchOutcome CheckSearchState(const CSearchWatch& watch, uint32_t nNonce);

inline void WriteHeaderLE32(unsigned char* p, uint32_t n) {
    p[0] = static_cast<unsigned char>(n);
    p[1] = static_cast<unsigned char>(n >> 8);
    p[2] = static_cast<unsigned char>(n >> 16);
    p[3] = static_cast<unsigned char>(n >> 24);
}

// Byte offsets of the fields the search rewrites inside the serialized header.
constexpr size_t HEADER_TIME_OFFSET = 68;
constexpr size_t HEADER_NONCE_OFFSET = 76;

// Searches nonces from block.nNonce upwards until hashHeader(80 header bytes) <= hashTarget (FOUND: block
// holds the winning nonce and time, hashPowRet the hash) or CheckSearchState ends the search (block holds
// the nonce reached). At each check nTime moves to TemplateTime(watch.nTimeFloor); the nonce goes on.
// hashHeader is called with a pointer to BLOCK_HEADER_SIZE bytes and returns the proof-of-work hash.
template <typename HashFn>
SearchOutcome SearchNonce(CBlock& block, const uint256& hashTarget, const CSearchWatch& watch,
                          HashFn&& hashHeader, uint256& hashPowRet) {
    std::array<unsigned char, BLOCK_HEADER_SIZE> header;
    {
        const std::vector<unsigned char> vchHeader = block.HeaderBytes();
        std::copy(vchHeader.begin(), vchHeader.end(), header.begin());
    }
    uint32_t nNonce = block.nNonce;
    for (;;) {
        WriteHeaderLE32(&header[HEADER_NONCE_OFFSET], nNonce);
        const uint256 hash = hashHeader(static_cast<const unsigned char*>(header.data()));
        if (hash <= hashTarget) {
            block.nNonce = nNonce;
            hashPowRet = hash;
            return SearchOutcome::FOUND;
        }
        ++nNonce;
        if (nNonce % SEARCH_CHECK_INTERVAL != 0) continue;
        block.nNonce = nNonce;
        const SearchOutcome outcome = CheckSearchState(watch, nNonce);
        if (outcome != SearchOutcome::KEEP_SEARCHING) return outcome;
        block.nTime = TemplateTime(watch.nTimeFloor);
        WriteHeaderLE32(&header[HEADER_TIME_OFFSET], block.nTime);
    }
}
