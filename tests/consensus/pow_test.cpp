// Compact targets, the target test, the difficulty retarget on hand-built index chains (with its debug
// log lines), and the RandomX verifier against per-thread VMs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "consensus/block.h"
#include "consensus/chainparams.h"
#include "consensus/difficulty.h"
#include "consensus/randomx_pow.h"
#include "runtime/bignum.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using orvtest::LogCapture;
using orvtest::UseTestDataDir;

CBigNum Shifted(unsigned long long n, unsigned int nShift) {
    return CBigNum(n) << nShift;
}

TEST(CompactTarget, DecodesAndEncodesTheListedCases) {
    struct Case {
        const char* pszName;
        uint32_t nCompact;
        CBigNum bnValue;
    };
    const std::vector<Case> vCases = {
        {"main limit", 0x1f0fffff, Shifted(0x0fffff, 8 * 28)},
        {"three bytes", 0x03123456, CBigNum(0x123456)},
        {"five bytes", 0x05123456, CBigNum(0x1234560000LL)},
        {"sign bit", 0x03923456, CBigNum(-0x123456)},
        {"devnet limit", 0x207fffff, Shifted(0x7fffff, 8 * 29)},
        {"one byte", 0x01120000, CBigNum(0x12)},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(CBigNum::FromCompactTarget(c.nCompact), c.bnValue);
        EXPECT_EQ(c.bnValue.ToCompactTarget(), c.nCompact);
    }
}

TEST(CompactTarget, LimitsOfBothNetworks) {
    const CBigNum bnMainLimit = (CBigNum(1) << 244) - CBigNum(1);
    EXPECT_EQ(MainParams().bnPowLimit, bnMainLimit);
    EXPECT_EQ(bnMainLimit.ToCompactTarget(), 0x1f0fffffu);
    // The compact form keeps three bytes, so the decoded limit lies just below the limit itself.
    EXPECT_LT(CBigNum::FromCompactTarget(0x1f0fffff), bnMainLimit);

    const CBigNum bnDevnetLimit = (CBigNum(1) << 255) - CBigNum(1);
    EXPECT_EQ(DevnetParams().bnPowLimit, bnDevnetLimit);
    EXPECT_EQ(bnDevnetLimit.ToCompactTarget(), 0x207fffffu);
}

class PowTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestDataDir();
        SelectParams(false);
        fDebugLog = false;
    }
    void TearDown() override {
        SelectParams(false);
        fDebugLog = false;
    }
};

TEST_F(PowTest, HashMeetsTargetComparesAsUnsignedWithEqualityPassing) {
    const uint32_t nBits = 0x1d123456;
    const uint256 hashTarget = CBigNum::FromCompactTarget(nBits).ToUint256();
    EXPECT_TRUE(HashMeetsTarget(hashTarget, nBits));
    EXPECT_TRUE(HashMeetsTarget(uint256(), nBits));

    uint256 hashAbove = (CBigNum::FromCompactTarget(nBits) + CBigNum(1)).ToUint256();
    EXPECT_FALSE(HashMeetsTarget(hashAbove, nBits));

    // Only the top byte set: far above any target, though most bytes are zero.
    uint256 hashHigh;
    hashHigh.data()[31] = 0x01;
    EXPECT_FALSE(HashMeetsTarget(hashHigh, 0x1f0fffff));
}

TEST_F(PowTest, HashMeetsTargetRejectsTargetsNoBlockMayCarry) {
    // A negative target would otherwise be compared through its magnitude.
    EXPECT_FALSE(HashMeetsTarget(uint256(), 0x1d923456));
    EXPECT_FALSE(HashMeetsTarget(uint256(), 0x00000000));
    // Above the main network's limit, but the devnet accepts it.
    EXPECT_FALSE(HashMeetsTarget(uint256(), 0x207fffff));
    SelectParams(true);
    EXPECT_TRUE(HashMeetsTarget(uint256(), 0x207fffff));
}

// A chain of index entries linked through pprev, heights 0 .. n-1, 120 s apart, all with nBits.
class IndexChain {
public:
    IndexChain(int nBlocks, uint32_t nBits, uint32_t nStartTime = 1753315200) : vIndex_(nBlocks) {
        for (int i = 0; i < nBlocks; ++i) {
            vIndex_[i].nHeight = i;
            vIndex_[i].nTime = nStartTime + 120 * static_cast<uint32_t>(i);
            vIndex_[i].nBits = nBits;
            vIndex_[i].pprev = i > 0 ? &vIndex_[i - 1] : nullptr;
        }
    }
    CBlockIndex& operator[](int i) { return vIndex_[i]; }
    const CBlockIndex* Tip() const { return &vIndex_.back(); }

private:
    std::vector<CBlockIndex> vIndex_;
};

TEST_F(PowTest, EmptyChainStartsAtTheLimit) {
    EXPECT_EQ(GetNextWorkRequired(nullptr), 0x1f0fffffu);
    SelectParams(true);
    EXPECT_EQ(GetNextWorkRequired(nullptr), 0x207fffffu);
}

TEST_F(PowTest, HeightsBetweenRetargetsKeepTheParentsBits) {
    // Wildly fast blocks: any retarget would change the value.
    IndexChain chain(61, 0x1d123456);
    for (int i = 0; i < 61; ++i) chain[i].nTime = 1753315200 + static_cast<uint32_t>(i);
    for (int h = 0; h <= 60; ++h) {
        SCOPED_TRACE(h);
        chain[h].nBits = 0x1d100000 + static_cast<uint32_t>(h);
        const bool fRetarget = (h + 1) % 30 == 0;
        if (fRetarget) {
            EXPECT_NE(GetNextWorkRequired(&chain[h]), chain[h].nBits);
        } else {
            EXPECT_EQ(GetNextWorkRequired(&chain[h]), chain[h].nBits);
        }
    }
}

TEST_F(PowTest, RetargetScalesByTheWindowsSpanWithinBounds) {
    struct Case {
        const char* pszName;
        uint32_t nBits;
        int64_t nSpan;  // time of block 29 minus time of block 0
        uint32_t nExpected;
    };
    const std::vector<Case> vCases = {
        {"on schedule", 0x1d123456, 3600, 0x1d123456},
        {"twice as fast halves the target", 0x1d123456, 1800, 0x1d091a2b},
        {"100 s counts as 900: a quarter", 0x1d123456, 100, 0x1d048d15},
        {"exactly the lower bound", 0x1d123456, 900, 0x1d048d15},
        {"slow window bounded to four times", 0x1d123456, 100000, 0x1d48d158},
        {"first block newer than the last: times four", 0x1d123456, -500, 0x1d48d158},
        {"mantissa carries into the next size byte", 0x1c7fffff, 14400, 0x1d01ffff},
        {"above the limit yields the limit", 0x1f08ffff, 14400, 0x1f0fffff},
        {"at the limit stays there", 0x1f0fffff, 14400, 0x1f0fffff},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.pszName);
        IndexChain chain(30, c.nBits);
        // Only the window's ends count: scramble the times in between.
        for (int i = 1; i < 29; ++i) chain[i].nTime = 1000 + 7919u * static_cast<uint32_t>(i);
        chain[29].nTime = static_cast<uint32_t>(chain[0].nTime + c.nSpan);
        EXPECT_EQ(GetNextWorkRequired(chain.Tip()), c.nExpected);
    }
}

TEST_F(PowTest, LaterRetargetsUseTheirOwnWindow) {
    // The block at height 60 is computed from blocks 30 and 59, not from block 29.
    IndexChain chain(60, 0x1d123456);
    chain[29].nTime = chain[30].nTime + 1000000;  // would wrap the span if block 29 were the first
    chain[59].nTime = chain[30].nTime + 1800;
    EXPECT_EQ(GetNextWorkRequired(chain.Tip()), 0x1d091a2bu);
}

TEST_F(PowTest, DevnetNeverRetargets) {
    SelectParams(true);
    IndexChain chain(60, 0x207fffff);
    for (int i = 0; i < 60; ++i) chain[i].nTime = 1753315200 + static_cast<uint32_t>(i);
    EXPECT_EQ(GetNextWorkRequired(&chain[29]), 0x207fffffu);
    chain[59].nBits = 0x1e00ffff;
    EXPECT_EQ(GetNextWorkRequired(&chain[59]), 0x1e00ffffu);
}

TEST_F(PowTest, RetargetLogLinesOnlyWithDebug) {
    IndexChain chain(30, 0x1d123456);
    chain[29].nTime = chain[0].nTime - 500;

    {
        LogCapture tail;
        EXPECT_EQ(GetNextWorkRequired(chain.Tip()), 0x1d48d158u);
        EXPECT_EQ(tail.Text(), "");
    }

    fDebugLog = true;
    LogCapture tail;
    EXPECT_EQ(GetNextWorkRequired(chain.Tip()), 0x1d48d158u);
    const std::string strExpected =
        "  nActualTimespan = -500  before bounds\n"
        "\n\n\nGetNextWorkRequired RETARGET *****\n"
        "nTargetTimespan = 3600    nActualTimespan = 14400\n"
        "Before: 1d123456  000000123456" +
        std::string(52, '0') +
        "\n"
        "After:  1d48d158  00000048d158" +
        std::string(52, '0') + "\n";
    EXPECT_EQ(tail.Text(), strExpected);

    // Between retargets nothing is logged, even with /debug.
    LogCapture quiet;
    EXPECT_EQ(GetNextWorkRequired(&chain[10]), 0x1d123456u);
    EXPECT_EQ(quiet.Text(), "");
}

// One process pays the RandomX set-up; everything about the two hash paths is checked here.
TEST_F(PowTest, VerifierAndPerThreadVMsAgree) {
    ASSERT_TRUE(RandomXInit());
    ASSERT_TRUE(RandomXInit());  // a second call returns at once
    EXPECT_FALSE(IsRandomXFastMode());

    const std::vector<unsigned char> vchA(80, 0x11);
    std::vector<unsigned char> vchB = vchA;
    vchB[79] ^= 0x01;

    const uint64_t nCountBefore = RandomXVerifyCount();
    const uint256 hashA = RandomXHash(vchA.data(), vchA.size());
    const uint256 hashB = RandomXHash(vchB.data(), vchB.size());
    EXPECT_EQ(RandomXVerifyCount(), nCountBefore + 2);
    EXPECT_NE(hashA, hashB);
    EXPECT_EQ(RandomXHash(vchA.data(), vchA.size()), hashA);  // deterministic

    CRandomXVM vm = RandomXCreateVM();
    ASSERT_TRUE(vm);
    EXPECT_FALSE(vm.IsFast());
    const uint64_t nCountMid = RandomXVerifyCount();
    EXPECT_EQ(RandomXHashWith(vm, vchA.data(), vchA.size()), hashA);
    EXPECT_EQ(RandomXHashWith(vm, vchB.data(), vchB.size()), hashB);
    EXPECT_EQ(RandomXVerifyCount(), nCountMid);  // own VMs are not verification

    // Ownership moves with the handle; the moved-from handle is empty and hashes to "never valid".
    CRandomXVM vmMoved = std::move(vm);
    EXPECT_TRUE(vmMoved);
    EXPECT_FALSE(vm);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    uint256 hashAllOnes;
    std::fill(hashAllOnes.begin(), hashAllOnes.end(), 0xFF);
    EXPECT_EQ(RandomXHashWith(vm, vchA.data(), vchA.size()), hashAllOnes);
    EXPECT_FALSE(HashMeetsTarget(hashAllOnes, 0x207fffff));
}

}  // namespace
