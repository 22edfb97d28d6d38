/*
 * Decides when a nonce search has to stop. ForTemplate records the template's parent, its memory
 * pool counter and the time the search starts; CheckSearchState compares them with the current
 * shared state and gives the first reason to stop that applies.
 */
#include "mining/noncesearch.h"

#include "chain/chainstate.h"
#include "runtime/options.h"
#include "runtime/sync.h"
#include "runtime/util.h"

const char* SearchOutcomeName(SearchOutcome outcome) {
    switch (outcome) {
        case SearchOutcome::KEEP_SEARCHING:
            return "searching";
        case SearchOutcome::FOUND:
            return "found";
        case SearchOutcome::SHUTDOWN:
            return "shut-down";
        case SearchOutcome::NONCE_WRAPPED:
            return "nonce range exhausted";
        case SearchOutcome::NEW_TIP:
            return "new tip";
        case SearchOutcome::POOL_CHANGED:
            return "memory pool changed";
        case SearchOutcome::MINING_OFF:
            return "mining switched off";
    }
    return "unknown";
}

CSearchWatch CSearchWatch::ForTemplate(const CBlockTemplate& tmpl, bool fStopWhenMiningOff) {
    CSearchWatch watch;
    watch.pindexPrev = tmpl.pindexPrev;
    watch.nPoolUpdatesLast = tmpl.nPoolUpdatesLast;
    watch.nStartTime = NowSeconds();
    watch.nTimeFloor = tmpl.nTimeFloor;
    watch.fStopWhenMiningOff = fStopWhenMiningOff;
    return watch;
}

SearchOutcome CheckSearchState(const CSearchWatch& watch, uint32_t nNonce) {
    if (fStopRequested) return SearchOutcome::SHUTDOWN;
    // SearchNonce advances the nonce before it checks, so 0 means that 4294967295 was just tried,
    // not that the search is starting.
    if (nNonce == 0) return SearchOutcome::NONCE_WRAPPED;

    const bool fPoolMoved = nPoolUpdates != watch.nPoolUpdatesLast;
    if (fPoolMoved) {
        CTryLockGuard lock(csChain);
        if (lock && pindexBest != watch.pindexPrev) return SearchOutcome::NEW_TIP;
    }
    // The age runs from the start of the search and must exceed the limit: at 60 seconds the
    // search goes on, at 61 it ends.
    if (fPoolMoved && NowSeconds() - watch.nStartTime > POOL_REBUILD_SECONDS)
        return SearchOutcome::POOL_CHANGED;
    if (watch.fStopWhenMiningOff && !fGenerateQuorins) return SearchOutcome::MINING_OFF;
    return SearchOutcome::KEEP_SEARCHING;
}
