// The nonce search over one template: when it finds, when it gives the template up (shut-down, an
// exhausted nonce range, a new tip, a changed pool on an old template, mining switched off), that it
// looks at shared state only every 256 nonces, and that nTime follows the clock. A counting stand-in
// replaces RandomX so that thousands of nonces cost nothing.
#include "mining/noncesearch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain/chainstate.h"
#include "consensus/block.h"
#include "runtime/options.h"
#include "runtime/sync.h"
#include "runtime/util.h"

namespace {

constexpr int64_t kStartTime = 1800000000;

uint32_t ReadLE32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Restores every global the search reads.
class NonceSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        fGenerateQuorins = 1;
        SetMockTime(kStartTime);
        pindexBest = &indexTip;
        nPoolUpdates = 7;
        block.nVersion = 1;
        block.nBits = 0x207fffff;
        block.nTime = static_cast<uint32_t>(kStartTime);
        block.nNonce = 1;
    }
    void TearDown() override {
        pindexBest = nullptr;
        SetMockTime(0);
        ResetSettings();
    }

    CSearchWatch Watch() const {
        CSearchWatch watch;
        watch.pindexPrev = &indexTip;
        watch.nPoolUpdatesLast = 7;
        watch.nStartTime = NowSeconds();
        watch.nTimeFloor = kStartTime - 1000;
        watch.fStopWhenMiningOff = true;
        return watch;
    }

public:  // the table's arrangers reach the entries
    CBlockIndex indexTip;
    CBlockIndex indexOther;
    CBlock block;
};

// A stand-in hash: never meets a zero target unless fnFound says so for this nonce; runs fnEach first.
struct FakeHasher {
    uint64_t nCalls = 0;
    uint32_t nLastNonce = 0;
    uint32_t nLastTime = 0;
    std::optional<uint32_t> nWinningNonce;
    std::function<void(uint32_t nNonce)> fnEach;

    uint256 operator()(const unsigned char* pHeader) {
        ++nCalls;
        nLastNonce = ReadLE32(pHeader + HEADER_NONCE_OFFSET);
        nLastTime = ReadLE32(pHeader + HEADER_TIME_OFFSET);
        if (fnEach) fnEach(nLastNonce);
        const bool fWins = nWinningNonce && *nWinningNonce == nLastNonce;
        return uint256(fWins ? 0 : 0xff);
    }
};

SearchOutcome Search(CBlock& block, const CSearchWatch& watch, FakeHasher& hasher,
                     uint256* phashPow = nullptr) {
    uint256 hashPow;
    const SearchOutcome outcome = SearchNonce(block, uint256(), watch, std::ref(hasher), hashPow);
    if (phashPow) *phashPow = hashPow;
    return outcome;
}

TEST_F(NonceSearchTest, StopsAtTheFirstNonceWhoseHashMeetsTheTarget) {
    FakeHasher hasher;
    hasher.nWinningNonce = 1000;
    const std::vector<unsigned char> vchBefore = block.HeaderBytes();
    EXPECT_EQ(Search(block, Watch(), hasher), SearchOutcome::FOUND);
    EXPECT_EQ(block.nNonce, 1000u);
    EXPECT_EQ(hasher.nCalls, 1000u);  // nonces 1 ... 1000
    // The hashed bytes are the block's own header with the winning nonce, so the block carries the work.
    std::vector<unsigned char> vchAfter = block.HeaderBytes();
    EXPECT_EQ(ReadLE32(&vchAfter[HEADER_NONCE_OFFSET]), 1000u);
    EXPECT_TRUE(std::equal(vchBefore.begin(), vchBefore.begin() + HEADER_TIME_OFFSET, vchAfter.begin()));
}

TEST_F(NonceSearchTest, AGivesUpTemplateOnlyAtMultiplesOf256) {
    struct Case {
        const char* pszName;
        std::function<void(NonceSearchTest&, CSearchWatch&)> fnArrange;
        uint32_t nStartNonce;
        SearchOutcome outcome;
        uint32_t nEndNonce;
    };
    const Case cases[] = {
        {"shut-down", [](NonceSearchTest&, CSearchWatch&) { fStopRequested = true; }, 1,
         SearchOutcome::SHUTDOWN, 256},
        {"nonce range exhausted", [](NonceSearchTest&, CSearchWatch&) {}, 0xFFFFFF00u,
         SearchOutcome::NONCE_WRAPPED, 0},
        {"new tip",
         [](NonceSearchTest& t, CSearchWatch&) {
             pindexBest = &t.indexOther;
             ++nPoolUpdates;  // the chain bumps it with every new tip
         },
         1, SearchOutcome::NEW_TIP, 256},
        {"mining switched off", [](NonceSearchTest&, CSearchWatch&) { fGenerateQuorins = 0; }, 300,
         SearchOutcome::MINING_OFF, 512},
        {"shut-down wins over the other reasons",
         [](NonceSearchTest& t, CSearchWatch&) {
             fStopRequested = true;
             fGenerateQuorins = 0;
             pindexBest = &t.indexOther;
             ++nPoolUpdates;
         },
         1, SearchOutcome::SHUTDOWN, 256},
        {"/generate ignores the mining switch (runs until the range ends)",
         [](NonceSearchTest&, CSearchWatch& watch) {
             fGenerateQuorins = 0;
             watch.fStopWhenMiningOff = false;
         },
         0xFFFFF000u, SearchOutcome::NONCE_WRAPPED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        SetUp();
        CSearchWatch watch = Watch();
        c.fnArrange(*this, watch);
        block.nNonce = c.nStartNonce;
        FakeHasher hasher;
        EXPECT_EQ(Search(block, watch, hasher), c.outcome);
        EXPECT_EQ(block.nNonce, c.nEndNonce);
        EXPECT_EQ(hasher.nCalls, static_cast<uint32_t>(c.nEndNonce - c.nStartNonce));
        TearDown();
    }
}

TEST_F(NonceSearchTest, ChangedPoolRebuildsOnlyOnceTheTemplateIsOlderThanSixtySeconds) {
    ++nPoolUpdates;  // a transaction arrived right after the template was built
    const CSearchWatch watch = Watch();
    FakeHasher hasher;
    // Seven seconds pass for every 256 nonces hashed.
    hasher.fnEach = [](uint32_t nNonce) { SetMockTime(kStartTime + 7 * (nNonce / 256)); };
    EXPECT_EQ(Search(block, watch, hasher), SearchOutcome::POOL_CHANGED);
    // The check at nonce 256k sees (k - 1) * 7 seconds: 63 s at k = 10 is the first above 60.
    EXPECT_EQ(block.nNonce, 2560u);
    EXPECT_EQ(NowSeconds() - watch.nStartTime, 63);
}

TEST_F(NonceSearchTest, UnchangedPoolKeepsAnOldTemplate) {
    const CSearchWatch watch = Watch();
    FakeHasher hasher;
    hasher.fnEach = [](uint32_t nNonce) {
        SetMockTime(kStartTime + 100 * (nNonce / 256));
        if (nNonce == 5000) fStopRequested = true;
    };
    EXPECT_EQ(Search(block, watch, hasher), SearchOutcome::SHUTDOWN);
    EXPECT_EQ(block.nNonce, 5120u);  // minutes old, still searched until told to stop
}

TEST_F(NonceSearchTest, ABusyChainPostponesTheTipComparison) {
    const CSearchWatch watch = Watch();
    pindexBest = &indexOther;
    ++nPoolUpdates;
    FakeHasher hasher;
    std::thread holder;
    std::atomic<bool> fHeld{false}, fRelease{false};
    holder = std::thread([&] {
        LOCK(csChain);
        fHeld = true;
        while (!fRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!fHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hasher.fnEach = [&](uint32_t nNonce) {
        if (nNonce == 600) fRelease = true;
        if (nNonce == 601) holder.join();
    };
    EXPECT_EQ(Search(block, watch, hasher), SearchOutcome::NEW_TIP);
    EXPECT_EQ(block.nNonce, 768u);  // the checks at 256 and 512 found csChain taken
}

TEST_F(NonceSearchTest, EveryCheckMovesTheTimeWithTheClockButNeverBelowTheFloor) {
    CSearchWatch watch = Watch();
    watch.nTimeFloor = kStartTime + 500;  // a parent whose median lies ahead of our clock
    block.nTime = static_cast<uint32_t>(watch.nTimeFloor);
    FakeHasher hasher;
    std::vector<std::pair<uint32_t, uint32_t>> vSeen;  // (nonce, nTime hashed)
    hasher.fnEach = [&](uint32_t nNonce) {
        SetMockTime(kStartTime + nNonce);
        if (nNonce % 256 == 1) vSeen.emplace_back(nNonce, hasher.nLastTime);
        if (nNonce == 1025) fStopRequested = true;
    };
    EXPECT_EQ(Search(block, watch, hasher), SearchOutcome::SHUTDOWN);
    // After the check at 256 the clock read start + 255: below the floor. After 512: start + 511.
    const std::vector<std::pair<uint32_t, uint32_t>> vExpected = {{1, kStartTime + 500},
                                                                  {257, kStartTime + 500},
                                                                  {513, kStartTime + 511},
                                                                  {769, kStartTime + 767},
                                                                  {1025, kStartTime + 1023}};
    EXPECT_EQ(vSeen, vExpected);
    EXPECT_EQ(block.nTime, kStartTime + 1023u);
}

}  // namespace
