// Black-box runs of the one-shot wallet commands on the development chain: the key export and its
// import, unreadable import lines, derived-address listing, phrase creation, the recovery audit, the
// restore from a phrase on a copied chain and the payment argument checks. Every test gets its own data
// directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The limit applies to each single run of the node, so a test that starts it several times may
// take a multiple of this.
constexpr int kTimeoutSeconds = 120;

// Each call is a separate process, so the only state carried from one command to the next is what
// the node left in the directory. Tests build on that: the same dir continues with the same
// wallet, and a second TempDir gives an independent one. The caller's arguments come after the
// chain and directory options, and HOME points at the same directory.
orvtest::ProcessResult RunWallet(const orvtest::TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> vArgs = {"/devnet", "/datadir=" + dir.path()};
    vArgs.insert(vArgs.end(), args.begin(), args.end());
    return orvtest::RunNode(vArgs, kTimeoutSeconds, {"HOME=" + dir.path()});
}

bool Contains(const std::string& str, const std::string& strPart) {
    return str.find(strPart) != std::string::npos;
}

// Returns the first line that is nothing but an address: exactly 34 characters, starting with 'B'.
// An address inside a longer line is passed over. Output without such a line gives an empty
// string, which callers must check before using the result.
std::string FirstAddressLine(const std::string& strOut) {
    size_t nPos = 0;
    while (nPos < strOut.size()) {
        const size_t nEnd = strOut.find('\n', nPos);
        // On a last line without a newline nEnd is npos; the length is then larger than what
        // remains and substr stops at the end of the text. That line is still tested before the
        // loop breaks.
        const std::string strLine = strOut.substr(nPos, nEnd - nPos);
        if (strLine.size() == 34 && strLine[0] == 'B') return strLine;
        if (nEnd == std::string::npos) break;
        nPos = nEnd + 1;
    }
    return std::string();
}

TEST(WalletCmdCli, ExportIsOwnerOnlyNeverOverwritesAndImportsBackAsPresent) {
    orvtest::TempDir dir;
    const std::string strFile = dir.file("keys.txt");
    orvtest::ProcessResult r = RunWallet(dir, {"/dumpwallet=" + strFile});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Wrote " + strFile + "\n"));
    struct stat st;
    ASSERT_EQ(::stat(strFile.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions alone
    // to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string strText = orvtest::ReadFile(strFile);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the header.
    EXPECT_EQ(strText.rfind("# Orvalith wallet key dump\n# ", 0), 0u);
    EXPECT_TRUE(
        Contains(strText, "# The key is the DER encoding, hex; restore with -importwallet=FILE.\n#\n"));
    EXPECT_TRUE(Contains(strText, " Your Address\n"));

    // A second export onto the same path fails and leaves the file alone.
    r = RunWallet(dir, {"/dumpwallet=" + strFile});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "Export failed -- nothing was written.\n"));
    EXPECT_TRUE(Contains(r.out, "already exists -- refusing to overwrite"));
    // Comparing with the text read after the first export shows that the refused run neither
    // truncated nor rewrote the file.
    EXPECT_EQ(orvtest::ReadFile(strFile), strText);

    // Importing the wallet's own keys adds none and does not scan.
    r = RunWallet(dir, {"/importwallet=" + strFile});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "ImportWallet() : 0 added, "));
    EXPECT_TRUE(Contains(r.out, "Imported 0 key(s); "));
    EXPECT_FALSE(Contains(r.out, "Looking through the chain"));
    // The check for "Imported 0 key(s); " would also hold if the import had read no keys at all.
    // Ruling out "0 were" requires that some keys were recognised as already present.
    EXPECT_FALSE(Contains(r.out, "Imported 0 key(s); 0 were"));
}

TEST(WalletCmdCli, ExportIntoAMissingDirectoryFailsWithoutAFile) {
    orvtest::TempDir dir;
    orvtest::ProcessResult r = RunWallet(dir, {"/dumpwallet=" + dir.file("none/keys.txt")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.out, "DumpWallet() : cannot write "));
    EXPECT_TRUE(Contains(r.err, "Export failed -- nothing was written.\n"));
}

TEST(WalletCmdCli, UnreadableImportLinesAreReportedByNumber) {
    orvtest::TempDir dir;
    const std::string strFile = dir.file("bad.txt");
    // A key from another wallet makes the import add one key, which then needs a chain to scan.
    orvtest::TempDir other;
    const std::string strOther = other.file("keys.txt");
    ASSERT_EQ(RunWallet(other, {"/dumpwallet=" + strOther}).exitCode, 0);
    const std::string strOtherText = orvtest::ReadFile(strOther);
    // In a DER key the first byte is the SEQUENCE tag 0x30, so its hex starts with "30". The
    // newline in front ties the match to the start of a line, which skips the '#' header.
    const size_t nKeyLine = strOtherText.find("\n30");
    ASSERT_NE(nKeyLine, std::string::npos);
    // The copy starts after the newline that was found and takes in the one ending the key line.
    // With nKeyLine at 100 and the next newline at 400, it starts at 101 and is 300 long, so its
    // last character is at 400.
    const std::string strKeyLine =
        strOtherText.substr(nKeyLine + 1, strOtherText.find('\n', nKeyLine + 1) - nKeyLine);
    // The comment and the blank line count towards line numbers but not as unreadable, so the
    // first bad line is 3. "zz" is not hex, "abc" has an odd number of digits, and "0011" is hex
    // but no key. The good key comes last, which shows that bad lines do not end the import.
    ASSERT_TRUE(orvtest::WriteFile(strFile, "# comment\n\nzz\nabc label\n0011 not-der\r\n" + strKeyLine));

    orvtest::ProcessResult r = RunWallet(dir, {"/importwallet=" + strFile});
    EXPECT_TRUE(Contains(r.out, "ImportWallet() : line 3 is not a hex key, skipped\n"));
    EXPECT_TRUE(Contains(r.out, "ImportWallet() : line 4 is not a hex key, skipped\n"));
    EXPECT_TRUE(Contains(r.out, "ImportWallet() : line 5 is not a usable key, skipped\n"));
    EXPECT_TRUE(Contains(r.out, "ImportWallet() : 1 added, 0 already present, 3 unreadable\n"));
    EXPECT_TRUE(Contains(r.out, "Imported 1 key(s); 0 were already here.\n"));
    // Only the genesis block exists, so the scan is refused and the command fails after the import.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "Cannot scan for imported coins: "));
    EXPECT_TRUE(Contains(
        r.err, "The key import was written, but the wallet balance was not proven against the chain.\n"));

    r = RunWallet(dir, {"/importwallet=" + dir.file("missing.txt")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "Import failed.\n"));
}

TEST(WalletCmdCli, PhraseIsCreatedOnceAndDerivesTheDefaultAddress) {
    orvtest::TempDir dir;
    orvtest::ProcessResult r = RunWallet(dir, {"/showderived=5"});
    // Run before any phrase exists; a listing without one must fail rather than print an empty
    // table.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "This wallet has no recovery phrase installed.\n"));

    r = RunWallet(dir, {"/newaddress"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(FirstAddressLine(r.out).empty());
    EXPECT_TRUE(
        Contains(r.out, "(this wallet has no recovery phrase, so only a file backup covers this address)\n"));

    r = RunWallet(dir, {"/newphrase"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\nWrite these twelve words down, in order, on paper.\n"));
    EXPECT_TRUE(Contains(r.out, "before it did. Keep your file backups as well.\n"));

    r = RunWallet(dir, {"/newphrase"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.out, "This wallet already has a recovery phrase.\n"));
    EXPECT_TRUE(Contains(r.out, "Nothing was changed.\n"));
    // The refusal must not show a phrase either, since a reader could take it for the one in use.
    EXPECT_FALSE(Contains(r.out, "Write these twelve words down"));

    r = RunWallet(dir, {"/showderived=0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // An argument of 0 lists twenty addresses, indices 0 to 19; the check after the loop makes
    // sure that 20 is absent.
    for (int i = 0; i < 20; ++i) {
        char szIndex[16];
        // The index is right-aligned in six columns, followed by two spaces and the address's
        // first letter: index 7 gives five spaces, "7", two spaces and "B". The padding keeps 7
        // from matching the row for 17.
        std::snprintf(szIndex, sizeof(szIndex), "%6d  B", i);
        EXPECT_TRUE(Contains(r.out, szIndex)) << i;
    }
    EXPECT_FALSE(Contains(r.out, "    20  B"));
    const size_t nFirst = r.out.find("     0  ");
    ASSERT_NE(nFirst, std::string::npos);
    // The text searched for is 8 characters long (five spaces, "0", two spaces), so adding 8 lands
    // on the first of the address's 34 characters.
    const std::string strIndex0 = r.out.substr(nFirst + 8, 34);

    // Index 0 became the default address: its export line carries the default label.
    const std::string strFile = dir.file("keys.txt");
    ASSERT_EQ(RunWallet(dir, {"/dumpwallet=" + strFile}).exitCode, 0);
    EXPECT_TRUE(Contains(orvtest::ReadFile(strFile), " " + strIndex0 + " Your Address\n"));

    r = RunWallet(dir, {"/newaddress"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(Contains(r.out, "(this wallet has no recovery phrase"));
}

TEST(WalletCmdCli, RecoveryAuditOfAnEmptyWalletWithoutPhrasePasses) {
    orvtest::TempDir dir;
    orvtest::ProcessResult r = RunWallet(dir, {"/recoveryaudit"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out,
                         "Wallet recovery audit\n"
                         "  recovery phrase: not installed\n"
                         "  total spendable balance:      0.00 ORV\n"));
    EXPECT_TRUE(Contains(r.out, "\nThis wallet has no recovery phrase. A file backup is the only backup.\n"));
}

TEST(WalletCmdCli, RecoveryAuditNeedsTheFileForACoinOnAPrePhraseKey) {
    orvtest::TempDir dir;
    // The block has to be generated before the phrase is created. In the other order the coin
    // would be paid to a key of the phrase, as in the restore test below, and the audit would
    // pass.
    orvtest::ProcessResult r = RunWallet(dir, {"/generate=1"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(RunWallet(dir, {"/newphrase"}).exitCode, 0);
    r = RunWallet(dir, {"/recoveryaudit"});
    // Exit code 2 keeps "coins the phrase does not cover" apart from the 0 of a passing audit and
    // the 1 of a refused command.
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "  recovery phrase: present\n"));
    EXPECT_TRUE(Contains(r.out, "    wallet.dat-only immature:   "));
    EXPECT_TRUE(Contains(r.out, "Warning: some coins are on keys the phrase does not reproduce.\n"));
}

// The twelve words /newphrase shows, on their own indented line.
std::string ShownPhrase(const std::string& strOut) {
    // The marker includes the four spaces of indentation, so the text right after it is the first
    // word. If the marker is missing the result is empty, and the caller's count of spaces fails.
    const std::string strBefore = "and this is the only time they will be shown.\n\n    ";
    const size_t nAt = strOut.find(strBefore);
    if (nAt == std::string::npos) return std::string();
    const size_t nStart = nAt + strBefore.size();
    return strOut.substr(nStart, strOut.find('\n', nStart) - nStart);
}

TEST(WalletCmdCli, RestorePhraseFindsTheCoinsOfThePhraseOnACopiedChain) {
    orvtest::TempDir dirA, dirB;
    orvtest::ProcessResult r = RunWallet(dirA, {"/newphrase"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string strPhrase = ShownPhrase(r.out);
    // Eleven spaces separate twelve words.
    ASSERT_EQ(std::count(strPhrase.begin(), strPhrase.end(), ' '), 11) << r.out;

    // With only the genesis block a scan proves nothing: refused before the wallet is touched.
    r = RunWallet(dirA, {"/restorephrase=" + strPhrase});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "Cannot restore: The local chain is only at height 0."));
    EXPECT_TRUE(Contains(r.err, "\nNothing was changed.\n"));

    // Two blocks pay two keys of the phrase's pool.
    r = RunWallet(dirA, {"/generate=2"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    // B starts from A's chain with a wallet of its own that has never seen the phrase.
    orvtest::CopyChainFiles(dirA.file("devnet"), dirB.file("devnet"));
    // Only the last word is replaced; the space before it is kept. The phrase still has twelve
    // words, so the refusal comes from the word list and not from the length.
    const std::string strWrong = strPhrase.substr(0, strPhrase.rfind(' ') + 1) + "orvalith";
    r = RunWallet(dirB, {"/restorephrase=" + strWrong});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err,
                         "Cannot restore: mnemonic contains a word outside the BIP39 English list\n"
                         "Nothing was changed.\n"))
        << r.err;
    // Listing derived addresses fails without a phrase, so exit code 1 here shows that the refused
    // restore installed none.
    EXPECT_EQ(RunWallet(dirB, {"/showderived=1"}).exitCode, 1);

    r = RunWallet(dirB, {"/restorephrase=" + strPhrase, "/restoredepth=250"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Checking the phrase and the chain.\n"));
    // Indices 1-100 hold both coins; 200 more find nothing, and 100 more reach the depth of 250.
    EXPECT_TRUE(Contains(r.out, "  101 addresses checked, 2 transaction(s) recovered\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "  401 addresses checked, 2 transaction(s) recovered\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "  501 addresses checked"));
    EXPECT_TRUE(Contains(r.out,
                         "\nRestored: 2 transaction(s) across 401 derived addresses.\n"
                         "Start the node normally to see the balance.\n"));
    r = RunWallet(dirB, {"/recoveryaudit"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The two generated blocks pay 50.00 each. The same audit that returns 2 for a coin on an
    // older key returns 0 here, because both coins are on keys of the phrase.
    EXPECT_TRUE(Contains(r.out, "    phrase-backed immature:     100.00 ORV (2 transaction(s))\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "All known wallet balance is covered by the recovery phrase.\n"));

    // The same phrase again finishes; the coins are here already, so it gains none.
    r = RunWallet(dirB, {"/restorephrase=" + strPhrase});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "\nNo transactions were found for the first ")) << r.out;
}

TEST(WalletCmdCli, SendToRefusesBadArguments) {
    orvtest::TempDir dir;
    orvtest::ProcessResult r = RunWallet(dir, {"/newaddress"});
    ASSERT_EQ(r.exitCode, 0);
    // A real address from this wallet, so that the cases below fail for the part they get wrong
    // and not for the address.
    const std::string strAddress = FirstAddressLine(r.out);
    ASSERT_FALSE(strAddress.empty());

    struct Case {
        std::string strArgument;
        std::string strMessage;
    };
    // The argument is split at its last comma: with ",1,2" after the address, the amount is 2 and
    // the address part keeps ",1", which is what the message names. Spaces around both parts are
    // dropped, so ", x " is reported as "x" and the padded last case gets as far as the chain
    // check.
    const std::vector<Case> vCases = {
        {"/sendto=" + strAddress, "Usage: -sendto=ADDRESS,AMOUNT   (for example -sendto=B7kQ...,1.5)\n"},
        {"/sendto=abc,1.00", "Not a valid address: abc\n"},
        {"/sendto=" + strAddress + ",1," + "2", "Not a valid address: " + strAddress + ",1\n"},
        {"/sendto=" + strAddress + ",0", "Not a valid amount: 0\n"},
        {"/sendto=" + strAddress + ",-1.00", "Not a valid amount: -1.00\n"},
        {"/sendto=" + strAddress + ", x ", "Not a valid amount: x\n"},
        // Valid arguments, but only the genesis block exists.
        {"/sendto= " + strAddress + " , 1.5 ", "The block chain is not loaded"},
    };
    for (const Case& c : vCases) {
        SCOPED_TRACE(c.strArgument);
        r = RunWallet(dir, {c.strArgument});
        // Even the well-formed last case exits with 1, so only the message tells which check
        // stopped the command.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(Contains(r.err, c.strMessage)) << r.err;
    }
}

}  // namespace
