// wallet.dat: record layouts byte for byte, LoadWallet's read-back and mining-setting rules, the
// first-run default key, backups, unreadable files, and durability of key writes across a kill.
#include "wallet/walletdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "consensus/address.h"
#include "runtime/hash.h"
#include "runtime/hex.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/db_records.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/wallet_fixture.h"
#include "wallet/keystore.h"

namespace {

using orvtest::CaptureLog;
using orvtest::DumpRecords;
using orvtest::TempDir;
using orvtest::ToHex;

// With a two-digit string, n counts bytes: Repeat("11", 32) gives 64 hex digits, the 32 bytes of a
// hash.
std::string Repeat(const std::string& str, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += str;
    return out;
}

// Hex of the length-prefixed ASCII text.
std::string HexString(const std::string& str) {
    // Serializing through the stream puts the length in front of the text, so "key" comes out as
    // 036b6579: 03 for three characters, then their codes.
    CDataStream ss(DB_STREAM_TYPE);
    ss << str;
    return ToHex(ss);
}

// All 32 bytes are equal, so the hash looks the same in either byte order and the expected hex
// does not depend on how uint256 stores or prints itself.
uint256 Uint256Of(unsigned char c) {
    std::vector<unsigned char> v(32, c);
    return uint256(v);
}

// Maps the hex of each record's key to the hex of its value. The handle is opened for reading and
// closed on return, so tests can compare two dumps to show that a step in between changed nothing
// on disk.
std::map<std::string, std::string> DumpWallet() {
    CWalletDB walletdb("r");
    return DumpRecords(walletdb);
}

CKey NewKey() {
    CKey key;
    key.MakeNewKey();
    return key;
}

// A transaction with one input and one output, and the hex of its serialization.
CTransaction SampleTx(std::string& strHex) {
    CTransaction tx;
    tx.vin.emplace_back(COutPoint(Uint256Of(0x11), 2));
    tx.vin[0].scriptSig.push_back(0x51);
    CScript script;
    script.push_back(0x76);
    tx.vout.emplace_back(5000000000LL, script);
    // Nothing above sets the version, the input's sequence or the lock time, so 01000000, ffffffff
    // and 00000000 pin the constructors' defaults. Integers are little-endian: the output index 2
    // is 02000000, and 5000000000, which is 0x12a05f200, fills eight bytes as 00f2052a01000000.
    // Each script has a length byte in front, hence 0151 and 0176.
    strHex =
        "01000000"
        "01" +
        Repeat("11", 32) +
        "02000000"
        "0151"
        "ffffffff"
        "01"
        "00f2052a01000000"
        "0176"
        "00000000";
    return tx;
}

// Runs each test against a real wallet.dat in its own temporary directory. The database
// environment, the settings and the wallet tables are process-wide, so they are reset both when a
// directory is chosen and when the test ends; otherwise keys from one test would show up in the
// next.
class WalletDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseDataDir(dir.path());
        // An empty hook replaces any recording writer left installed, so that AddKey writes to the
        // wallet database, which these tests read back.
        wallethooks::WriteKeyRecord.Install({});
    }
    void TearDown() override {
        // The environment has files in the test's directory, so it is shut down here, while the
        // dir member still exists; gtest destroys the fixture only after TearDown.
        DBFlush(true);
        ResetWalletState();
    }

    // The order matters. The environment is shut down while strDataDir still names the old
    // directory, and the settings are reset before the new directory is assigned, so the reset
    // cannot undo it. A test that needs its own settings must set them after this call.
    static void UseDataDir(const std::string& strDir) {
        DBFlush(true);
        ResetSettings();
        ResetWalletState();
        strDataDir = strDir;
    }

    // The handle is a local that closes at once. What remains is a wallet.dat whose only record is
    // the version, which the "r" and "r+" opens in these tests can then find.
    static void CreateWallet() { CWalletDB walletdb("cr"); }

    // Stands in for the start-up code around LoadWallet, which fills the tables itself but hands
    // the default key back through its argument. The helper therefore copies that key into
    // vchDefaultPubKey under keyPoolLock, and does so whatever LoadWallet returned. The log is
    // captured for callers that check messages.
    static bool Load(std::string* pstrLog = nullptr) {
        bool fLoaded = false;
        const std::string strLog = CaptureLog([&] {
            std::vector<unsigned char> vchDefault;
            CWalletDB walletdb("cr");
            fLoaded = walletdb.LoadWallet(vchDefault);
            LOCK(keyPoolLock);
            vchDefaultPubKey = vchDefault;
        });
        if (pstrLog) *pstrLog = strLog;
        return fLoaded;
    }

    TempDir dir;
};

using WalletStateResetTest = orvtest::WalletStateTest;

TEST_F(WalletStateResetTest, ResetWalletStateEmptiesEveryTableAndSetting) {
    // Every table and setting gets a value that differs from its empty state, so a reset that
    // forgets one is noticed. Each lock is held only in its own block and is released before
    // ResetWalletState is called. A new wallet global should be added both here and to the checks
    // below.
    const CKey key = NewKey();
    {
        LOCK(walletTxLock);
        mapWalletTx.emplace(Uint256Of(1), CWalletTransaction());
    }
    {
        LOCK(keyPoolLock);
        mapPoolKeys.emplace(1, key.GetPubKey());
        vchHdMasterKey.assign(32, 1);
        vchHdChainCode.assign(32, 2);
        nHdNextIndex = 7;
        vchDefaultPubKey = key.GetPubKey();
        keyDefault = key;
    }
    {
        LOCK(keyMapsLock);
        mapWalletKeys.emplace(key.GetPubKey(), key.GetPrivKey());
        mapKeyHashes.emplace(Hash160(key.GetPubKey()), key.GetPubKey());
    }
    {
        LOCK(addressLabelsLock);
        mapAddressLabels.emplace("address", "label");
    }
    nTransactionFee = 250000;
    addrIncoming = CPeerAddress::FromBytes(192, 0, 2, 1, 8433, NODE_NETWORK);

    ResetWalletState();
    {
        LOCK(walletTxLock);
        EXPECT_TRUE(mapWalletTx.empty());
    }
    {
        LOCK(keyPoolLock);
        EXPECT_TRUE(mapPoolKeys.empty());
        EXPECT_TRUE(vchHdMasterKey.empty());
        EXPECT_TRUE(vchHdChainCode.empty());
        EXPECT_EQ(nHdNextIndex, 0u);
        EXPECT_TRUE(vchDefaultPubKey.empty());
        EXPECT_FALSE(keyDefault.HasPrivKey());
    }
    {
        LOCK(keyMapsLock);
        EXPECT_TRUE(mapWalletKeys.empty());
        EXPECT_TRUE(mapKeyHashes.empty());
    }
    {
        LOCK(addressLabelsLock);
        EXPECT_TRUE(mapAddressLabels.empty());
    }
    EXPECT_EQ(nTransactionFee, 0);
    EXPECT_EQ(addrIncoming.ToString(), CPeerAddress().ToString());
}

// Writes records of each kind through the CWalletDB methods and compares the entire dump with
// literal hex. Comparing the whole map also catches a record that is missing or was not expected.
// A change that breaks this test changes the file format, and existing wallets would no longer
// read back.
TEST_F(WalletDbTest, RecordLayouts) {
    CreateWallet();
    const CKey key = NewKey();
    const std::vector<unsigned char> vchPub = key.GetPubKey();
    const CPrivKey vchPriv = key.GetPrivKey();
    const std::string strPub = ToHex(vchPub);
    const std::string strPriv = ToHex(vchPriv);
    ASSERT_EQ(vchPub.size(), 65u);
    // A length below 253 serializes as a single byte, which is what the two hex digits in
    // szPrivLen stand for. A longer private key would need a three-byte prefix and the expected
    // record would be wrong. The third char holds the terminating null.
    ASSERT_LT(vchPriv.size(), 253u);
    char szPrivLen[3];
    std::snprintf(szPrivLen, sizeof(szPrivLen), "%02x", static_cast<unsigned>(vchPriv.size()));

    std::string strTxHex;
    CWalletTransaction wtx(SampleTx(strTxHex));
    wtx.hashContainingBlock = Uint256Of(0x22);
    wtx.vMerklePath = {Uint256Of(0x33)};
    wtx.nTxIndexInBlock = 3;
    CMerkleTransaction supporting;
    supporting.hashContainingBlock = Uint256Of(0x44);
    wtx.vSupportingTx = {supporting};
    // The notes are given with "c" first, yet std::map keeps them sorted, so "a" is expected first
    // in the bytes.
    wtx.mapNotes = {{"c", "d"}, {"a", "b"}};
    wtx.vOrderLines = {{"x", "y"}};
    wtx.fReceivedAtTxTime = 1;
    // Four different bytes make the byte order visible: the record must hold 04030201.
    wtx.nReceivedTime = 0x01020304;
    wtx.fSentByMe = true;
    wtx.fSpentFlag = false;
    const uint256 hashTx = wtx.GetHash();

    const CPeerAddress addr = [] {
        CPeerAddress a = CPeerAddress::FromBytes(10, 3, 250, 7, 2571, NODE_NETWORK);
        a.nTime = 0x11223344;
        return a;
    }();

    {
        CWalletDB walletdb("r+");
        ASSERT_TRUE(walletdb.WriteKey(vchPub, vchPriv));
        EXPECT_FALSE(walletdb.WriteKey(vchPub, vchPriv));  // never overwritten
        ASSERT_TRUE(walletdb.WriteName("BAddr", "Label"));
        ASSERT_TRUE(walletdb.WriteDefaultKey(vchPub));
        // 258 is 0x0102, so the eight-byte index in the record key must read 0201000000000000.
        ASSERT_TRUE(walletdb.WritePool(258, vchPub));
        ASSERT_TRUE(walletdb.WriteHdNext(0x01020304));
        ASSERT_TRUE(walletdb.WriteHdMaster(SecureBytes(32, 0xAA)));
        ASSERT_TRUE(walletdb.WriteHdChainCode(SecureBytes(32, 0xBB)));
        ASSERT_TRUE(walletdb.WriteTx(hashTx, wtx));
        ASSERT_TRUE(walletdb.WriteSetting("addrIncoming", addr));
        // The explicit type fixes the width of the stored value. 1000000 is 0xf4240 and takes
        // eight bytes, 40420f0000000000; a plain int would be a different record.
        ASSERT_TRUE(walletdb.WriteSetting("nTransactionFee", int64_t{1000000}));
    }

    // After the transaction come the block hash, the path as a count of 01 and one hash, and the
    // index 3 as 03000000. At the end, fReceivedAtTxTime takes four bytes although it holds 1,
    // nReceivedTime follows as 04030201, and fSentByMe and fSpentFlag take one byte each, 01 and
    // 00.
    const std::string strWtx = strTxHex + Repeat("22", 32) + "01" + Repeat("33", 32) + "03000000" +
                               // one supporting transaction: empty CTransaction, block hash, no path, -1
                               "01" +
                               "01000000"
                               "00"
                               "00"
                               "00000000" +
                               Repeat("44", 32) + "00" + "ffffffff" +
                               // notes in key order, order lines, then the times and flags
                               "02"
                               "0161"
                               "0162"
                               "0163"
                               "0164" +
                               "01"
                               "0178"
                               "0179" +
                               "01000000" + "04030201" + "01" + "00";
    // A record key starts with its length-prefixed kind, followed by whatever tells records of
    // that kind apart. 036b6579 is "key", and 41 is the length 65 of the public key behind it; a
    // setting has 07 and "setting", then its own name with a length. Kinds that exist once, such
    // as "hdnext", have nothing after the name. The version value 65000000 is 101 in
    // little-endian.
    const std::map<std::string, std::string> expected = {
        {"0776657273696f6e", "65000000"},
        {"036b6579"
         "41" +
             strPub,
         szPrivLen + strPriv},
        {"046e616d65"
         "054241646472",
         "054c6162656c"},
        {"0a64656661756c746b6579", "41" + strPub},
        {"04706f6f6c"
         "0201000000000000",
         "41" + strPub},
        {"0668646e657874", "04030201"},
        {"0868646d6173746572", "20" + Repeat("aa", 32)},
        {"0b6864636861696e636f6465", "20" + Repeat("bb", 32)},
        {"027478" + ToHex(std::span<const unsigned char>(hashTx.begin(), 32)), strWtx},
        // disk form of the address: stream version 101, time, services, prefix, address, port
        {"0773657474696e67"
         "0c61646472496e636f6d696e67",
         "65000000"
         "44332211"
         "0100000000000000"
         "00000000000000000000ffff"
         "0a03fa07"
         "0a0b"},
        {"0773657474696e67"
         "0f6e5472616e73616374696f6e466565",
         "40420f0000000000"},
    };
    EXPECT_EQ(DumpWallet(), expected);
}

// The tables are empty when Load runs, because the records below are written through CWalletDB and
// not through AddKey. Whatever the tables hold afterwards was read from the file.
TEST_F(WalletDbTest, LoadWalletReadsEveryRecordKind) {
    CreateWallet();
    const CKey key = NewKey(), poolKey = NewKey();
    std::string strTxHex;
    CWalletTransaction wtx(SampleTx(strTxHex));
    wtx.nReceivedTime = 77;
    wtx.mapNotes["to"] = "someone";
    const uint256 hashTx = wtx.GetHash();
    const CPeerAddress addr = CPeerAddress::FromBytes(192, 0, 2, 1, 8433, NODE_NETWORK);
    {
        CWalletDB walletdb("r+");
        ASSERT_TRUE(walletdb.WriteKey(key.GetPubKey(), key.GetPrivKey()));
        ASSERT_TRUE(walletdb.WriteDefaultKey(key.GetPubKey()));
        ASSERT_TRUE(walletdb.WriteName("BSomeAddress", "friend"));
        ASSERT_TRUE(walletdb.WriteTx(hashTx, wtx));
        ASSERT_TRUE(walletdb.WritePool(7, poolKey.GetPubKey()));
        ASSERT_TRUE(walletdb.WriteHdMaster(SecureBytes(32, 1)));
        ASSERT_TRUE(walletdb.WriteHdChainCode(SecureBytes(32, 2)));
        ASSERT_TRUE(walletdb.WriteHdNext(12));
        ASSERT_TRUE(walletdb.WriteSetting("nTransactionFee", int64_t{250000}));
        ASSERT_TRUE(walletdb.WriteSetting("addrIncoming", addr));
        ASSERT_TRUE(walletdb.WriteSetting("nLastWalletBackup", int64_t{5}));  // stored, not read
        ASSERT_TRUE(walletdb.Write(std::string("unknownkind"), 1));           // ignored
    }

    std::string strLog;
    ASSERT_TRUE(Load(&strLog));
    {
        LOCK(keyMapsLock);
        // One key and not two: poolKey was written only as a pool record, which carries a public
        // key and no private key.
        ASSERT_EQ(mapWalletKeys.size(), 1u);
        EXPECT_EQ(mapWalletKeys.at(key.GetPubKey()), key.GetPrivKey());
        // No record stores this hash index. LoadWallet has to rebuild it from each key record, or
        // lookups by hash would miss keys that the wallet holds.
        EXPECT_EQ(mapKeyHashes.at(Hash160(key.GetPubKey())), key.GetPubKey());
    }
    {
        LOCK(keyPoolLock);
        EXPECT_EQ(vchDefaultPubKey, key.GetPubKey());
        EXPECT_EQ(mapPoolKeys, (std::map<int64_t, std::vector<unsigned char>>{{7, poolKey.GetPubKey()}}));
        EXPECT_EQ(vchHdMasterKey, SecureBytes(32, 1));
        EXPECT_EQ(vchHdChainCode, SecureBytes(32, 2));
        EXPECT_EQ(nHdNextIndex, 12u);
    }
    {
        LOCK(walletTxLock);
        ASSERT_EQ(mapWalletTx.count(hashTx), 1u);
        const CWalletTransaction& loaded = mapWalletTx.at(hashTx);
        // The casts compare only the transaction part; the wallet's own fields are checked
        // separately below.
        EXPECT_EQ(static_cast<const CTransaction&>(loaded), static_cast<const CTransaction&>(wtx));
        EXPECT_EQ(loaded.nReceivedTime, 77u);
        EXPECT_EQ(loaded.mapNotes, wtx.mapNotes);
        // The index was never set on wtx, so its default of -1 has to survive the round trip.
        EXPECT_EQ(loaded.nTxIndexInBlock, -1);
    }
    {
        LOCK(addressLabelsLock);
        EXPECT_EQ(mapAddressLabels, (std::map<std::string, std::string>{{"BSomeAddress", "friend"}}));
    }
    EXPECT_EQ(nTransactionFee, 250000);
    EXPECT_EQ(addrIncoming, addr);
    EXPECT_EQ(addrIncoming.nServiceBits, NODE_NETWORK);
    EXPECT_EQ(addrIncoming.nTime, addr.nTime);

    EXPECT_NE(strLog.find("nTransactionFee = 250000\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("addrIncoming = 192.0.2.1:8433\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("strPoolName = Orvalith Pool, dPoolFeePercent = 0.00, strPoolDashboardUrl =  "
                          "(from CLI/default, not wallet.dat)\n"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(strLog.find("hash mismatch"), std::string::npos);
}

// A mismatch between a record's key and the transaction's own hash is reported but does not fail
// the load, so one odd record does not make the whole wallet unusable.
TEST_F(WalletDbTest, TxRecordUnderTheWrongHashIsKeptAndLogged) {
    CreateWallet();
    std::string strTxHex;
    const CWalletTransaction wtx(SampleTx(strTxHex));
    const uint256 hashWrong = Uint256Of(0x5a);
    {
        CWalletDB walletdb("r+");
        ASSERT_TRUE(walletdb.WriteTx(hashWrong, wtx));
    }
    std::string strLog;
    ASSERT_TRUE(Load(&strLog));
    EXPECT_NE(strLog.find("Error in wallet.dat, hash mismatch\n"), std::string::npos) << strLog;
    LOCK(walletTxLock);
    ASSERT_EQ(mapWalletTx.size(), 1u);
    // The map key is taken from the record key and is not recomputed. After such a load, a
    // mapWalletTx key can differ from GetHash() of its value.
    EXPECT_EQ(mapWalletTx.begin()->first, hashWrong);
    EXPECT_EQ(mapWalletTx.begin()->second.GetHash(), wtx.GetHash());
}

// A stored nMineMode decides, and fGenerateQuorins follows from it: stored values of mode 2 and
// flag 0 load as 2 and 1, and mode 0 with flag 1 loads as 0 and 0. A flag stored without a mode is
// ignored with a log line. When the command line set the mining options, the stored values count
// for nothing and that log line is absent too.
TEST_F(WalletDbTest, MiningSettingsOnLoad) {
    struct Case {
        const char* name;
        bool fCommandLine;  // as if /gen or /operator or /participant had been given
        // The values in memory before the load. They must come through unchanged when fCommandLine
        // is set, even mode 2 with flag 0, a pair that a stored mode would not produce.
        int32_t nCliMode, nCliGenerate;
        // The values are written as int32_t. A case can leave out either name, which differs from
        // storing a zero: a stored mode 0 is a decision, an absent mode is none.
        std::vector<std::pair<std::string, int32_t>> vStored;  // nMineMode, fGenerateQuorins
        const char* pszStoredPool;                             // strParticipantPool, or null
        // What the globals must hold after the load.
        int32_t nMode, nGenerate;
        std::string strPool;
        bool fIgnoringLine;
        // The text in brackets at the end of the settings log line, which tells the user where the
        // values came from.
        const char* pszSource;
    };
    const char* remembered = "remembered from wallet.dat, or the default";
    const char* cli = "from the command line, wallet.dat ignored";
    const std::vector<Case> cases = {
        {"nothing stored", false, 0, 0, {}, nullptr, 0, 0, "", false, remembered},
        {"only fGenerateQuorins=1",
         false,
         0,
         0,
         {{"fGenerateQuorins", 1}},
         nullptr,
         0,
         0,
         "",
         true,
         remembered},
        {"mode 2 with fGenerateQuorins=0",
         false,
         0,
         0,
         {{"nMineMode", 2}, {"fGenerateQuorins", 0}},
         nullptr,
         2,
         1,
         "",
         false,
         remembered},
        {"mode 0 beats fGenerateQuorins=1",
         false,
         0,
         0,
         {{"nMineMode", 0}, {"fGenerateQuorins", 1}},
         nullptr,
         0,
         0,
         "",
         false,
         remembered},
        {"participant remembered",
         false,
         0,
         0,
         {{"nMineMode", 3}},
         "pool.orv",
         3,
         1,
         "pool.orv",
         false,
         remembered},
        {"command line wins",
         true,
         1,
         1,
         {{"nMineMode", 3}, {"fGenerateQuorins", 0}},
         "pool.orv",
         1,
         1,
         "",
         false,
         cli},
        {"command line, only a stored flag",
         true,
         2,
         0,
         {{"fGenerateQuorins", 1}},
         nullptr,
         2,
         0,
         "",
         false,
         cli},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        UseDataDir(caseDir.path());
        // Set only now because UseDataDir resets the settings; done earlier, these values would be
        // lost before Load sees them.
        fMiningSetOnCommandLine = c.fCommandLine;
        nMineMode = c.nCliMode;
        fGenerateQuorins = c.nCliGenerate;
        {
            CWalletDB walletdb("cr");
            for (const auto& [strName, nValue] : c.vStored)
                ASSERT_TRUE(walletdb.WriteSetting(strName, nValue));
            if (c.pszStoredPool) {
                ASSERT_TRUE(walletdb.WriteSetting("strParticipantPool", std::string(c.pszStoredPool)));
            }
        }
        std::string strLog;
        ASSERT_TRUE(Load(&strLog));
        EXPECT_EQ(nMineMode, c.nMode);
        EXPECT_EQ(fGenerateQuorins, c.nGenerate);
        EXPECT_EQ(strParticipantPool, c.strPool);
        // Compares presence with the expected flag, so the cases that expect no such line fail if
        // it is logged.
        EXPECT_EQ(
            strLog.find("LoadWallet: ignoring a stored fGenerateQuorins with no mining mode beside it -- it "
                        "predates this setting and cannot be read on its own\n") != std::string::npos,
            c.fIgnoringLine)
            << strLog;
        const std::string strLine =
            "nMineMode = " + std::to_string(c.nMode) + ", strParticipantPool = " + c.strPool +
            ", fGenerateQuorins = " + std::to_string(c.nGenerate) + " (" + c.pszSource + ")\n";
        EXPECT_NE(strLog.find(strLine), std::string::npos) << strLog;
        // caseDir is destroyed at the end of this pass, before TearDown, so the environment inside
        // it has to be shut down here.
        DBFlush(true);
    }
}

TEST_F(WalletDbTest, RecordThatDoesNotParseFailsTheLoadAndWritesNothing) {
    CreateWallet();
    const CKey key = NewKey();
    {
        CWalletDB walletdb("r+");
        // A private key whose length prefix announces more bytes than follow.
        ASSERT_TRUE(walletdb.Write(std::make_pair(std::string("key"), key.GetPubKey()), uint8_t{0xfd}));
    }
    // The dump holds the version record and the damaged key record. Comparing it again after each
    // attempt shows that neither a failed load nor a failed start-up repairs, drops or adds
    // anything.
    const auto before = DumpWallet();
    std::string strLog;
    // A parse error does not escape as an exception. LoadWallet returns false and logs the kind of
    // record it was handling together with the stream's message.
    EXPECT_FALSE(Load(&strLog));
    EXPECT_NE(strLog.find("LoadWallet: wallet.dat could not be read. Failed while handling a 'key' record: "
                          "CDataStream::read() : end of data\n"
                          "LoadWallet: the file was left untouched. A wallet.dat written by a different "
                          "platform's Berkeley DB is the usual cause.\n"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(DumpWallet(), before);
    EXPECT_FALSE(OpenWallet());  // the start-up path stops there too, without creating a key
    EXPECT_EQ(DumpWallet(), before);
}

// There is no CreateWallet here: OpenWallet has to create the file, make a key, label its address
// and record it as the default. Four records are expected from that and no others.
TEST_F(WalletDbTest, FirstRunCreatesTheDefaultKeyAndLaterRunsKeepIt) {
    std::string strLog = CaptureLog([] { ASSERT_TRUE(OpenWallet()); });
    std::vector<unsigned char> vchDefault;
    {
        LOCK(keyPoolLock);
        // Copied under the lock so that the later checks can use the key after the lock has been
        // released.
        vchDefault = vchDefaultPubKey;
        ASSERT_EQ(vchDefault.size(), 65u);
        EXPECT_EQ(keyDefault.GetPubKey(), vchDefault);
    }
    const std::string strAddress = AddressFromPubKey(vchDefault);
    {
        const auto records = DumpWallet();
        EXPECT_EQ(records.size(), 4u);  // version, key, name, defaultkey
        EXPECT_EQ(records.at("0776657273696f6e"), "65000000");
        EXPECT_EQ(records.count("036b657941" + ToHex(vchDefault)), 1u);
        // The name record is keyed by the address text, and both the address and the label carry
        // their length in front.
        EXPECT_EQ(records.at("046e616d65" + HexString(strAddress)), HexString("Your Address"));
        EXPECT_EQ(records.at("0a64656661756c746b6579"), "41" + ToHex(vchDefault));
        LOCK(addressLabelsLock);
        EXPECT_EQ(mapAddressLabels.at(strAddress), "Your Address");
    }

    // Restart: same key, nothing new written.
    DBFlush(true);
    // With memory cleared, the second OpenWallet can learn the key only from the file. The
    // unchanged dump afterwards shows that it did not make another one.
    ResetWalletState();
    const auto before = DumpWallet();
    ASSERT_TRUE(OpenWallet());
    {
        LOCK(keyPoolLock);
        EXPECT_EQ(vchDefaultPubKey, vchDefault);
        EXPECT_EQ(keyDefault.GetPubKey(), vchDefault);
        EXPECT_TRUE(keyDefault.HasPrivKey());
    }
    EXPECT_EQ(DumpWallet(), before);
}

// The wallet holds a default public key but no key record for it. Coins sent to that address could
// not be spent from this wallet, so OpenWallet makes a new default key instead of keeping the
// recorded one.
TEST_F(WalletDbTest, DefaultKeyWithoutItsPrivateKeyIsReplaced) {
    const CKey orphan = NewKey();
    {
        CWalletDB walletdb("cr");
        ASSERT_TRUE(walletdb.WriteDefaultKey(orphan.GetPubKey()));
    }
    ASSERT_TRUE(OpenWallet());
    LOCK(keyPoolLock);
    EXPECT_NE(vchDefaultPubKey, orphan.GetPubKey());
    CWalletDB walletdb("r");
    std::vector<unsigned char> vchStored;
    ASSERT_TRUE(walletdb.ReadDefaultKey(vchStored));
    // The stored record must change along with the global. Unlike a key record, which is never
    // overwritten, the default key record can be replaced.
    EXPECT_EQ(vchStored, vchDefaultPubKey);
}

TEST_F(WalletDbTest, AddKeyWritesThroughTheWalletDatabase) {
    CreateWallet();
    const CKey key = NewKey();
    EXPECT_TRUE(AddKey(key));
    EXPECT_FALSE(AddKey(key));  // the record exists: refused, maps still hold it
    // EnsureKey accepts a key that is already held, where AddKey reports failure. Callers that may
    // meet the same key twice need this one.
    EXPECT_TRUE(EnsureKey(key));
    // Dropping the tables forces the key to come back from wallet.dat, so the last check proves
    // the write and not just the map insert.
    ResetWalletState();
    ASSERT_TRUE(Load());
    LOCK(keyMapsLock);
    EXPECT_EQ(mapWalletKeys.at(key.GetPubKey()), key.GetPrivKey());
}

TEST_F(WalletDbTest, AddKeyWithoutAWalletFileFailsAndSaysWhy) {
    const std::string strLog = CaptureLog([] { EXPECT_FALSE(AddKey(NewKey())); });
    // Error 2 is ENOENT. AddKey does not create a wallet file: the exception from opening the
    // database is caught and logged, and the caller sees only false.
    EXPECT_NE(strLog.find("AddKey() : CDB() : can't open database file wallet.dat, error 2\n"),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("ERROR: AddKey() : wallet database not available\n"), std::string::npos) << strLog;
    EXPECT_FALSE(std::filesystem::exists(dir.file("wallet.dat")));
}

TEST_F(WalletDbTest, UnreadableWalletFilesStopTheLoadAndStayUntouched) {
    std::string strRandom(20000, '\0');
    for (char& c : strRandom) c = static_cast<char>(RandomBelow(256));
    // The last entry passes its length explicitly because its content includes null bytes; a
    // string built from the bare literal would stop at the first one and be empty.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"random bytes", strRandom},
        {"text file", "This is not a wallet.\nIt is a note about one.\n"},
        {"truncated header", std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8)},
    };
    for (const auto& [name, strContent] : cases) {
        SCOPED_TRACE(name);
        TempDir caseDir;
        UseDataDir(caseDir.path());
        ASSERT_TRUE(orvtest::WriteFile(caseDir.file("wallet.dat"), strContent));
        // Twice: as a first start (database/ created now) and as a later one.
        for (int nRun = 0; nRun < 2; ++nRun) {
            // A file that is no database makes OpenWallet throw, whereas a readable database with
            // a bad record makes it return false. Callers have to handle both. Error 22 is EINVAL.
            try {
                OpenWallet();
                ADD_FAILURE() << "opened a wallet.dat that is not a database";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "CDB() : can't open database file wallet.dat, error 22\n");
            }
            // Shutting the environment down makes the second pass a separate start, now with the
            // files the first one left beside wallet.dat, and lets the file be compared after
            // everything is closed.
            DBFlush(true);
            EXPECT_EQ(orvtest::ReadFile(caseDir.file("wallet.dat")), strContent);
        }
        LOCK(keyMapsLock);
        EXPECT_TRUE(mapWalletKeys.empty());
    }
}

TEST_F(WalletDbTest, BackupToAnUnwritablePathFailsAndLeavesNothing) {
    ASSERT_TRUE(OpenWallet());
    ASSERT_TRUE(orvtest::WriteFile(dir.file("plainfile"), "x"));
    // Two ways for the destination to be unwritable: parent directories that do not exist, and a
    // parent that is a regular file.
    const std::vector<std::string> vDest = {dir.file("no/such/dir/backup.dat"),
                                            dir.file("plainfile/backup.dat")};
    for (const std::string& strDest : vDest) {
        SCOPED_TRACE(strDest);
        // Lists every path under the data directory before the attempt. The same list is expected
        // afterwards, so neither a partial backup nor a temporary file nor a newly made directory
        // may remain.
        const auto vBefore = [&] {
            std::vector<std::string> v;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
                v.push_back(entry.path().string());
            return v;
        }();
        // Starts as true so that the check below passes only if BackupWallet really returned
        // false.
        bool fResult = true;
        const std::string strLog = CaptureLog([&] { fResult = BackupWallet(strDest); });
        EXPECT_FALSE(fResult);
        EXPECT_NE(strLog.find("ERROR: BackupWallet() : cannot write " + strDest + "\n"), std::string::npos)
            << strLog;
        std::vector<std::string> vAfter;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            vAfter.push_back(entry.path().string());
        EXPECT_EQ(vAfter, vBefore);
    }
    std::string strLog = CaptureLog([] { EXPECT_FALSE(BackupWallet("")); });
    EXPECT_NE(strLog.find("ERROR: BackupWallet() : no destination given\n"), std::string::npos);
}

TEST_F(WalletDbTest, BackupOfAMissingWalletFails) {
    TempDir out;
    const std::string strLog = CaptureLog([&] { EXPECT_FALSE(BackupWallet(out.file("b.dat"))); });
    EXPECT_NE(strLog.find("ERROR: BackupWallet() : " + dir.file("wallet.dat") + " does not exist\n"),
              std::string::npos)
        << strLog;
    // Neither a backup nor a temporary file may appear when there is nothing to copy.
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST_F(WalletDbTest, GoodBackupOpensOnItsOwnInAFreshDirectory) {
    ASSERT_TRUE(OpenWallet());
    const CKey extra = NewKey();
    ASSERT_TRUE(AddKey(extra));
    std::vector<unsigned char> vchDefault;
    {
        LOCK(keyPoolLock);
        vchDefault = vchDefaultPubKey;
    }

    TempDir out;
    const std::string strDest = out.file("backup.dat");
    ASSERT_TRUE(orvtest::WriteFile(strDest, "an older backup"));  // replaced, not appended to
    std::string strLog = CaptureLog([&] { EXPECT_TRUE(BackupWallet(strDest)); });
    EXPECT_NE(strLog.find("BackupWallet() : wrote " + strDest + "\n"), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("warning"), std::string::npos) << strLog;
    struct stat st;
    ASSERT_EQ(stat(strDest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);                                               // private keys inside
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);  // no temporary left
    {
        // A successful backup records its time in the live wallet, so BackupWallet also writes to
        // the source and not only to the destination.
        CWalletDB walletdb("r");
        int64_t nWhen = 0;
        ASSERT_TRUE(walletdb.ReadSetting("nLastWalletBackup", nWhen));
        EXPECT_GT(nWhen, 0);
    }

    // The backup alone, in a directory without this node's database/.
    DBFlush(true);
    // Berkeley DB pages carry log positions from the environment that wrote them, and a file moved
    // to another environment can be refused because of them. Opening the copy in an empty
    // directory is what shows that the backup can stand alone.
    TempDir fresh;
    std::filesystem::copy_file(strDest, fresh.file("wallet.dat"));
    UseDataDir(fresh.path());
    ASSERT_TRUE(OpenWallet());
    {
        LOCK(keyPoolLock);
        EXPECT_EQ(vchDefaultPubKey, vchDefault);
    }
    LOCK(keyMapsLock);
    // The default key made by the first OpenWallet and the extra one.
    EXPECT_EQ(mapWalletKeys.size(), 2u);
    EXPECT_EQ(mapWalletKeys.at(extra.GetPubKey()), extra.GetPrivKey());
}

TEST_F(WalletDbTest, BackupToARelativePathLandsInTheWorkingDirectory) {
    ASSERT_TRUE(OpenWallet());
    TempDir work;
    std::vector<char> cwd(4096);
    ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    const bool fResult = BackupWallet("relative.dat");
    // The working directory belongs to the whole process, so it is restored before any result is
    // checked. A failed check then cannot leave later tests running in the wrong place.
    ASSERT_EQ(chdir(cwd.data()), 0);
    EXPECT_TRUE(fResult);
    EXPECT_TRUE(std::filesystem::exists(work.file("relative.dat")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("relative.dat")));

    DBFlush(true);
    TempDir fresh;
    std::filesystem::copy_file(work.file("relative.dat"), fresh.file("wallet.dat"));
    UseDataDir(fresh.path());
    EXPECT_TRUE(OpenWallet());
}

TEST_F(WalletDbTest, ThreadsAddKeysWhileTheEnvironmentIsFlushed) {
    CreateWallet();
    constexpr int nThreads = 3, nKeys = 15;
    // Sized in advance, and each thread appends only to its own inner vector, so the vectors need
    // no lock. The failure count is shared and is therefore atomic.
    std::vector<std::vector<CKey>> vKeys(nThreads);
    std::atomic<int> nFailures{0};
    std::vector<std::thread> vThreads;
    for (int t = 0; t < nThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        vThreads.emplace_back([&, t] {
            for (int i = 0; i < nKeys; ++i) {
                vKeys[t].push_back(NewKey());
                if (!AddKey(vKeys[t].back())) ++nFailures;
                // One thread flushes after each of its keys while the others may be in the middle
                // of a write, so flushing and open handles overlap many times during the run.
                if (t == 0) DBFlush(false);
            }
        });
    }
    for (auto& thread : vThreads) thread.join();
    EXPECT_EQ(nFailures.load(), 0);
    DBFlush(true);
    ResetWalletState();
    ASSERT_TRUE(Load());
    LOCK(keyMapsLock);
    // 3 threads with 15 keys each make 45, read back from the file after a full shutdown.
    EXPECT_EQ(mapWalletKeys.size(), static_cast<size_t>(nThreads * nKeys));
    for (const auto& v : vKeys)
        for (const CKey& key : v) EXPECT_EQ(mapWalletKeys.count(key.GetPubKey()), 1u);
}

// A child process adds keys until it is killed; every key whose write it reported must survive.
// Once through AddKey (a handle per key) and once through one handle that stays open, so that
// durability at commit is tested on its own, not only through the checkpoint at close.
TEST_F(WalletDbTest, CommittedKeysSurviveAKill) {
    for (const bool fOneHandle : {false, true}) {
        SCOPED_TRACE(fOneHandle ? "one open handle" : "AddKey");
        TempDir caseDir;
        UseDataDir(caseDir.path());
        CreateWallet();
        DBFlush(true);  // the child opens the environment itself; two private environments never share files

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each process closes the pipe end it does not use.
            close(fds[0]);
            std::unique_ptr<CWalletDB> pwalletdb;
            if (fOneHandle) pwalletdb = std::make_unique<CWalletDB>("r+");
            // The bound is far beyond what the parent waits for. A child that still reaches the
            // end exits with 0, and the parent's check for SIGKILL then fails the test.
            for (int i = 0; i < 100000; ++i) {
                CKey key;
                key.MakeNewKey();
                const std::vector<unsigned char> vchPub = key.GetPubKey();
                const bool fWritten =
                    fOneHandle ? pwalletdb->WriteKey(vchPub, key.GetPrivKey()) : AddKey(key);
                if (!fWritten) continue;
                // The public key is sent only after the write has returned success, so whatever
                // arrives on the pipe is a key the wallet claimed to have stored. _exit skips the
                // exit handlers and destructors copied from the test process.
                if (write(fds[1], vchPub.data(), vchPub.size()) != static_cast<ssize_t>(vchPub.size()))
                    _exit(3);
            }
            _exit(0);
        }
        // While the parent held a write end, read would never report end of file, and draining the
        // pipe after the kill would have to wait for the timeout.
        close(fds[1]);

        std::vector<std::vector<unsigned char>> vConfirmed;
        // Collects one 65-byte public key, looping because read may return fewer bytes than asked
        // for. It returns false on a timeout, end of file or error and drops an incomplete key.
        // The timeout applies to each wait and not to the whole key.
        auto readOne = [&](int nTimeoutMs) {
            std::vector<unsigned char> vch(65);
            size_t nGot = 0;
            while (nGot < vch.size()) {
                pollfd pfd = {fds[0], POLLIN, 0};
                if (poll(&pfd, 1, nTimeoutMs) <= 0) return false;
                const ssize_t n = read(fds[0], vch.data() + nGot, vch.size() - nGot);
                if (n <= 0) return false;
                nGot += static_cast<size_t>(n);
            }
            vConfirmed.push_back(vch);
            return true;
        };
        // Wait for a good number of confirmed writes, then kill the child in the middle of its loop.
        while (vConfirmed.size() < 40 && readOne(120000)) {
        }
        // SIGKILL cannot be caught, so the child gets no chance to close its handle or flush the
        // environment. Only what was already durable at commit can be found later.
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting here ensures the child is gone before this process opens the same environment.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "child ended on its own: " << status;
        ASSERT_GE(vConfirmed.size(), 40u);
        while (readOne(1000)) {  // writes confirmed just before the kill
        }
        close(fds[0]);

        // Reopening runs recovery over the child's log.
        ResetWalletState();
        ASSERT_TRUE(Load());
        LOCK(keyMapsLock);
        // At least, not exactly: the kill can land after a key was committed and before it was
        // reported, which leaves a key in the wallet that the parent never heard of.
        EXPECT_GE(mapWalletKeys.size(), vConfirmed.size());
        for (const auto& vchPub : vConfirmed) {
            const auto it = mapWalletKeys.find(vchPub);
            ASSERT_NE(it, mapWalletKeys.end()) << "a key reported written is missing";
            CKey key;
            // Deriving the public key again from the stored private key shows that the record's
            // value is intact and not just its key.
            ASSERT_TRUE(key.SetPrivKey(it->second));
            EXPECT_EQ(key.GetPubKey(), vchPub);
        }
    }
}

// The node itself: start-up step 5 stops on a wallet.dat that is no database, with its two lines on
// standard error, and leaves the file as it found it; a first run makes the default key and a later
// run keeps it. Runs on the development chain, whose files live in the
// data directory's devnet/.
class WalletStartUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(ORV_NODE_BINARY)) GTEST_SKIP() << "node binary not built";
        // Made in advance because a test places wallet.dat there before the node has ever run.
        std::filesystem::create_directory(data.file("devnet"));
    }
    // The test process itself opens the node's wallet in one of these tests, so its own
    // environment needs closing as well.
    void TearDown() override {
        DBFlush(true);
        ResetWalletState();
    }
    // Runs the node as a separate process on this fixture's directory. The tests pass
    // /backupwallet, which takes the node through opening the wallet and then lets it exit, so its
    // exit code and output can be checked.
    orvtest::ProcessResult Run(const std::string& strCommand) {
        return orvtest::RunNode({"/datadir=" + data.path(), "/devnet", strCommand}, 300);
    }
    TempDir data;
};

TEST_F(WalletStartUpTest, UnreadableWalletStopsTheNodeAndIsLeftAsItWas) {
    const std::string strContent = "This is not a wallet.\n";
    ASSERT_TRUE(orvtest::WriteFile(data.file("devnet/wallet.dat"), strContent));
    const auto result = Run("/backupwallet=" + data.file("b.dat"));
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    // Compares all of standard error, so an additional message fails too. The blank line arises
    // because the exception's text already ends in a newline.
    EXPECT_EQ(
        result.err,
        "Cannot read wallet.dat: CDB() : can't open database file wallet.dat, error 22\n\n"
        "The file was left untouched. A wallet.dat written by a different platform's Berkeley DB is the "
        "usual cause; back it up before trying anything else.\n");
    EXPECT_EQ(orvtest::ReadFile(data.file("devnet/wallet.dat")), strContent);
    // The backup was requested but never started, since start-up stops at the unreadable wallet.
    EXPECT_FALSE(std::filesystem::exists(data.file("b.dat")));
}

TEST_F(WalletStartUpTest, FirstRunMakesTheDefaultKeyAndTheNextKeepsIt) {
    // Opens the node's wallet from the test process, which is possible only between runs. The
    // closing DBFlush(true) gives the files up again before the next node starts, so that two
    // environments never use them at once.
    auto readDefaultKey = [&] {
        ResetSettings();
        strDataDir = data.file("devnet");
        std::vector<unsigned char> vchDefault;
        {
            CWalletDB walletdb("r");
            EXPECT_TRUE(walletdb.ReadDefaultKey(vchDefault));
        }
        DBFlush(true);
        return vchDefault;
    };
    auto result = Run("/backupwallet=" + data.file("b1.dat"));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("DBFlush(true)\n"), std::string::npos);
    const std::vector<unsigned char> vchFirst = readDefaultKey();
    EXPECT_EQ(vchFirst.size(), 65u);

    result = Run("/backupwallet=" + data.file("b2.dat"));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("adopted"), std::string::npos);
    // The same key after a second run shows that the node found the stored default and did not
    // replace it.
    EXPECT_EQ(readDefaultKey(), vchFirst);
}

}  // namespace
