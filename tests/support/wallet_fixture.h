// Wallet fixtures for tests: a wallet without wallet.dat whose globals are reset around each test
// (ResetWalletState), keys derived from a phrase independently of the wallet, and a development chain
// with an open wallet.dat joined to the chain (InstallWalletSeams), for the suites that link the wallet
// library.
#pragma once

#include <gtest/gtest.h>

#include "chain/chainstate.h"
#include "runtime/util.h"
#include "support/chain_fixture.h"
#include "support/log_capture.h"
#include "wallet/bip32.h"
#include "wallet/bip39.h"
#include "wallet/keypool.h"
#include "wallet/keystore.h"
#include "wallet/wallet.h"
#include "wallet/walletdb.h"

namespace orvtest {

// The wallet as a process has it before wallet.dat is loaded, around every test; log lines go to the
// process's temporary data directory. Tests install their own key record writer after SetUp.
class WalletStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestDataDir();
        ResetWalletState();
    }
    void TearDown() override { ResetWalletState(); }
};

// m/i' of a phrase (empty passphrase), computed straight from the words without the wallet's seed.
inline CKey PhraseKey(const char* pszPhrase, uint32_t nIndex) {
    std::string strError;
    SecureBytes vchSeed, vchMaster, vchChain, vchChild, vchChildChain;
    EXPECT_TRUE(MnemonicToSeed(pszPhrase, "", vchSeed, strError)) << strError;
    EXPECT_TRUE(MasterKeyFromSeed(vchSeed, vchMaster, vchChain, strError)) << strError;
    EXPECT_TRUE(DeriveHardenedChild(vchMaster, vchChain, nIndex, vchChild, vchChildChain, strError))
        << strError;
    CKey key;
    EXPECT_TRUE(key.SetSecretScalar(vchChild.data()));
    return key;
}

// A development chain with wallet.dat open in its data directory and the wallet joined to it; afterwards
// the chain's wallet seams, the relay seam and the key-record seam are back at their defaults. keyMine
// is a wallet key; keyOther is not.
class WalletChainTest : public DevnetChainTest {
protected:
    void SetUp() override {
        DevnetChainTest::SetUp();
        ResetWalletState();
        wallethooks::WriteKeyRecord.Install(WriteKeyRecordToWalletDb);
        ASSERT_TRUE(OpenWallet());
        InstallWalletSeams();
        keyMine = DevnetChain::NewKey();
        ASSERT_TRUE(AddKey(keyMine));
        keyOther = DevnetChain::NewKey();
    }
    void TearDown() override {
        ResetWalletState();
        SetMockTime(0);
        DevnetChainTest::TearDown();
    }

    static bool InWallet(const uint256& hash) {
        LOCK(walletTxLock);
        return mapWalletTx.count(hash) != 0;
    }
    static size_t WalletTxCount() {
        LOCK(walletTxLock);
        return mapWalletTx.size();
    }

    CKey keyMine;
    CKey keyOther;
};

}  // namespace orvtest
