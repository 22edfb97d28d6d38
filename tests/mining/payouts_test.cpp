// Pool payouts: the division of a block (fee, shares, dust, forfeits, fees outside 0..100%), the
// pending_payouts.json file (its exact form, loading, a damaged file), and payments that keep every owed
// amount until the wallet has paid it, retry at each tip move, survive a restart and never pay twice.
#include "mining/payouts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "consensus/address.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/log_capture.h"
#include "support/seam_util.h"
#include "support/test_support.h"

namespace {

using orvtest::LogCapture;
using orvtest::TempDir;

// Filling the whole hash with one byte gives a valid address that depends only on that byte, so
// Address(1) and Address(2) serve as two distinct recipients with no keys involved.
std::string Address(unsigned char nFill) {
    uint160 hash;
    std::fill(hash.begin(), hash.end(), nFill);
    return AddressFromKeyHash(hash);
}

std::string ReadFile(const std::string& strPath) {
    std::ifstream f(strPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(SplitPoolBlock, FeeSharesDustAndForfeits) {
    const std::string a = Address(1), b = Address(2);
    {
        // The fee comes off first: 2% of 5,000,000,000 is 100,000,000. The remaining 4,900,000,000
        // is split by shares, a quarter (1,225,000,000) to a and three quarters (3,675,000,000) to
        // b. The entry matures 100 blocks after the block itself, at 10 + 100 = 110.
        const CPayoutSplit s = SplitPoolBlock(10, {{a, 1}, {b, 3}}, 4, 2.0);
        EXPECT_EQ(s.nSubsidy, 5000000000);
        EXPECT_EQ(s.nMiners, 4900000000);
        EXPECT_EQ(s.nFee, 100000000);
        EXPECT_EQ(s.entry.nMatureHeight, 110);
        EXPECT_EQ(s.entry.mapAmounts, (std::map<std::string, int64_t>{{a, 1225000000}, {b, 3675000000}}));
    }
    {
        // 1 share in 4901 of 4,900,000,000 is 999,795: below dust.
        const CPayoutSplit s = SplitPoolBlock(10, {{a, 1}, {b, 4900}}, 4901, 2.0);
        // A share too small to pay is counted and left out of the map, so the payment step never
        // meets it.
        EXPECT_EQ(s.nBelowDust, 1);
        EXPECT_EQ(s.entry.mapAmounts.count(a), 0u);
        EXPECT_EQ(s.entry.mapAmounts.count(b), 1u);
    }
    {
        LogCapture log;
        // With no fee, each of the four shares is worth 1,250,000,000. The empty name loses one of
        // them and the malformed address two. That sum is reported as forfeited, and only a
        // remains in the map.
        const CPayoutSplit s = SplitPoolBlock(10, {{"", 1}, {"notanaddress", 2}, {a, 1}}, 4, 0.0);
        EXPECT_EQ(s.nForfeited, 1250000000 + 2500000000);
        EXPECT_EQ(s.entry.mapAmounts.size(), 1u);
        EXPECT_NE(log.Text().find("cannot pay out, amount forfeited"), std::string::npos);
    }
    // Fees outside 0..100% act like the nearest bound: 150% behaves as 100% and -5% as 0%, so the
    // miners' part neither goes negative nor exceeds the subsidy.
    EXPECT_EQ(SplitPoolBlock(10, {{a, 1}}, 1, 150.0).nMiners, 0) << "a fee above 100% leaves nothing";
    EXPECT_TRUE(SplitPoolBlock(10, {{a, 1}}, 1, 150.0).entry.mapAmounts.empty());
    EXPECT_EQ(SplitPoolBlock(10, {{a, 1}}, 1, -5.0).nMiners, 5000000000) << "a negative fee gives everything";
    // The subsidy follows the block's height: at 210000 it has halved from 5,000,000,000 to
    // 2,500,000,000.
    EXPECT_EQ(SplitPoolBlock(210000, {{a, 1}}, 1, 0.0).nSubsidy, 2500000000);
}

TEST(AddPoolBlockPayout, TheBlockLineNamesTheForfeitedSum) {
    TempDir dir;
    // The data directory is a global, and adding a payout writes the pending file. This test has
    // no fixture, so it points the directory at a temporary one and puts the old value back at the
    // end.
    const std::string strSaved = strDataDir;
    strDataDir = dir.path();
    ResetPendingPayouts();
    LogCapture log;
    // Block 7 has a mix of one bad and one valid recipient, so it still leaves an entry. Block 8
    // has no shares: it logs its line but adds nothing, which is why exactly one entry, maturing
    // at 7 + 100 = 107, is expected below.
    AddPoolBlockPayout(7, {{"bad", 3}, {Address(1), 1}}, 4);
    AddPoolBlockPayout(8, {}, 0);
    const std::string text = log.Text();
    EXPECT_NE(text.find("[payout] block 7: subsidy 50.00 ORV, miners get"), std::string::npos) << text;
    EXPECT_NE(text.find("forfeited (bad address)"), std::string::npos) << text;
    EXPECT_NE(text.find("[payout] block 8: zero shares recorded -- nothing to pay out"), std::string::npos);
    {
        // The inner braces release the lock before ResetPendingPayouts is called.
        LOCK(csPendingPayouts);
        ASSERT_EQ(vPendingPayouts.size(), 1u);
        EXPECT_EQ(vPendingPayouts[0].nMatureHeight, 107);
    }
    ResetPendingPayouts();
    strDataDir = strSaved;
}

TEST(PendingPayoutsFile, ExactFormAndRoundTrip) {
    TempDir dir;
    const std::string strPath = dir.file("pending_payouts.json");
    // The amounts are given as Bb, Ba on purpose: the map sorts them, so the file lists Ba first.
    // The second entry checks that an entry without amounts is written and read back too.
    const std::vector<CPendingPayout> v = {{1100, {{"Bb", 2}, {"Ba", 1}}}, {1101, {}}};
    ASSERT_TRUE(WritePendingPayoutsFile(strPath, v));
    // The comparison is byte for byte, so a change of indentation, of key order or a newline at
    // the end fails here even if the file would still load.
    EXPECT_EQ(ReadFile(strPath),
              "[\n  {\n    \"amounts\": {\n      \"Ba\": 1,\n      \"Bb\": 2\n    },\n    "
              "\"matureAtHeight\": 1100\n"
              "  },\n  {\n    \"amounts\": {},\n    \"matureAtHeight\": 1101\n  }\n]");
    std::vector<CPendingPayout> vRead;
    LogCapture log;
    EXPECT_TRUE(ReadPendingPayoutsFile(strPath, vRead));
    EXPECT_EQ(vRead, v);
    EXPECT_NE(log.Text().find("[payout] loaded 2 pending payout(s) from disk"), std::string::npos);
    std::vector<CPendingPayout> vNone;
    // A file that does not exist counts as success with an empty list, unlike a damaged one, which
    // returns false.
    EXPECT_TRUE(ReadPendingPayoutsFile(dir.file("missing.json"), vNone));
    EXPECT_TRUE(vNone.empty());
}

TEST(PendingPayoutsFile, DamagedFilesKeepWhatCameBefore) {
    TempDir dir;
    const std::string strPath = dir.file("pending_payouts.json");
    struct Case {
        const char* pszName;
        const char* pszText;
        // How many entries must have been read before the damage was met.
        size_t nKept;
    };
    // Entries are taken in file order and reading stops at the first bad one. The range cases sit
    // one step past the limit: 2147483648 is INT_MAX + 1, -2147483649 is INT_MIN - 1 and
    // 9223372036854775808 is INT64_MAX + 1.
    const Case cases[] = {
        {"not JSON", "[{\"amounts\":", 0},
        {"an element that is not an object", "[{\"amounts\":{},\"matureAtHeight\":5}, 7]", 1},
        {"a missing field", "[{\"amounts\":{}}]", 0},
        {"a non-numeric amount", "[{\"amounts\":{\"B\":\"x\"},\"matureAtHeight\":5}]", 0},
        {"a fractional height", "[{\"amounts\":{},\"matureAtHeight\":5.5}]", 0},
        {"a height no int holds", "[{\"amounts\":{},\"matureAtHeight\":1e300}]", 0},
        {"a height above INT_MAX", "[{\"amounts\":{},\"matureAtHeight\":2147483648}]", 0},
        {"a height below INT_MIN", "[{\"amounts\":{},\"matureAtHeight\":-2147483649}]", 0},
        {"an amount of 1e300", "[{\"amounts\":{\"B\":1e300},\"matureAtHeight\":5}]", 0},
        {"an amount above INT64_MAX", "[{\"amounts\":{\"B\":9223372036854775808},\"matureAtHeight\":5}]", 0},
        {"a negative amount", "[{\"amounts\":{\"B\":-1},\"matureAtHeight\":5}]", 0},
        {"a bad height after a good entry",
         "[{\"amounts\":{\"B\":7},\"matureAtHeight\":5},{\"amounts\":{},\"matureAtHeight\":5.5}]", 1},
        {"null holds nothing", "null", 0},
    };
    for (const Case& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read. Truncating removes the text of the previous case.
        std::ofstream(strPath, std::ios::trunc) << c.pszText;
        std::vector<CPendingPayout> v;
        LogCapture log;
        const bool fOk = ReadPendingPayoutsFile(strPath, v);
        EXPECT_EQ(v.size(), c.nKept) << c.pszName;
        // For null only the empty list is required; the return value is left open.
        if (std::string(c.pszName) != "null holds nothing") {
            EXPECT_FALSE(fOk) << c.pszName;
            // The warning is rate-limited per call site, so only the first case is sure to show it.
            if (&c == &cases[0]) {
                EXPECT_NE(log.Text().find("[payout] WARNING: failed to parse"), std::string::npos);
            }
        }
    }
}

// A stand-in wallet: pays from a balance, records payments with their comment height, and answers
// "already paid" for a payment it holds, as the real wallet check does.
struct FakeWallet {
    int64_t nBalance = 0;
    // A payment is identified by recipient, amount and height together, so the same sum to the
    // same address for another height counts as a new payment.
    std::multiset<std::tuple<std::string, int64_t, int>> payments;
    int nCalls = 0;
    // The order of the checks matters: a payment already held is recognised before the balance is
    // looked at, so repeating it succeeds even with an empty wallet and takes nothing from it.
    // Failed calls also raise nCalls.
    PayoutResult Pay(const std::string& a, int64_t n, int h) {
        ++nCalls;
        uint160 hash;
        if (!KeyHashFromAddress(a, hash)) return PayoutResult::BAD_ADDRESS;
        if (payments.count({a, n, h})) return PayoutResult::ALREADY_PAID;
        if (nBalance < n) return PayoutResult::FAILED;
        nBalance -= n;
        payments.insert({a, n, h});
        return PayoutResult::PAID;
    }
};

class PayoutPayments : public ::testing::Test {
protected:
    TempDir dir;
    // Member initialisers run before SetUp, so this and dSavedFee hold the global values from
    // before SetUp overwrites them.
    std::string strSaved = strDataDir;
    double dSavedFee = dPoolFeePercent;
    FakeWallet wallet;
    void SetUp() override {
        strDataDir = dir.path();
        dPoolFeePercent = 2.0;
        ResetPendingPayouts();
        // The hook captures this fixture, so TearDown has to uninstall it before the wallet is
        // destroyed.
        mininghooks::PayPoolRecipient.Install(
            [this](const std::string& a, int64_t n, int h) { return wallet.Pay(a, n, h); });
    }
    void TearDown() override {
        mininghooks::PayPoolRecipient.Install(nullptr);
        ResetPendingPayouts();
        strDataDir = strSaved;
        dPoolFeePercent = dSavedFee;
    }
    // Reads the file afresh instead of looking at the list in memory, so the tests see what a
    // restarted pool would find.
    static std::vector<CPendingPayout> OnDisk() {
        std::vector<CPendingPayout> v;
        ReadPendingPayoutsFile(PendingPayoutsPath(), v);
        return v;
    }
};

TEST_F(PayoutPayments, PaidAtMaturityAndGoneFromTheFileThen) {
    const std::string a = Address(1), b = Address(2);
    AddPoolBlockPayout(1000, {{a, 1}, {b, 3}}, 4);
    wallet.nBalance = 10000000000;
    // The return value counts matured amounts that are still owed. At 1099 the entry has not
    // matured, so the result is 0 although nothing was paid, and the checks on nCalls and the file
    // tell the two situations apart.
    EXPECT_EQ(PayMaturedPayouts(1099), 0u);
    EXPECT_EQ(wallet.nCalls, 0) << "not before height 1100";
    EXPECT_EQ(OnDisk().size(), 1u);
    EXPECT_EQ(PayMaturedPayouts(1100), 0u);
    EXPECT_EQ(wallet.payments.size(), 2u);
    EXPECT_TRUE(OnDisk().empty());
    LOCK(csPendingPayouts);
    EXPECT_TRUE(vPendingPayouts.empty());
}

TEST_F(PayoutPayments, FailedPaymentsStayOwedAndAreRetriedAtEachTip) {
    const std::string a = Address(1), b = Address(2);
    AddPoolBlockPayout(1000, {{a, 1}, {b, 3}}, 4);
    wallet.nBalance = 0;  // the operator's coinbases are not yet spendable
    LogCapture log;
    EXPECT_EQ(PayMaturedPayouts(1100), 2u);
    EXPECT_EQ(OnDisk().size(), 1u);
    EXPECT_EQ(OnDisk()[0].mapAmounts.size(), 2u) << "nothing owed leaves the file on a failure";
    // This covers a's 1,225,000,000 exactly but not b's 3,675,000,000, so one amount stays owed
    // whichever of the two is tried first.
    wallet.nBalance = 1225000000;  // enough for one of them
    EXPECT_EQ(PayMaturedPayouts(1101), 1u);
    EXPECT_EQ(OnDisk()[0].mapAmounts.size(), 1u);
    wallet.nBalance = 5000000000;
    EXPECT_EQ(PayMaturedPayouts(1102), 0u);
    EXPECT_TRUE(OnDisk().empty());
    EXPECT_EQ(wallet.payments.size(), 2u);
    EXPECT_NE(log.Text().find("[payout] retrying payment of"), std::string::npos);
}

TEST_F(PayoutPayments, ARestartAtAnyMomentLosesNothingAndPaysNothingTwice) {
    const std::string a = Address(1), b = Address(2);
    AddPoolBlockPayout(1000, {{a, 1}, {b, 3}}, 4);
    wallet.nBalance = 10000000000;
    // A crash after the wallet paid a but before the file forgot it: the file still lists both.
    wallet.payments.insert({a, 1225000000, 1100});
    wallet.nBalance -= 1225000000;
    // The reset clears only the list in memory. The entry found after loading therefore comes from
    // the file, as it would in a new process.
    ResetPendingPayouts();
    LoadPendingPayouts();  // the restarted pool
    {
        LOCK(csPendingPayouts);
        ASSERT_EQ(vPendingPayouts.size(), 1u);
    }
    EXPECT_EQ(PayMaturedPayouts(1100), 0u);
    EXPECT_EQ(wallet.payments.size(), 2u) << "a was not paid again";
    // The balance falls by 4,900,000,000 in total: a's part was taken by hand above, b's by the
    // wallet, each once.
    EXPECT_EQ(wallet.nBalance, 10000000000 - 4900000000);
    // A second restart shows that the settled entry has left the file as well as the memory.
    ResetPendingPayouts();
    LoadPendingPayouts();
    LOCK(csPendingPayouts);
    EXPECT_TRUE(vPendingPayouts.empty());
}

}  // namespace
