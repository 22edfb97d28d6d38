// The key export and import over the in-memory key maps, with a recording "key" record writer
// standing in for wallet.dat: the export file's form and mode, the refusal to overwrite, and how the
// import counts present, added and unreadable lines and stops when a key cannot be stored.
#include "wallet/walletcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "consensus/address.h"
#include "consensus/key.h"
#include "runtime/options.h"
#include "support/test_support.h"
#include "support/wallet_fixture.h"
#include "consensus/address.h"
#include "wallet/keystore.h"

namespace {

class WalletCmdTest : public orvtest::WalletStateTest {
protected:
    void SetUp() override {
        WalletStateTest::SetUp();
        AcceptWrites(true);
    }

    void AcceptWrites(bool fAccept) {
        wallethooks::WriteKeyRecord.Install(
            [this, fAccept](const std::vector<unsigned char>&, const CPrivKey&) {
                ++nWrites;
                return fAccept ? KeyRecordWrite::Written : KeyRecordWrite::Failed;
            });
    }

    static std::vector<unsigned char> AddNewKey() {
        CKey key;
        key.MakeNewKey();
        EXPECT_TRUE(AddKey(key));
        return key.GetPubKey();
    }

    orvtest::TempDir dir;
    int nWrites = 0;
};

TEST_F(WalletCmdTest, ExportListsEveryKeyOwnerOnlyAndImportsBack) {
    const std::vector<std::vector<unsigned char>> vPubKeys = {AddNewKey(), AddNewKey(), AddNewKey()};
    const std::string strFile = dir.file("keys.txt");
    ASSERT_TRUE(DumpWallet(strFile));

    struct stat st;
    ASSERT_EQ(::stat(strFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string strText = orvtest::ReadFile(strFile);
    EXPECT_EQ(strText.rfind("# Orvalith wallet key dump\n", 0), 0u);
    for (const auto& vchPubKey : vPubKeys) {
        // Unlabelled keys end in the separating space.
        EXPECT_NE(strText.find(" " + AddressFromPubKey(vchPubKey) + " \n"), std::string::npos);
    }

    // Never overwritten, whatever the wallet holds now.
    AddNewKey();
    EXPECT_FALSE(DumpWallet(strFile));
    EXPECT_EQ(orvtest::ReadFile(strFile), strText);
    EXPECT_FALSE(DumpWallet(""));

    int nAdded = -1, nPresent = -1;
    ASSERT_TRUE(ImportWallet(strFile, nAdded, nPresent));
    EXPECT_EQ(nAdded, 0);
    EXPECT_EQ(nPresent, 3);

    ResetWalletState();  // a wallet that has none of the keys
    AcceptWrites(true);
    nWrites = 0;
    ASSERT_TRUE(ImportWallet(strFile, nAdded, nPresent));
    EXPECT_EQ(nAdded, 3);
    EXPECT_EQ(nPresent, 0);
    EXPECT_EQ(nWrites, 3);
    LOCK(keyMapsLock);
    for (const auto& vchPubKey : vPubKeys) EXPECT_EQ(mapWalletKeys.count(vchPubKey), 1u);
}

TEST_F(WalletCmdTest, ImportSkipsUnreadableLinesAndStopsWhenAKeyCannotBeStored) {
    AddNewKey();
    const std::string strKeys = dir.file("keys.txt");
    ASSERT_TRUE(DumpWallet(strKeys));
    const std::string strText = orvtest::ReadFile(strKeys);
    const std::string strKeyLine = strText.substr(strText.rfind("\n30") + 1);
    ResetWalletState();
    AcceptWrites(true);

    const std::string strFile = dir.file("mixed.txt");
    ASSERT_TRUE(orvtest::WriteFile(strFile, "zz\nabc\n\n# note\n00ff00\nGG11 x\r\n" + strKeyLine));
    int nAdded = -1, nPresent = -1;
    ASSERT_TRUE(ImportWallet(strFile, nAdded, nPresent));
    EXPECT_EQ(nAdded, 1);
    EXPECT_EQ(nPresent, 0);

    ResetWalletState();
    AcceptWrites(false);
    EXPECT_FALSE(ImportWallet(strFile, nAdded, nPresent));
    EXPECT_FALSE(ImportWallet(dir.file("missing.txt"), nAdded, nPresent));
}

}  // namespace
