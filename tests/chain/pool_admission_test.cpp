// What the memory pool takes from outside, on a development chain whose first coinbases have matured:
// the size and signature-operation caps (the spent outputs' scripts counted too), the cheap input
// checks running before any script, the missing-inputs flag raised only for inputs found nowhere, and
// peer-caused error lines going through the rate limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "consensus/script.h"
#include "runtime/serialize.h"
#include "support/chain_fixture.h"
#include "support/log_capture.h"

namespace {

using orvtest::DevnetChain;
using orvtest::DevnetChainTest;

struct Outcome {
    bool fAccepted = false;
    bool fMissingInputs = false;
    std::string strLog;
};

Outcome Offer(const CTransaction& tx) {
    Outcome out;
    orvtest::LogCapture log;
    {
        LOCK(csChain);
        CTxDB txdb("r");
        out.fAccepted = AcceptTransaction(tx, txdb, true, &out.fMissingInputs);
    }
    out.strLog = log.Text();
    return out;
}

bool InPool(const CTransaction& tx) {
    LOCK(csMemPool);
    return mapTransactions.count(tx.GetHash()) != 0;
}

// A script of n copies of one opcode.
CScript Repeated(opcodetype op, size_t n) {
    CScript script;
    for (size_t i = 0; i < n; ++i) script << op;
    return script;
}

class PoolAdmissionTest : public DevnetChainTest {
protected:
    void SetUp() override {
        DevnetChainTest::SetUp();
        key = DevnetChain::NewKey();
        vFunding = chain->ExtendBy(104, key);  // coinbases of heights 1..5 are mature at tip 104
    }
    void TearDown() override {
        SetMockTime(0);
        DevnetChainTest::TearDown();
    }
    const CTransaction& Coinbase(int nHeight) const { return vFunding[nHeight - 1].vtx[0]; }

    CKey key;
    std::vector<CBlock> vFunding;
};

TEST_F(PoolAdmissionTest, LooseTransactionsAboveTheSizeOrSignatureOperationCapAreRefused) {
    // Size: one byte over the cap is refused before anything else is looked at; the cap itself passes.
    const CTransaction txOver = DevnetChain::SpendOfSize(Coinbase(1), 0, key, MAX_POOL_TX_SIZE + 1);
    const CTransaction txAtCap = DevnetChain::SpendOfSize(Coinbase(1), 0, key, MAX_POOL_TX_SIZE);
    Outcome out = Offer(txOver);
    EXPECT_FALSE(out.fAccepted);
    EXPECT_FALSE(out.fMissingInputs);
    EXPECT_NE(out.strLog.find("ERROR: AcceptTransaction() : 100001 bytes, more than 100000\n"),
              std::string::npos)
        << out.strLog;
    EXPECT_FALSE(InPool(txOver));
    EXPECT_TRUE(Offer(txAtCap).fAccepted);

    // Signature operations: the spent output's OP_CHECKSIG counts with the transaction's own scripts.
    struct Case {
        const char* pszName;
        size_t nOutputSigOps;  // OP_CHECKSIGs in an extra output; the spent pay-to-key output adds one
        bool fAccepted;
        const char* pszLine;
    };
    const Case cases[] = {
        {"own count over the cap", MAX_POOL_TX_SIGOPS + 1, false,
         "ERROR: AcceptTransaction() : 1001 signature operations, more than 1000\n"},
        {"cap reached with the spent output", MAX_POOL_TX_SIGOPS, false,
         " 1001 signature operations, more than 1000\n"},
        {"exactly the cap", MAX_POOL_TX_SIGOPS - 1, true, nullptr},
    };
    int64_t nTime = NowSeconds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        SetMockTime(nTime += 10);  // each case's error line gets past the rate limit
        const CTransaction tx = DevnetChain::SignedSpend(
            {{Coinbase(2), 0}}, key,
            {CTxOut(UNITS_PER_COIN, CScript()), CTxOut(0, Repeated(OP_CHECKSIG, c.nOutputSigOps))});
        out = Offer(tx);
        EXPECT_EQ(out.fAccepted, c.fAccepted) << out.strLog;
        EXPECT_EQ(InPool(tx), c.fAccepted);
        if (c.pszLine != nullptr) {
            EXPECT_NE(out.strLog.find(c.pszLine), std::string::npos) << out.strLog;
            // Refused before its (valid) signature was ever checked.
            EXPECT_EQ(out.strLog.find("VerifySignature"), std::string::npos) << out.strLog;
        }
    }
}

TEST_F(PoolAdmissionTest, CheapChecksComeBeforeAnyScriptAndOnlyMissingInputsMakeAnOrphan) {
    // Coinbase 1's output is spent in a block; coinbase 2's is unspent; the tip's coinbase is immature.
    const CKey keyOther = DevnetChain::NewKey();
    const CTransaction txSpent =
        DevnetChain::SignedSpend(Coinbase(1), 0, key, DevnetChain::PayTo(keyOther), UNITS_PER_COIN);
    const CBlock blockTip = chain->Extend(key, {txSpent});
    const CTransaction txUnknown = DevnetChain::SignedSpend(Coinbase(3), 0, key, CScript(), UNITS_PER_COIN);

    // Input 0 always spends coinbase 2 with a signature that cannot verify; input 1 (if any) is the case.
    struct Case {
        const char* pszName;
        std::vector<COutPoint> vSecond;
        int64_t nValueOut;
        bool fMissingInputs;
        const char* pszLine;
    };
    const Case cases[] = {
        {"bad signature alone", {}, UNITS_PER_COIN, false, "VerifySignature failed"},
        {"second input spent in a block",
         {COutPoint(Coinbase(1).GetHash(), 0)},
         UNITS_PER_COIN,
         false,
         "prev tx already used"},
        {"second input's transaction unknown",
         {COutPoint(txUnknown.GetHash(), 0)},
         UNITS_PER_COIN,
         true,
         "mapTransactions prev not found"},
        {"second input beyond the outputs",
         {COutPoint(Coinbase(3).GetHash(), 1)},
         UNITS_PER_COIN,
         false,
         "prevout.n out of range"},
        {"second input an immature coinbase",
         {COutPoint(blockTip.vtx[0].GetHash(), 0)},
         UNITS_PER_COIN,
         false,
         "tried to spend coinbase at depth 0"},
        {"more paid out than spent", {}, 51 * UNITS_PER_COIN, false, "nTxFee < 0"},
    };
    int64_t nTime = NowSeconds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        SetMockTime(nTime += 10);
        CTransaction tx;
        tx.vin.emplace_back(COutPoint(Coinbase(2).GetHash(), 0), CScript()
                                                                     << std::vector<unsigned char>(72, 1));
        for (const COutPoint& prevout : c.vSecond)
            tx.vin.emplace_back(prevout, CScript() << std::vector<unsigned char>(72, 2));
        tx.vout.emplace_back(c.nValueOut, DevnetChain::PayTo(keyOther));
        const Outcome out = Offer(tx);
        EXPECT_FALSE(out.fAccepted);
        EXPECT_EQ(out.fMissingInputs, c.fMissingInputs);
        EXPECT_NE(out.strLog.find("ERROR: ConnectInputs() : "), std::string::npos) << out.strLog;
        EXPECT_NE(out.strLog.find(c.pszLine), std::string::npos) << out.strLog;
        if (std::string(c.pszLine) != "VerifySignature failed") {
            EXPECT_EQ(out.strLog.find("VerifySignature failed"), std::string::npos) << out.strLog;
        }
    }
}

TEST_F(DevnetChainTest, RepeatedAdmissionFailuresAreLoggedOncePerWindowWithTheirCount) {
    CTransaction txCoinbase;
    txCoinbase.vin.emplace_back(COutPoint(), CScript() << int64_t{7} << int64_t{7});
    txCoinbase.vout.emplace_back(UNITS_PER_COIN, CScript());
    const int64_t nStart = NowSeconds() + 100;
    SetMockTime(nStart);
    std::string strLog;
    {
        orvtest::LogCapture log;
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(Offer(txCoinbase).fAccepted);
        strLog = log.Text();
    }
    const std::string strLine = "ERROR: AcceptTransaction() : coinbase as individual tx\n";
    EXPECT_EQ(strLog, strLine);

    // The next window opens with the count of the lines it swallowed, then the line itself.
    SetMockTime(nStart + 3);
    EXPECT_EQ(Offer(txCoinbase).strLog,
              "ERROR: (4 similar in 3s, last: AcceptTransaction() : coinbase as individual tx)\n" + strLine);
    SetMockTime(0);
}

}  // namespace
