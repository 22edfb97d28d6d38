// The node's overlay identity and its key files: creation on a fresh data directory, the same address
// after a restart, the accepted file forms, damaged files refused and left as they are, owner-only
// modes, crash safety of creation, and the own descriptor and signatures made with the identity.
#include "overlay/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <vector>

#include "overlay/address.h"
#include "overlay/descriptor.h"
#include "runtime/hex.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// The order n of the secp256k1 group. A valid secret key lies in 1 to n-1, so this is the smallest
// value that is too large.
const std::string kOrderHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// Gives each test an empty data directory and an unloaded identity. The identity is process-wide:
// the first call that needs it loads or creates it, and later calls reuse it. A test that changes
// the key files or strDataDir after a successful load must call ResetOrvIdentity() first, or it
// sees the old identity. After a failed load no reset is needed, because the next call tries
// again.
class OrvIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // debug.log stays in the process's one test directory; the key files go to a fresh one per test.
        orvtest::UseTestDataDir();
        // Called for its side effect, so it has to run before strDataDir is pointed at the
        // per-test directory.
        LogFilePath();
        strSavedDataDir = strDataDir;
        strDataDir = dir.path();
        ResetOrvIdentity();
    }
    // Drops the identity made in this test's directory and undoes any mock time, so that neither
    // reaches the next test in the same process.
    void TearDown() override {
        ResetOrvIdentity();
        SetMockTime(0);
        strDataDir = strSavedDataDir;
    }

    std::string SigningPath() const { return dir.file(ORV_SIGNING_KEY_FILE); }
    std::string EncPath() const { return dir.file(ORV_ENCRYPTION_KEY_FILE); }

    // Permission bits only. The failure value 0xffff has bits outside the 07777 mask, so a missing
    // file can never compare equal to a real mode.
    static unsigned FileMode(const std::string& strPath) {
        struct stat st {};
        if (::stat(strPath.c_str(), &st) != 0) return 0xffff;
        return st.st_mode & 07777;
    }

    // Files a half-done creation could leave behind ("nostr.key.XXXXXX" and the like).
    std::vector<std::string> TemporaryFiles() const {
        std::vector<std::string> v;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string strName = entry.path().filename().string();
            // The added dot keeps the finished key file itself out of the list: "<name>.AbC123"
            // matches, "<name>" alone does not.
            if (strName.starts_with(std::string(ORV_SIGNING_KEY_FILE) + ".") ||
                strName.starts_with(std::string(ORV_ENCRYPTION_KEY_FILE) + "."))
                v.push_back(strName);
        }
        return v;
    }

    // Stricter than what the loader accepts: upper-case digits or a trailing line end fail here.
    // It is meant for files the node wrote itself.
    static bool IsKeyText(const std::string& str) {
        return str.size() == 64 && str.find_first_not_of("0123456789abcdef") == std::string::npos;
    }

    // googletest builds a new fixture object for each test, so this directory is new each time
    // too.
    orvtest::TempDir dir;
    std::string strSavedDataDir;
};

// Returns a copy taken under the lock, so the caller can compare it after the lock is released.
OrvKey32 IdentityPubkey() {
    LOCK(csOrvIdentity);
    return orvIdentity.pubkey;
}

OrvKey32 IdentityEncPubkey() {
    LOCK(csOrvIdentity);
    return orvIdentity.encPubkey;
}

}  // namespace

TEST_F(OrvIdentityTest, FreshDataDirectoryGetsBothKeyFiles) {
    const mode_t oldMask = ::umask(0);  // the files are owner-only whatever the umask allows
    std::string strLog;
    {
        orvtest::LogCapture log;
        ASSERT_TRUE(EnsureOrvIdentity());
        // The text is copied out while the capture is still in place, because log ends with this
        // block.
        strLog = log.Text();
    }
    ::umask(oldMask);

    const std::string strSigning = orvtest::ReadFile(SigningPath());
    const std::string strEnc = orvtest::ReadFile(EncPath());
    EXPECT_TRUE(IsKeyText(strSigning)) << "64 lowercase hex digits, no line end: '" << strSigning << "'";
    EXPECT_TRUE(IsKeyText(strEnc)) << "'" << strEnc << "'";
    // Creation ran with umask 0, which clears no bits: a file opened with 0666 would show 0666
    // here. A mode of 0600 therefore comes from the creating code and not from the environment.
    EXPECT_EQ(FileMode(SigningPath()), 0600u);
    EXPECT_EQ(FileMode(EncPath()), 0600u);
    EXPECT_TRUE(TemporaryFiles().empty());

    // The record holds what the files say.
    const CSecpContext ctx = MakeOrvSigningContext();
    // Both public keys are derived again from the file contents, without the identity code, so a
    // record that differs from what was written to disk is caught.
    OrvKey32 secret, pubkey, encSecret, encPubkey;
    ASSERT_TRUE(ParseHexExact(strSigning, secret));
    ASSERT_TRUE(OrvXOnlyFromSecret(ctx.get(), secret, pubkey));
    ASSERT_TRUE(ParseHexExact(strEnc, encSecret));
    ASSERT_EQ(crypto_scalarmult_base(encPubkey.data(), encSecret.data()), 0);
    EXPECT_EQ(IdentityPubkey(), pubkey);
    EXPECT_EQ(IdentityEncPubkey(), encPubkey);

    const std::string strAddress = OwnOrvAddress();
    EXPECT_EQ(strAddress, OrvAddressFromKey(pubkey));
    EXPECT_EQ(strAddress.size(), ORV_ADDRESS_LENGTH);

    // The creation is logged with the address, never with a secret.
    EXPECT_NE(strLog.find(strAddress), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find(strSigning), std::string::npos);
    EXPECT_EQ(strLog.find(strEnc), std::string::npos);
    EXPECT_EQ(strLog.find("ERROR"), std::string::npos);
}

TEST_F(OrvIdentityTest, RestartKeepsTheAddress) {
    // No explicit EnsureOrvIdentity() here: asking for the address is enough to create the
    // identity and both files.
    const std::string strAddress = OwnOrvAddress();
    ASSERT_FALSE(strAddress.empty());
    const OrvKey32 encPubkey = IdentityEncPubkey();
    const std::string strSigning = orvtest::ReadFile(SigningPath());
    const std::string strEnc = orvtest::ReadFile(EncPath());

    for (int i = 0; i < 2; ++i) {
        ResetOrvIdentity();  // as a new process would start
        EXPECT_EQ(OwnOrvAddress(), strAddress);
        EXPECT_EQ(IdentityEncPubkey(), encPubkey);
    }
    // The bytes are compared as well as the address, since rewriting a file with other text for
    // the same key would leave the address unchanged.
    EXPECT_EQ(orvtest::ReadFile(SigningPath()), strSigning);
    EXPECT_EQ(orvtest::ReadFile(EncPath()), strEnc);

    // Another data directory is another node.
    orvtest::TempDir other;
    // The reset must accompany the new path. Without it the identity already in memory would
    // answer and the two addresses would be equal.
    strDataDir = other.path();
    ResetOrvIdentity();
    const std::string strOther = OwnOrvAddress();
    EXPECT_FALSE(strOther.empty());
    EXPECT_NE(strOther, strAddress);
}

// Each case writes both files, loads them and compares the result with fixed or separately derived
// keys. Only the first 64 bytes count, in either letter case: the " old key" form is 72 bytes long
// and gives the same key as the bare digits.
TEST_F(OrvIdentityTest, AcceptedKeyFileForms) {
    // Secret key 3 has the x-only key f9308a01... (the first published BIP-340 vector).
    const std::string strThree = std::string(63, '0') + "3";
    const std::string strKnownAddress = "7eyiuamsldbrasjuj6c7rhksfg2tdscfqnxztmegahyrhphag345vmi.orv";
    // Mixes upper and lower case on purpose, so every case in the table also covers the letter
    // case of the encryption key.
    const std::string strEncHex = "0123456789ABCDEFfedcba98765432100123456789abcdef0011223344556677";
    struct Case {
        const char* pszName;
        std::string strSigning, strEnc;
    };
    const Case cases[] = {
        {"exact lower case", strThree, strEncHex},
        {"line ends after the digits", strThree + "\n", strEncHex + "\n"},
        {"carriage return and line end", strThree + "\r\n", strEncHex + "\r\n"},
        {"text after the first 64 bytes", strThree + " old key", strEncHex + "#"},
    };
    // Computed once for the whole table, because all the cases carry the same 64 encryption digits
    // and differ only in what follows them.
    OrvKey32 encSecret, encPubkey;
    ASSERT_TRUE(ParseHexExact(strEncHex, encSecret));
    ASSERT_EQ(crypto_scalarmult_base(encPubkey.data(), encSecret.data()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Forgets the previous case's identity. Otherwise the new files would not be read and the
        // checks would pass on old data.
        ResetOrvIdentity();
        ASSERT_TRUE(orvtest::WriteFile(SigningPath(), c.strSigning));
        ASSERT_TRUE(orvtest::WriteFile(EncPath(), c.strEnc));
        EXPECT_EQ(OwnOrvAddress(), strKnownAddress);
        EXPECT_EQ(IdentityEncPubkey(), encPubkey);
        EXPECT_EQ(orvtest::ReadFile(SigningPath()), c.strSigning) << "read, never rewritten";
        EXPECT_EQ(orvtest::ReadFile(EncPath()), c.strEnc);
    }

    // An upper-case signing key with letters in it.
    ResetOrvIdentity();
    // The encryption file from the last case is still in place, so only the signing key changes
    // here. The secret of the cases above has no letters and could not show how upper case is
    // handled.
    const std::string strLetters = "C90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B14E5C9";
    ASSERT_TRUE(orvtest::WriteFile(SigningPath(), strLetters));
    OrvKey32 expected;
    ASSERT_TRUE(ParseHexExact("dd308afec5777e13121fa72b9cc1b7cc0139715309b086c960e18fd969774eb8", expected));
    EXPECT_EQ(OwnOrvAddress(), OrvAddressFromKey(expected));
}

TEST_F(OrvIdentityTest, DamagedKeyFilesAreRefusedAndLeftAlone) {
    // A valid key by itself, so the two cases that put something in front of it fail because of
    // the prefix. The digits have to start at the first byte.
    const std::string strGood = std::string(63, '0') + "5";
    struct Case {
        const char* pszName;
        const char* pszFile;
        std::string strContent;
    };
    // Three kinds of damage. Some files are too short; some have 64 bytes that are not all hex
    // digits, such as 63 digits plus a line end; and some signing keys are well-formed hex outside
    // 1 to n-1, namely zero, n itself and all f digits. Each case damages one file and leaves the
    // other absent.
    const Case cases[] = {
        {"signing key of 63 digits", ORV_SIGNING_KEY_FILE, std::string(63, '1')},
        {"signing key of 63 digits and a line end", ORV_SIGNING_KEY_FILE, std::string(63, '1') + "\n"},
        {"empty signing key file", ORV_SIGNING_KEY_FILE, ""},
        {"signing key with a non-hex digit", ORV_SIGNING_KEY_FILE,
         std::string(40, '1') + "g" + std::string(23, '1')},
        {"signing key after a space", ORV_SIGNING_KEY_FILE, " " + strGood},
        {"signing key with 0x", ORV_SIGNING_KEY_FILE, "0x" + strGood},
        {"signing key zero", ORV_SIGNING_KEY_FILE, std::string(64, '0')},
        {"signing key equal to the group order", ORV_SIGNING_KEY_FILE, kOrderHex},
        {"signing key above the group order", ORV_SIGNING_KEY_FILE, std::string(64, 'f')},
        {"encryption key of 63 digits", ORV_ENCRYPTION_KEY_FILE, std::string(63, '2')},
        {"empty encryption key file", ORV_ENCRYPTION_KEY_FILE, ""},
        {"encryption key with a non-hex digit", ORV_ENCRYPTION_KEY_FILE, std::string(63, '2') + "x"},
        {"encryption key of binary bytes", ORV_ENCRYPTION_KEY_FILE, std::string(64, '\x01')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetOrvIdentity();
        std::filesystem::remove(SigningPath());
        std::filesystem::remove(EncPath());
        const std::string strPath = dir.file(c.pszFile);
        const std::string strOtherPath = strPath == SigningPath() ? EncPath() : SigningPath();
        ASSERT_TRUE(orvtest::WriteFile(strPath, c.strContent));
        // Differs from the 0600 given to new files, so a file that was replaced or had its mode
        // corrected would be noticed below.
        ASSERT_EQ(::chmod(strPath.c_str(), 0640), 0);

        std::string strLog;
        {
            // Four calls that need the identity run under one capture. Each must fail in its own
            // way, with false or an empty string, and together they may log only one error line.
            orvtest::LogCapture log;
            EXPECT_FALSE(EnsureOrvIdentity());
            EXPECT_EQ(OwnOrvAddress(), "");
            EXPECT_EQ(BuildOwnOrvDescriptor("127.0.0.1:8434"), "");
            OrvSignature sig;
            OrvKey32 pubkey, msg{};
            EXPECT_FALSE(OrvIdentitySign32(msg, nullptr, sig, pubkey));
            strLog = log.Text();
        }
        // One clear line naming the file, however often the identity is asked for.
        size_t nErrors = 0;
        // Counts the occurrences by searching again from one byte past the last match.
        for (size_t pos = strLog.find("ERROR: EnsureOrvIdentity()"); pos != std::string::npos;
             pos = strLog.find("ERROR: EnsureOrvIdentity()", pos + 1))
            ++nErrors;
        EXPECT_EQ(nErrors, 1u) << strLog;
        EXPECT_NE(strLog.find(c.pszFile), std::string::npos) << strLog;

        EXPECT_EQ(orvtest::ReadFile(strPath), c.strContent) << "the damaged file keeps its bytes";
        EXPECT_EQ(FileMode(strPath), 0640u) << "and its mode";
        EXPECT_FALSE(std::filesystem::exists(strOtherPath)) << "nothing is created beside a refused file";
        EXPECT_TRUE(TemporaryFiles().empty());

        // Once the operator moves the file away, the next call makes a fresh identity.
        std::filesystem::remove(strPath);
        // No reset before this call: a refusal is not remembered as final, so a running node
        // recovers once the bad file is gone.
        EXPECT_TRUE(EnsureOrvIdentity());
        EXPECT_TRUE(IsKeyText(orvtest::ReadFile(SigningPath())));
        EXPECT_TRUE(IsKeyText(orvtest::ReadFile(EncPath())));
    }
}

TEST_F(OrvIdentityTest, KeyFileThatIsNoRegularFileIsRefused) {
    // A directory in place of the signing key must stop creation altogether, so the encryption key
    // file must not appear either.
    ASSERT_TRUE(std::filesystem::create_directory(SigningPath()));
    EXPECT_FALSE(EnsureOrvIdentity());
    EXPECT_TRUE(std::filesystem::is_directory(SigningPath()));
    EXPECT_FALSE(std::filesystem::exists(EncPath()));

    // A FIFO without a writer: refused at once instead of blocking every caller of the identity.
    std::filesystem::remove(SigningPath());
    ASSERT_EQ(::mkfifo(EncPath().c_str(), 0600), 0);
    // Runs on another thread so that a blocking read shows up as a timeout and not as a hung test
    // program.
    auto result = std::async(std::launch::async, [] { return EnsureOrvIdentity(); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO key file blocks";
        // A non-blocking open for writing succeeds only while a reader has the FIFO open. Closing
        // it again gives that reader end of file, so that result.get() below can return.
        const int fd = ::open(EncPath().c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
        if (fd >= 0) ::close(fd);
    }
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(std::filesystem::is_fifo(EncPath()));
    EXPECT_FALSE(std::filesystem::exists(SigningPath()));
}

TEST_F(OrvIdentityTest, UnwritableDataDirectoryFailsAndRetries) {
    const std::string strMissing = dir.file("not-yet");
    strDataDir = strMissing;
    EXPECT_FALSE(EnsureOrvIdentity());
    EXPECT_EQ(OwnOrvAddress(), "");
    // The missing data directory is reported as a failure and not created on the way.
    EXPECT_FALSE(std::filesystem::exists(strMissing));

    ASSERT_TRUE(std::filesystem::create_directory(strMissing));
    EXPECT_TRUE(EnsureOrvIdentity())
        << "a failure leaves the identity not ready, and the next call tries again";
    EXPECT_TRUE(IsKeyText(orvtest::ReadFile(strMissing + "/" + ORV_SIGNING_KEY_FILE)));
    EXPECT_TRUE(IsKeyText(orvtest::ReadFile(strMissing + "/" + ORV_ENCRYPTION_KEY_FILE)));
}

// A node with just one key file keeps that key and gets only the other one made.
TEST_F(OrvIdentityTest, OnlyTheMissingFileIsCreated) {
    const std::string strThree = std::string(63, '0') + "3";
    ASSERT_TRUE(orvtest::WriteFile(SigningPath(), strThree));
    ASSERT_TRUE(EnsureOrvIdentity());
    EXPECT_EQ(orvtest::ReadFile(SigningPath()), strThree);
    EXPECT_TRUE(IsKeyText(orvtest::ReadFile(EncPath())));
    EXPECT_EQ(FileMode(EncPath()), 0600u);

    // A leftover temporary file, as a crash during an earlier creation would leave, is ignored.
    ResetOrvIdentity();
    // With the signing key kept and the encryption key removed, the next call has to create a file
    // while an old temporary one lies beside it.
    std::filesystem::remove(EncPath());
    const std::string strLeftover = EncPath() + ".AbC123";
    ASSERT_TRUE(orvtest::WriteFile(strLeftover, "0123"));
    ASSERT_TRUE(EnsureOrvIdentity());
    EXPECT_TRUE(IsKeyText(orvtest::ReadFile(EncPath())));
    // The leftover is neither used as a key nor cleaned up.
    EXPECT_EQ(orvtest::ReadFile(strLeftover), "0123");
}

// A child process creates the identity and is killed after a random delay of 0 to 4000
// microseconds. Whenever the kill lands, each key file must be either absent or complete with its
// final mode; a short or empty file under the final name would be refused at every later start.
TEST_F(OrvIdentityTest, KilledDuringCreationLeavesNoHalfKeyFile) {
    // The fixed seed repeats the same delays in each run, though where the kill lands still
    // depends on scheduling.
    std::mt19937 rng(12345);
    int nWhole = 0, nAbsent = 0;
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        // Every round starts from an empty directory, including temporary files that an earlier
        // killed child may have left.
        std::filesystem::remove(SigningPath());
        std::filesystem::remove(EncPath());
        for (const auto& strName : TemporaryFiles()) std::filesystem::remove(dir.file(strName));

        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child inherits the parent's memory, with the identity of the previous round, and
            // must forget it to create anything. It leaves through _exit() so that it does not run
            // the parent's cleanup, such as the removal of the shared test directory.
            ResetOrvIdentity();
            ::_exit(EnsureOrvIdentity() ? 0 : 1);
        }
        ::usleep(std::uniform_int_distribution<unsigned>(0, 4000)(rng));
        ::kill(pid, SIGKILL);
        int nStatus = 0;
        // Once the child is reaped it can no longer write, so the checks below see a settled
        // directory. The status is not examined, because both a killed child and one that finished
        // in time are valid outcomes.
        ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);

        for (const std::string& strPath : {SigningPath(), EncPath()}) {
            if (!std::filesystem::exists(strPath)) {
                ++nAbsent;
                continue;
            }
            EXPECT_TRUE(IsKeyText(orvtest::ReadFile(strPath))) << strPath;
            EXPECT_EQ(FileMode(strPath), 0600u);
            ++nWhole;
        }
        // Whatever the killed process left, the next start reads it or completes it.
        ResetOrvIdentity();
        // Read before the parent's own call, which would fill in a missing file. An empty result
        // stands for no signing key yet; otherwise the key must survive the restart unchanged.
        const std::string strSigning = orvtest::ReadFile(SigningPath());
        ASSERT_TRUE(EnsureOrvIdentity());
        if (!strSigning.empty()) {
            EXPECT_EQ(orvtest::ReadFile(SigningPath()), strSigning);
        }
    }
    // The 25 rounds look at two files each, so the two counts add up to 50 in a full run. They are
    // recorded and not checked, since the split depends on timing.
    RecordProperty("whole", nWhole);
    RecordProperty("absent", nAbsent);
}

TEST_F(OrvIdentityTest, OwnDescriptorAndSignatures) {
    // Fixes the clock so that the creation time in the descriptor can be compared exactly.
    SetMockTime(1234567890);
    EXPECT_EQ(BuildOwnOrvDescriptor(""), "") << "no meeting node, no descriptor";
    const std::string str = BuildOwnOrvDescriptor("127.0.0.1:8434");
    ASSERT_FALSE(str.empty());

    const OrvKey32 pubkey = IdentityPubkey();
    const CSecpContext ctx = MakeOrvSigningContext();
    OrvDescriptor decoded;
    // Checked against the identity's public key, which shows that the descriptor was signed with
    // the key behind the node's address.
    ASSERT_TRUE(VerifyOrvDescriptor(ctx.get(), str, pubkey, decoded));
    EXPECT_EQ(decoded.strEnc, HexStr(IdentityEncPubkey()));
    EXPECT_EQ(decoded.strMeetingNode, "127.0.0.1:8434");
    EXPECT_EQ(decoded.nCreated, 1234567890u);

    OrvKey32 msg, signer;
    msg.fill(0x5c);
    OrvSignature sig;
    // A null third argument signs without auxiliary randomness. The call also returns the signer's
    // public key, which must be the identity's.
    ASSERT_TRUE(OrvIdentitySign32(msg, nullptr, sig, signer));
    EXPECT_EQ(signer, pubkey);
    EXPECT_TRUE(OrvSchnorrVerify(ctx.get(), sig, msg, pubkey));
    OrvKey32 aux;
    aux.fill(0x01);
    OrvSignature sigAux;
    ASSERT_TRUE(OrvIdentitySign32(msg, aux.data(), sigAux, signer));
    // Key and message are the same in both calls, so only the auxiliary bytes can make the
    // signatures differ. Both must still verify.
    EXPECT_NE(sigAux, sig) << "auxiliary randomness changes the nonce";
    EXPECT_TRUE(OrvSchnorrVerify(ctx.get(), sigAux, msg, pubkey));
}

// Eight threads ask for the address while no key files exist. If two of them each made a key, the
// addresses would differ, or the address in memory would not match the file.
TEST_F(OrvIdentityTest, ConcurrentFirstUseMakesOneIdentity) {
    std::vector<std::future<std::string>> vResults;
    for (int i = 0; i < 8; ++i)
        vResults.push_back(std::async(std::launch::async, [] { return OwnOrvAddress(); }));
    std::vector<std::string> vAddresses;
    for (auto& f : vResults) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "identity creation hangs";
        vAddresses.push_back(f.get());
    }
    // Needed before the comparison, since eight failed calls would all return the same empty
    // string.
    ASSERT_FALSE(vAddresses[0].empty());
    for (const auto& str : vAddresses) EXPECT_EQ(str, vAddresses[0]);
    OrvKey32 pubkey;
    // Decodes the address back to its key, to compare it with the key derived from the signing
    // file. This shows that the identity handed to the threads is the one a restart will load.
    ASSERT_TRUE(ParseOrvAddress(vAddresses[0], pubkey));
    const CSecpContext ctx = MakeOrvSigningContext();
    OrvKey32 secret, fromFile;
    ASSERT_TRUE(ParseHexExact(orvtest::ReadFile(SigningPath()), secret));
    ASSERT_TRUE(OrvXOnlyFromSecret(ctx.get(), secret, fromFile));
    EXPECT_EQ(pubkey, fromFile);
}
