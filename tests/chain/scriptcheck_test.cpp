// The input script checks of a block on the worker threads: the queue reports the first failing check
// in order whatever the number of workers, and on a development chain a block of many inputs connects
// while a block with a bad signature in a late input, or in several, is refused with the line naming the
// first faulty transaction in block order, even when a later transaction has a cheaper fault.
#include "chain/scriptcheck.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain/chainstate.h"
#include "chain/spends.h"
#include "consensus/script.h"
#include "runtime/util.h"
#include "support/chain_fixture.h"
#include "support/log_capture.h"

namespace {

using orvtest::DevnetChain;
using orvtest::DevnetChainTest;

bool Contains(const std::string& str, const std::string& strPart) {
    return str.find(strPart) != std::string::npos;
}

// n signed spends of outputs paying key, and the checks of their inputs; the spends at the indices in
// vBad are signed with another key, so their checks fail.
struct CheckSet {
    std::vector<CTransaction> vFrom;
    std::vector<CTransaction> vTo;
    std::vector<CScriptCheck> vChecks;
};

CheckSet MakeChecks(const CKey& key, size_t n, const std::vector<size_t>& vBad) {
    const CKey keyOther = DevnetChain::NewKey();
    CheckSet set;
    set.vFrom.reserve(n);
    set.vTo.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        CTransaction txFrom;
        txFrom.vin.emplace_back(COutPoint(uint256(i + 1), 0), CScript() << OP_1);
        txFrom.vout.emplace_back(UNITS_PER_COIN, DevnetChain::PayTo(key));
        set.vFrom.push_back(txFrom);
        bool fBad = false;
        for (size_t k : vBad) fBad |= k == i;
        set.vTo.push_back(
            DevnetChain::SignedSpend(txFrom, 0, fBad ? keyOther : key, CScript(), UNITS_PER_COIN));
    }
    for (size_t i = 0; i < n; ++i)
        set.vChecks.push_back(CScriptCheck{set.vFrom[i].vout[0].scriptPubKey, &set.vTo[i], 0, 0});
    return set;
}

}  // namespace

TEST(ScriptCheckQueueTest, FirstFailingCheckInOrderDecidesWithAnyNumberOfWorkers) {
    const CKey key = DevnetChain::NewKey();
    struct Case {
        const char* pszName;
        size_t nChecks;
        std::vector<size_t> vBad;
        size_t nExpected;
    };
    const Case cases[] = {
        {"all valid", 64, {}, CScriptCheckQueue::NONE_FAILED},
        {"one check", 1, {}, CScriptCheckQueue::NONE_FAILED},
        {"first bad", 64, {0}, 0},
        {"last bad", 64, {63}, 63},
        {"two bad, the earlier decides", 64, {50, 9}, 9},
        {"bad at every take boundary", 64, {63, 40, 31, 8, 7}, 7},
        {"single bad check", 1, {0}, 0},
    };
    for (unsigned int nWorkers : {0u, 1u, 3u}) {
        CScriptCheckQueue queue(nWorkers);
        EXPECT_EQ(queue.Workers(), nWorkers);
        EXPECT_EQ(queue.RunAll({}), CScriptCheckQueue::NONE_FAILED);
        for (const Case& c : cases) {
            const CheckSet set = MakeChecks(key, c.nChecks, c.vBad);
            // Twice: the second batch of a queue runs the same way as the first.
            for (int nRound = 0; nRound < 2; ++nRound)
                EXPECT_EQ(queue.RunAll(set.vChecks), c.nExpected)
                    << c.pszName << ", " << nWorkers << " workers";
        }
        queue.Stop();
        EXPECT_EQ(queue.Workers(), 0u);
        // A stopped queue still runs batches, on the caller alone.
        const CheckSet set = MakeChecks(key, 10, {4});
        EXPECT_EQ(queue.RunAll(set.vChecks), 4u);
    }
}

TEST(ScriptCheckQueueTest, ConcurrentCallersEachGetTheirOwnResult) {
    const CKey key = DevnetChain::NewKey();
    CScriptCheckQueue queue(2);
    const CheckSet setA = MakeChecks(key, 40, {33});
    const CheckSet setB = MakeChecks(key, 40, {});
    std::vector<std::thread> vThreads;
    std::vector<int> vWrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        vThreads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const bool fA = (t + i) % 2 == 0;
                const size_t n = queue.RunAll(fA ? setA.vChecks : setB.vChecks);
                if (n != (fA ? size_t{33} : CScriptCheckQueue::NONE_FAILED)) ++vWrong[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& thread : vThreads) thread.join();
    for (int n : vWrong) EXPECT_EQ(n, 0);
}

namespace {

// A chain whose coinbase 1 is mature, split into many outputs of one coin paying key.
class BlockScriptsTest : public DevnetChainTest {
protected:
    static constexpr uint32_t OUTPUTS = 120;

    void SetUp() override {
        DevnetChainTest::SetUp();
        key = DevnetChain::NewKey();
        const std::vector<CBlock> vBlocks = chain->ExtendBy(100, key);
        std::vector<CTxOut> vout(OUTPUTS, CTxOut(UNITS_PER_COIN / 4, DevnetChain::PayTo(key)));
        txFan = DevnetChain::SignedSpend({{vBlocks[0].vtx[0], 0}}, key, vout);
        chain->Extend(key, {txFan});
        ASSERT_EQ(chain->Height(), 101);
        nHeightBefore = chain->Height();
    }
    void TearDown() override {
        SetMockTime(0);
        DevnetChainTest::TearDown();
    }

    // Spends of fan outputs [nFirst, nFirst + n), one per transaction; those at the indices in vBad
    // (relative to nFirst) are signed with another key.
    std::vector<CTransaction> Spends(uint32_t nFirst, uint32_t n,
                                     const std::vector<uint32_t>& vBad = {}) const {
        const CKey keyOther = DevnetChain::NewKey();
        std::vector<CTransaction> vtx;
        for (uint32_t i = 0; i < n; ++i) {
            bool fBad = false;
            for (uint32_t k : vBad) fBad |= k == i;
            vtx.push_back(DevnetChain::SignedSpend(txFan, nFirst + i, fBad ? keyOther : key,
                                                   DevnetChain::PayTo(key), UNITS_PER_COIN / 4 - 1000));
        }
        return vtx;
    }

    // Submits a block of the transactions on the tip, logging into strLog; a fresh rate-limit window each
    // time so that every refusal line is written.
    bool SubmitBlock(const std::vector<CTransaction>& vtx, std::string& strLog) {
        SetMockTime(NowSeconds() + 10 * ++nSubmits);
        const CBlock block = chain->BuildBlock(nullptr, key, vtx);
        orvtest::LogCapture log;
        const bool fAccepted = chain->Submit(block);
        strLog = log.Text();
        return fAccepted;
    }

    CKey key;
    CTransaction txFan;
    int nHeightBefore = 0;
    int nSubmits = 0;
};

}  // namespace

// One chain for the three cases: maturing a coinbase costs a hundred blocks.
TEST_F(BlockScriptsTest, BadSignaturesAreRefusedAsBeforeAndManyInputsConnect) {
    {
        SCOPED_TRACE("a bad signature in a late input");
        std::vector<CTransaction> vtx = Spends(0, 100, {97});
        std::string strLog;
        EXPECT_FALSE(SubmitBlock(vtx, strLog));
        const std::string strLine =
            "ERROR: ConnectInputs() : " + ShortHex(vtx[97].GetHash(), 6) + " VerifySignature failed\n";
        EXPECT_TRUE(Contains(strLog, strLine + "ERROR: AddToBlockIndex() : ConnectBlock failed\n")) << strLog;
        EXPECT_EQ(chain->Height(), nHeightBefore);
        EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());

        // Several bad inputs: the first in block order is the one named, and only it.
        vtx = Spends(0, 100, {88, 41, 96});
        EXPECT_FALSE(SubmitBlock(vtx, strLog));
        EXPECT_TRUE(Contains(strLog, ShortHex(vtx[41].GetHash(), 6) + " VerifySignature failed")) << strLog;
        EXPECT_FALSE(Contains(strLog, ShortHex(vtx[88].GetHash(), 6))) << strLog;
        EXPECT_FALSE(Contains(strLog, ShortHex(vtx[96].GetHash(), 6))) << strLog;
        EXPECT_EQ(chain->Height(), nHeightBefore);
    }
    {
        SCOPED_TRACE("an earlier bad signature decides before a later cheap fault");
        // Transaction 10 has a bad signature; transaction 60 spends an output transaction 20 already spent.
        std::vector<CTransaction> vtx = Spends(0, 70, {10});
        vtx[60] = DevnetChain::SignedSpend(txFan, 20, key, CScript(), UNITS_PER_COIN / 8);
        std::string strLog;
        EXPECT_FALSE(SubmitBlock(vtx, strLog));
        EXPECT_TRUE(Contains(strLog, ShortHex(vtx[10].GetHash(), 6) + " VerifySignature failed")) << strLog;
        EXPECT_FALSE(Contains(strLog, "already used")) << strLog;
        EXPECT_EQ(chain->Height(), nHeightBefore);

        // Without the bad signature, the double spend is what refuses the block.
        vtx = Spends(0, 70);
        vtx[60] = DevnetChain::SignedSpend(txFan, 20, key, CScript(), UNITS_PER_COIN / 8);
        EXPECT_FALSE(SubmitBlock(vtx, strLog));
        EXPECT_TRUE(Contains(strLog, ShortHex(vtx[60].GetHash(), 6) + " prev tx already used")) << strLog;
        EXPECT_FALSE(Contains(strLog, "VerifySignature failed")) << strLog;
        EXPECT_EQ(chain->Height(), nHeightBefore);
    }
    {
        SCOPED_TRACE("a block of many inputs");
        // One transaction per input for most outputs, and one transaction of many inputs for the rest.
        std::vector<CTransaction> vtx = Spends(0, 80);
        std::vector<std::pair<CTransaction, uint32_t>> vPrevouts;
        for (uint32_t i = 80; i < OUTPUTS; ++i) vPrevouts.emplace_back(txFan, i);
        vtx.push_back(
            DevnetChain::SignedSpend(vPrevouts, key, {CTxOut(UNITS_PER_COIN, DevnetChain::PayTo(key))}));
        std::string strLog;
        EXPECT_TRUE(SubmitBlock(vtx, strLog)) << strLog;
        EXPECT_EQ(chain->Height(), nHeightBefore + 1);
        EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
        EXPECT_FALSE(Contains(strLog, "ERROR")) << strLog;
    }
}
