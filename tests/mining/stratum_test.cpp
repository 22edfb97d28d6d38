// The pool's stratum rules without sockets: share targets, variable difficulty, the hashrate estimate,
// the nesting check, the bounded line buffer, nonce texts and the 4-byte hex ids.
#include "mining/stratum.h"

#include <gtest/gtest.h>

#include <string>

#include "consensus/chainparams.h"
#include "runtime/bignum.h"

namespace {

// The largest 256-bit number, which as a target admits every hash.
uint256 AllOnes() {
    uint256 n;
    std::fill(n.begin(), n.end(), 0xff);
    return n;
}

TEST(ShareTargetFromDifficulty, ScalesTheProofOfWorkLimit) {
    const CBigNum bnLimit = Params().bnPowLimit;
    EXPECT_EQ(ShareTargetFromDifficulty(1.0), bnLimit.ToUint256());
    EXPECT_EQ(ShareTargetFromDifficulty(0.0), bnLimit.ToUint256()) << "difficulty <= 0 counts as 1";
    EXPECT_EQ(ShareTargetFromDifficulty(-3.0), bnLimit.ToUint256());
    EXPECT_EQ(ShareTargetFromDifficulty(2.0), (bnLimit / CBigNum(2)).ToUint256());
    // The difficulty is scaled by 65536 to keep its fraction in whole numbers: 7.5 * 65536 =
    // 491520. Multiplying the limit before dividing keeps the precision. In the same way 1e-9
    // scales to far less than one half and rounds to 0, the case that must not become a division
    // by zero.
    EXPECT_EQ(ShareTargetFromDifficulty(7.5), (bnLimit * CBigNum(65536) / CBigNum(491520)).ToUint256());
    // Easier than the limit below difficulty 1; a divisor rounding to 0 is the easiest target.
    EXPECT_GT(ShareTargetFromDifficulty(0.25), bnLimit.ToUint256());
    EXPECT_EQ(ShareTargetFromDifficulty(1e-9), AllOnes());
    EXPECT_LT(ShareTargetFromDifficulty(1e12), ShareTargetFromDifficulty(1e6));
}

TEST(ShareTargetFromDifficulty, AQuotientBeyond256BitsIsAllOnes) {
    // Difficulty 0.001 multiplies the limit by about 1000; with a limit near 2^255 that cannot fit.
    SelectParams(true);
    const bool fOverflows = (Params().bnPowLimit * CBigNum(1000)) > CBigNum::FromUint256(AllOnes());
    const uint256 target = ShareTargetFromDifficulty(0.001);
    // The parameters are global, so they are switched back before anything is checked. If the
    // product fits in 256 bits under the other parameters, this test checks nothing.
    SelectParams(false);
    if (fOverflows) {
        EXPECT_EQ(target, AllOnes());
    }
}

TEST(RetargetDifficulty, MovesTowardFifteenSecondsPerShare) {
    struct Case {
        const char* pszName;
        double dOld;
        int64_t nSeconds;
        uint64_t nShares;
        bool fChange;
        double dNew;
    };
    // The new difficulty is the old one times 15 divided by the seconds per share: 150 s for 5
    // shares is 30 s each, so 8 becomes 4. Limits apply before the 10% rule: 0.00105 is first
    // raised to the floor of 0.001, a change of about 5%, and is left alone. From 9e11 the ceiling
    // is about 11% away, so that change is made.
    const Case cases[] = {
        {"5 shares in 10 s at 1 -> 7.5", 1.0, 10, 5, true, 7.5},
        {"4 shares are too few", 1.0, 10, 4, false, 0},
        {"inside the band", 1.0, 75, 5, false, 0},
        {"slow shares lower it", 8.0, 150, 5, true, 4.0},
        {"clamped at the ceiling", 9e11, 1, 100, true, 1e12},
        {"clamped at the floor", 0.002, 100000, 5, true, 0.001},
        {"a change of 10% or less is not applied", 0.00105, 100000, 5, false, 0},
        {"zero seconds count as one", 1.0, 0, 5, true, 75.0},
    };
    for (const Case& c : cases) {
        const CRetarget r = RetargetDifficulty(c.dOld, c.nSeconds, c.nShares);
        EXPECT_EQ(r.fChange, c.fChange) << c.pszName;
        // Without a change dNew has no agreed value, so it is not compared.
        if (c.fChange) {
            EXPECT_DOUBLE_EQ(r.dNew, c.dNew) << c.pszName;
        }
    }
}

TEST(StallDifficulty, QuartersDownToTheFloor) {
    double d = 1.0;
    std::vector<double> vSteps;
    // The loop ends only if the floor is reached exactly. From 1 the steps are 0.25, 0.0625,
    // 0.015625, 0.00390625, and then 0.001, since a further quarter would fall below it.
    while (d > POOL_MIN_DIFFICULTY) {
        d = StallDifficulty(d);
        vSteps.push_back(d);
    }
    ASSERT_GE(vSteps.size(), 3u);
    EXPECT_DOUBLE_EQ(vSteps[0], 0.25);
    EXPECT_DOUBLE_EQ(vSteps[1], 0.0625);
    EXPECT_DOUBLE_EQ(vSteps.back(), POOL_MIN_DIFFICULTY);
    EXPECT_DOUBLE_EQ(StallDifficulty(POOL_MIN_DIFFICULTY), POOL_MIN_DIFFICULTY);
}

TEST(NextHashrate, FirstSampleThenSmoothed) {
    // One sample is difficulty * 4096 / seconds, here 2 * 4096 / 8 = 1024, and the first is taken
    // as it is. The next sample is 2048 and counts for a quarter: 512 + 768 = 1280.
    EXPECT_DOUBLE_EQ(NextHashrate(0, true, 2.0, 8), 1024.0);
    EXPECT_DOUBLE_EQ(NextHashrate(1024.0, false, 2.0, 4), 0.25 * 2048 + 0.75 * 1024);
    EXPECT_DOUBLE_EQ(NextHashrate(0, true, 0, 0), 4096.0)
        << "difficulty <= 0 counts as 1, seconds at least 1";
}

TEST(JsonNestingTooDeep, CountsBracketsOutsideStrings) {
    const std::string s20 = std::string(20, '[') + std::string(20, ']');
    const std::string s21 = std::string(21, '[') + std::string(21, ']');
    EXPECT_FALSE(JsonNestingTooDeep(s20));
    EXPECT_TRUE(JsonNestingTooDeep(s21));
    EXPECT_FALSE(JsonNestingTooDeep("{\"a\":\"" + std::string(30, '[') + "\"}")) << "inside a string";
    // If the escaped quote ended the string, the 30 braces after it would count as nesting and the
    // text would be refused.
    EXPECT_FALSE(JsonNestingTooDeep("[\"\\\"" + std::string(30, '{') + "\"]"))
        << "an escaped quote stays inside";
    // Both kinds of bracket share one count, 11 + 10 = 21, and the depth is judged without any
    // closing brackets.
    EXPECT_TRUE(JsonNestingTooDeep(std::string(11, '[') + std::string(10, '{')));
}

TEST(LineBuffer, LinesAndTheSizeLimit) {
    std::string buf;
    // The carriage return is removed together with the newline, and the unfinished "b" waits in
    // the buffer for the rest of its line.
    ASSERT_TRUE(AppendReceived(buf, "a\r\nb", 4));
    std::string line;
    ASSERT_TRUE(TakeLine(buf, line));
    EXPECT_EQ(line, "a");
    EXPECT_FALSE(TakeLine(buf, line));
    EXPECT_EQ(buf, "b");
    const std::string big(70000, 'x');
    std::string buf2;
    bool fOk = true;
    // The data arrives in pieces of POOL_RECV_CHUNK, the last one possibly shorter. The first
    // refusal ends the loop, and the buffer must then be empty, so a refused flood holds no
    // memory.
    for (size_t i = 0; i < big.size() && fOk; i += POOL_RECV_CHUNK)
        fOk = AppendReceived(buf2, big.data() + i, std::min(POOL_RECV_CHUNK, big.size() - i));
    EXPECT_FALSE(fOk) << "70,000 bytes without a newline";
    EXPECT_TRUE(buf2.empty());
}

TEST(ParseNonceText, FirstFourBytesLittleEndian) {
    struct Case {
        const char* pszText;
        bool fOk;
        uint32_t nNonce;
    };
    // Eight digits are required and later ones are ignored. Characters that are not hex do not
    // fail: in "zz000001" the first byte counts as 0 and the fourth is 1, which is the highest
    // byte, giving 0x01000000.
    const Case cases[] = {
        {"01000000", true, 1},          {"010000", false, 0},   {"0100000000ff", true, 1},
        {"ffffffff", true, 0xffffffff}, {"0100000zz", true, 1}, {"zz000001", true, 0x01000000},
        {"0100000", false, 0},          {"", false, 0},         {"78563412", true, 0x12345678},
    };
    for (const Case& c : cases) {
        uint32_t n = 0;
        EXPECT_EQ(ParseNonceText(c.pszText, n), c.fOk) << c.pszText;
        if (c.fOk) {
            EXPECT_EQ(n, c.nNonce) << c.pszText;
        }
    }
}

TEST(LittleEndianHex32, JobAndSubscriptionIds) {
    // The lowest byte comes first, so these ids read in the same byte order as the nonce texts
    // above.
    EXPECT_EQ(LittleEndianHex32(1), "01000000");
    EXPECT_EQ(LittleEndianHex32(12), "0c000000");
    EXPECT_EQ(LittleEndianHex32(0x12345678), "78563412");
}

}  // namespace
