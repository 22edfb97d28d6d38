// Wallet state for tests: one reset of every wallet global (keys, pool, seed, labels, transactions,
// settings), keys derived from a phrase independently of the wallet, and a development chain with an open
// wallet.dat joined to the chain (InstallWalletSeams), for the suites that link the wallet library.
#pragma once

#include <gtest/gtest.h>

#include "chain/chainstate.h"
#include "runtime/util.h"
#include "support/chain_fixture.h"
#include "wallet/bip32.h"
#include "wallet/bip39.h"
#include "wallet/keypool.h"
#include "wallet/keystore.h"
#include "wallet/wallet.h"
#include "wallet/walletdb.h"

namespace orvtest {

// Empties every wallet table and setting, as a process that has not loaded wallet.dat has them.
inline void ClearWalletState() {
    {
        LOCK(walletTxLock);
        mapWalletTx.clear();
    }
    {
        LOCK(keyPoolLock);
        mapPoolKeys.clear();
        vchHdMasterKey.clear();
        vchHdChainCode.clear();
        nHdNextIndex = 0;
        vchDefaultPubKey.clear();
        keyDefault = CKey();
    }
    {
        LOCK(keyMapsLock);
        mapWalletKeys.clear();
        mapKeyHashes.clear();
    }
    {
        LOCK(addressLabelsLock);
        mapAddressLabels.clear();
    }
    nTransactionFee = 0;
    addrIncoming = CPeerAddress();
}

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
        ClearWalletState();
        wallethooks::WriteKeyRecord.Install(WriteKeyRecordToWalletDb);
        ASSERT_TRUE(OpenWallet());
        InstallWalletSeams();
        keyMine = DevnetChain::NewKey();
        ASSERT_TRUE(AddKey(keyMine));
        keyOther = DevnetChain::NewKey();
    }
    void TearDown() override {
        chainhooks::AddToWalletIfRelevant.Install({});
        chainhooks::RelayWalletTransactions.Install({});
        chainhooks::EraseWalletTx.Install({});
        wallethooks::RelayTransaction.Install({});
        SetMockTime(0);
        ClearWalletState();
        wallethooks::WriteKeyRecord.Install({});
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
