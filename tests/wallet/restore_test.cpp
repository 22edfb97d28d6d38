// The restore from a recovery phrase on a development chain: coins on derived keys found in batches
// until three batches in a row find nothing, the key pool continued after the walked indices, a second
// restore of the same phrase, a restore that can store no key ending instead of looping, and the report
// of a failure that came after the seed was already written, and a second run finishing it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console_capture.h"
#include "support/wallet_fixture.h"
#include "wallet/walletcmd.h"

namespace {

const char* const PHRASE = "legal winner thank year wave sausage worth useful legal winner thank yellow";

CKey PhraseKey(uint32_t nIndex) {
    return orvtest::PhraseKey(PHRASE, nIndex);
}

class RestoreTest : public orvtest::WalletChainTest {
protected:
    static uint32_t NextIndex() {
        LOCK(keyPoolLock);
        return nHdNextIndex;
    }
    static std::vector<unsigned char> FirstPoolKey() {
        LOCK(keyPoolLock);
        return mapPoolKeys.empty() ? std::vector<unsigned char>() : mapPoolKeys.begin()->second;
    }
    static size_t PoolSize() {
        LOCK(keyPoolLock);
        return mapPoolKeys.size();
    }
    static bool HoldsKey(const CKey& key) {
        LOCK(keyMapsLock);
        return mapWalletKeys.count(key.GetPubKey()) > 0;
    }
    // Accepts the first nAccepted key records, then refuses every other one.
    void AcceptKeyWrites(int nAccepted) {
        wallethooks::WriteKeyRecord.Install(
            [this, nAccepted](const std::vector<unsigned char>& vchPubKey, const CPrivKey& vchPrivKey) {
                return nKeyWrites++ < nAccepted ? WriteKeyRecordToWalletDb(vchPubKey, vchPrivKey)
                                                : KeyRecordWrite::Failed;
            });
    }

    int nKeyWrites = 0;
};

TEST_F(RestoreTest, FindsCoinsInLaterBatchesAndContinuesThePoolAfterThem) {
    // Index 3 lies in the first batch (1-100), index 250 in the third; the second finds nothing.
    chain->Extend(PhraseKey(3));
    chain->Extend(PhraseKey(250));
    chain->Extend(keyOther);

    RestoreResult result;
    std::string strError;
    ASSERT_TRUE(RestoreFromPhrase(PHRASE, 0, result, strError)) << strError;
    EXPECT_EQ(result.nTxFound, 2);
    // Batches end at 101, 201, 301 (found), then three empty ones: 401, 501, 601.
    EXPECT_EQ(result.nAddresses, 601);
    EXPECT_EQ(WalletTxCount(), 2u);
    EXPECT_TRUE(HoldsKey(PhraseKey(0)));
    EXPECT_TRUE(HoldsKey(PhraseKey(600)));
    EXPECT_EQ(vchDefaultPubKey, PhraseKey(0).GetPubKey());
    // The pool starts over after the walked indices, so no restored key is handed out again.
    EXPECT_EQ(PoolSize(), KEY_POOL_SIZE);
    EXPECT_EQ(FirstPoolKey(), PhraseKey(601).GetPubKey());
    EXPECT_EQ(NextIndex(), 601u + KEY_POOL_SIZE);

    // The same phrase again: accepted, walks on from the counter and gains nothing.
    ASSERT_TRUE(RestoreFromPhrase(PHRASE, 0, result, strError)) << strError;
    EXPECT_EQ(result.nTxFound, 0);
    EXPECT_EQ(result.nAddresses, 701 + 300);
    EXPECT_EQ(WalletTxCount(), 2u);
}

TEST_F(RestoreTest, DepthRaisesTheNumberOfAddressesWalked) {
    chain->Extend(keyOther);
    RestoreResult result;
    std::string strError;
    ASSERT_TRUE(RestoreFromPhrase(PHRASE, 450, result, strError)) << strError;
    EXPECT_EQ(result.nTxFound, 0);
    EXPECT_EQ(result.nAddresses, 501);  // empty batches go on until 450 is passed
}

TEST_F(RestoreTest, ARestoreThatCanStoreNoKeyEnds) {
    chain->Extend(keyOther);
    AcceptKeyWrites(1);  // the default key at index 0, then nothing
    RestoreResult result;
    std::string strError;
    ASSERT_TRUE(RestoreFromPhrase(PHRASE, 0, result, strError)) << strError;
    EXPECT_EQ(result.nAddresses, 1);
    EXPECT_EQ(result.nTxFound, 0);
    EXPECT_EQ(PoolSize(), 0u);
}

TEST_F(RestoreTest, RefusalsBeforeTheSeedIsWrittenChangeNothing) {
    RestoreResult result;
    std::string strError;
    // Only the genesis block: the scan could not prove anything.
    EXPECT_FALSE(RestoreFromPhrase(PHRASE, 0, result, strError));
    EXPECT_NE(strError.find("only at height 0"), std::string::npos) << strError;
    EXPECT_FALSE(result.fWalletChanged);

    chain->Extend(keyOther);
    std::string strBad = PHRASE;
    strBad.replace(strBad.rfind(' ') + 1, std::string::npos, "winner");
    EXPECT_FALSE(RestoreFromPhrase(strBad, 0, result, strError));
    EXPECT_EQ(strError, "mnemonic checksum failed");
    EXPECT_FALSE(result.fWalletChanged);
    EXPECT_FALSE(IsSeedInstalled());
}

TEST_F(RestoreTest, AFailureAfterTheSeedWasWrittenIsNotReportedAsNothingChanged) {
    chain->Extend(keyOther);
    AcceptKeyWrites(0);  // the seed records are written, the default derived key is refused
    orvtest::ConsoleCapture out(STDOUT_FILENO), err(STDERR_FILENO);
    const int nCode = RestoreWalletFromPhrase(PHRASE, 0);
    out.Text();
    const std::string strErr = err.Text();
    EXPECT_EQ(nCode, 1);
    EXPECT_TRUE(IsSeedInstalled());
    EXPECT_NE(strErr.find("Cannot restore: could not write the default derived key to wallet.dat\n"),
              std::string::npos)
        << strErr;
    EXPECT_EQ(strErr.find("Nothing was changed."), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("run the same -restorephrase again to finish it.\n"), std::string::npos) << strErr;

    // The refused key was not left in memory as if stored: running the restore again with working
    // storage writes it.
    wallethooks::WriteKeyRecord.Install(WriteKeyRecordToWalletDb);
    RestoreResult result;
    std::string strError;
    ASSERT_TRUE(RestoreFromPhrase(PHRASE, 0, result, strError)) << strError;
    EXPECT_EQ(vchDefaultPubKey, PhraseKey(0).GetPubKey());
    CWalletDB walletdb("r");
    CPrivKey vchStored;
    EXPECT_TRUE(walletdb.Read(std::make_pair(std::string("key"), PhraseKey(0).GetPubKey()), vchStored));
}

}  // namespace
