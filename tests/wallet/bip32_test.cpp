// Key derivation: the published BIP32 master keys and one-level hardened children (raw fields and
// their extended-key text), the master keys of the BIP39 vectors, the validity of scalars, and the
// refusals of bad seeds, parents and indices.
#include "wallet/bip32.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "consensus/address.h"
#include "consensus/key.h"
#include "runtime/hash.h"
#include "support/hex.h"
#include "support/json_vectors.h"
#include "support/test_support.h"
#include "wallet/bip39.h"

namespace {

using orvtest::FromHex;
using orvtest::ToHex;

// 33-byte compressed form of a private key's public point.
std::vector<unsigned char> CompressedPubKey(const SecureBytes& vchKey) {
    CKey key;
    // Only the pointer is passed, so vchKey must already hold a full 32-byte key. EXPECT is used
    // because GoogleTest's ASSERT macros return without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(key.SetSecretScalar(vchKey.data()));
    const std::vector<unsigned char> vchFull = key.GetPubKey();
    // The full point is 65 bytes: a prefix, X in bytes 1 to 32 and Y in bytes 33 to 64.
    // Compression keeps X and only the parity of Y: a last Y byte of 0x1B is odd and gives prefix
    // 0x03, 0x1A gives 0x02.
    std::vector<unsigned char> vch(vchFull.begin() + 1, vchFull.begin() + 33);
    vch.insert(vch.begin(), (vchFull[64] & 1) ? 0x03 : 0x02);
    return vch;
}

// Extended private key text: version 0488ADE4, depth, parent fingerprint, child number, chain
// code, 0x00 || key, all under Base58Check. The node never writes this form; the published vectors
// are given in it.
std::string ExtendedPrivateKey(int nDepth, const SecureBytes* pParentKey, uint32_t nChildNumber,
                               const SecureBytes& vchChainCode, const SecureBytes& vchKey) {
    std::vector<unsigned char> vch;
    // 4 version + 1 depth + 4 fingerprint + 4 child number + 32 chain code + 1 zero + 32 key = 78
    // bytes before the checksum.
    vch.reserve(78);
    for (unsigned char c : {0x04, 0x88, 0xAD, 0xE4}) vch.push_back(c);
    vch.push_back(static_cast<unsigned char>(nDepth));
    uint160 idParent;  // zero for a master key
    // The fingerprint is the first four bytes of this hash. It covers the parent's public key, not
    // the private one, so the point has to be computed first.
    if (pParentKey) idParent = Hash160(CompressedPubKey(*pParentKey));
    for (int i = 0; i < 4; ++i) vch.push_back(idParent.begin()[i]);
    // The most significant byte goes first, whatever the machine's byte order: child number
    // 0x80000001 is written as 80 00 00 01.
    for (int nShift = 24; nShift >= 0; nShift -= 8)
        vch.push_back(static_cast<unsigned char>(nChildNumber >> nShift));
    for (unsigned char c : vchChainCode) vch.push_back(c);
    // The zero byte widens the key to 33 bytes, the room a compressed public key takes in the
    // public form of the same layout.
    vch.push_back(0);
    for (unsigned char c : vchKey) vch.push_back(c);
    return EncodeBase58Check(vch);
}

// The order of the secp256k1 group, as 32 big-endian bytes. A private key must lie from 1 to this
// value minus one, so the order itself is the smallest number that is too large.
const std::string ORDER_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

}  // namespace

TEST(Bip32Test, PublishedMasterKeysAndHardenedChildren) {
    const nlohmann::json vectors = orvtest::ReadJsonVectors("bip32-vectors.json");
    // Counts the entries really compared. Entries without a private key are skipped, so without
    // the total at the end a file that had lost its keys would pass with nothing checked.
    int nChecked = 0;
    for (const auto& v : vectors) {
        const SecureBytes vchSeed = FromHex<SecureBytes>(v["seed"]);
        std::string strError;
        SecureBytes vchMaster, vchMasterChain;
        // Derived once per vector: the "m" entry is compared with it and the child entries start
        // from it, so nothing after a failure here would mean anything.
        ASSERT_TRUE(MasterKeyFromSeed(vchSeed, vchMaster, vchMasterChain, strError)) << strError;
        for (const auto& chain : v["chains"]) {
            const std::string strPath = chain["path"];
            if (!chain.contains("private_key")) continue;
            SCOPED_TRACE(strPath);
            if (strPath == "m") {
                EXPECT_EQ(ToHex(vchMaster), chain["private_key"]);
                EXPECT_EQ(ToHex(vchMasterChain), chain["chain_code"]);
                EXPECT_EQ(ExtendedPrivateKey(0, nullptr, 0, vchMasterChain, vchMaster), chain["xprv"]);
            } else {
                // A child is derived straight from the master with the hardened function, so the
                // path has to start with "m/" and end with the hardened mark H.
                ASSERT_EQ(strPath.substr(0, 2), "m/");
                ASSERT_EQ(strPath.back(), 'H');
                // Drops "m/" in front and "H" behind: "m/0H" has 4 characters, so one character is
                // taken from position 2 and the index is 0.
                const uint32_t nChild =
                    static_cast<uint32_t>(std::stoul(strPath.substr(2, strPath.size() - 3)));
                SecureBytes vchChild, vchChildChain;
                ASSERT_TRUE(
                    DeriveHardenedChild(vchMaster, vchMasterChain, nChild, vchChild, vchChildChain, strError))
                    << strError;
                EXPECT_EQ(ToHex(vchChild), chain["private_key"]);
                EXPECT_EQ(ToHex(vchChildChain), chain["chain_code"]);
                // The derivation takes the plain index and hardens it itself, while the
                // extended-key text carries the hardened number. Index 0 therefore appears here as
                // 0x80000000, with depth 1 and the master as the parent for the fingerprint.
                EXPECT_EQ(ExtendedPrivateKey(1, &vchMaster, nChild + BIP32_HARDENED, vchChildChain, vchChild),
                          chain["xprv"]);
            }
            ++nChecked;
        }
    }
    // Vector 1 m and m/0', vector 2 m, vector 3 m (leading zero byte) and m/0'.
    EXPECT_EQ(nChecked, 5);
}

TEST(Bip32Test, MasterKeysOfPhraseSeeds) {
    // Every BIP39 vector names the master key of its passphrase "TREZOR" seed.
    const nlohmann::json vectors = orvtest::ReadJsonVectors("bip39-vectors.json");
    // Each row is an array; this test uses the phrase at 1 for the trace, the seed in hex at 2 and
    // the master key's text at 3.
    for (const auto& v : vectors["english"]) {
        SCOPED_TRACE(v[1].get<std::string>());
        std::string strError;
        SecureBytes vchMaster, vchChain;
        // Starts from the published seed rather than the phrase, so a failure in this loop lies in
        // the master key step or its text form, not in turning words into a seed.
        ASSERT_TRUE(MasterKeyFromSeed(FromHex<SecureBytes>(v[2]), vchMaster, vchChain, strError)) << strError;
        EXPECT_EQ(ExtendedPrivateKey(0, nullptr, 0, vchChain, vchMaster), v[3]);
    }
    // And the empty passphrase the wallet uses, from the phrase itself.
    const struct {
        const char* pszPhrase;
        const char* pszXprv;
    } cases[] = {
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
         "xprv9s21ZrQH143K3GJpoapnV8SFfukcVBSfeCficPSGfubmSFDxo1kuHnLisriDvSnRRuL2Qrg5ggqHKNVpxR86QEC8w35uxmG"
         "oggxtQTPvfUu"},
        {"legal winner thank year wave sausage worth useful legal winner thank yellow",
         "xprv9s21ZrQH143K2x4gnzRB1eZDq92Uuvy9CXbvgQGdvykXZ9mkkot6LBjzDpgaAfvzkuxJe9JKJXQ38VoPutxvACA5MsyoBs5"
         "UyQ4HZKGshGs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszPhrase);
        std::string strError;
        SecureBytes vchSeed, vchMaster, vchChain;
        // Runs both steps in a row, phrase to seed and seed to master key, so the output of one is
        // shown to fit the input of the other.
        ASSERT_TRUE(MnemonicToSeed(c.pszPhrase, "", vchSeed, strError)) << strError;
        ASSERT_TRUE(MasterKeyFromSeed(vchSeed, vchMaster, vchChain, strError)) << strError;
        EXPECT_EQ(ExtendedPrivateKey(0, nullptr, 0, vchChain, vchMaster), c.pszXprv);
    }
}

TEST(Bip32Test, ValidSecretScalars) {
    const std::vector<unsigned char> vchOrder = orvtest::FromHex(ORDER_HEX);
    std::vector<unsigned char> vchOrderMinusOne = vchOrder;
    // The order ends in 0x41, so taking one from the last byte gives 0x40 with no borrow: this is
    // the largest valid scalar.
    vchOrderMinusOne[31] -= 1;
    std::vector<unsigned char> vchOne(32, 0);
    vchOne[31] = 1;
    // Covers both sides of each limit: 1 and the order minus one pass, 0 and the order fail. The
    // 31 bytes of 0x11 would be in range as a number, and so would the first 32 of the 33, so
    // those two rows show that the length must be exactly 32.
    const struct {
        std::vector<unsigned char> vch;
        bool fValid;
    } cases[] = {
        {vchOne, true},
        {vchOrderMinusOne, true},
        {orvtest::FromHex("e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35"), true},
        {std::vector<unsigned char>(32, 0), false},
        {vchOrder, false},
        {std::vector<unsigned char>(32, 0xFF), false},
        {std::vector<unsigned char>(31, 0x11), false},
        {std::vector<unsigned char>(33, 0x11), false},
        {{}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(IsValidSecretScalar(cases[i].vch), cases[i].fValid);
    }
}

TEST(Bip32Test, RejectsBadSeedsParentsAndIndices) {
    std::string strError;
    // Filled beforehand so that the emptiness check after the first refusal shows that a failed
    // call clears what the buffers held.
    SecureBytes vchKey(32, 0x77), vchChain(32, 0x77);
    // The limits in bytes are 16 and 64, so 15 and 65 each miss by one.
    for (size_t n : {0, 15, 65, 100}) {
        const SecureBytes vchSeed(n, 0x01);
        EXPECT_FALSE(MasterKeyFromSeed(vchSeed, vchKey, vchChain, strError)) << n;
        EXPECT_EQ(strError, "BIP32 seed must be between 128 and 512 bits");
        EXPECT_TRUE(vchKey.empty() && vchChain.empty());
    }
    for (size_t n : {16, 32, 64})
        EXPECT_TRUE(MasterKeyFromSeed(SecureBytes(n, 0x01), vchKey, vchChain, strError)) << n;

    const SecureBytes vchParent =
        FromHex<SecureBytes>("e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
    const SecureBytes vchParentChain =
        FromHex<SecureBytes>("873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");
    // Each row spoils one argument and leaves the others valid, so the expected message can come
    // only from that one. The first two give the lowest and highest index that already has the
    // hardened bit; the rest give a zero key, a key equal to the order, and a key or chain code of
    // the wrong length.
    const struct {
        SecureBytes vchKey, vchChain;
        uint32_t nChild;
        const char* pszError;
    } cases[] = {
        {vchParent, vchParentChain, BIP32_HARDENED,
         "child index must be non-hardened; hardening is applied here"},
        {vchParent, vchParentChain, 0xFFFFFFFFU,
         "child index must be non-hardened; hardening is applied here"},
        {SecureBytes(32, 0), vchParentChain, 0, "parent private key or chain code is invalid"},
        {FromHex<SecureBytes>(ORDER_HEX), vchParentChain, 0, "parent private key or chain code is invalid"},
        {SecureBytes(31, 1), vchParentChain, 0, "parent private key or chain code is invalid"},
        {vchParent, SecureBytes(31, 1), 0, "parent private key or chain code is invalid"},
        {vchParent, SecureBytes(), 0, "parent private key or chain code is invalid"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Made anew and filled for each row, so finding them empty afterwards proves that this
        // very call cleared them.
        SecureBytes vchChild(32, 0x55), vchChildChain(32, 0x55);
        EXPECT_FALSE(DeriveHardenedChild(cases[i].vchKey, cases[i].vchChain, cases[i].nChild, vchChild,
                                         vchChildChain, strError));
        EXPECT_EQ(strError, cases[i].pszError);
        EXPECT_TRUE(vchChild.empty() && vchChildChain.empty());
    }
    // The largest hardened child exists.
    SecureBytes vchChild, vchChildChain;
    // BIP32_HARDENED - 1 is 0x7FFFFFFF, which hardens to 0xFFFFFFFF, the last child number that
    // fits in 32 bits.
    EXPECT_TRUE(DeriveHardenedChild(vchParent, vchParentChain, BIP32_HARDENED - 1, vchChild, vchChildChain,
                                    strError));
}

TEST(Bip32Test, ChildrenDifferByIndexAndDeriveInPlace) {
    const SecureBytes vchParent =
        FromHex<SecureBytes>("e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
    const SecureBytes vchParentChain =
        FromHex<SecureBytes>("873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");
    std::string strError;
    SecureBytes vchChild0, vchChain0, vchChild1, vchChain1;
    ASSERT_TRUE(DeriveHardenedChild(vchParent, vchParentChain, 0, vchChild0, vchChain0, strError));
    ASSERT_TRUE(DeriveHardenedChild(vchParent, vchParentChain, 1, vchChild1, vchChain1, strError));
    // The index has to enter both halves of the result: the key and the chain code must each
    // change between child 0 and child 1.
    EXPECT_NE(vchChild0, vchChild1);
    EXPECT_NE(vchChain0, vchChain1);
    EXPECT_TRUE(IsValidSecretScalar(vchChild0) && IsValidSecretScalar(vchChild1));

    // Deriving a parent into its own buffers gives the same child as separate buffers.
    SecureBytes vchKey = vchParent, vchChain = vchParentChain;
    // Inputs and outputs are the same objects here, so the function must finish reading the parent
    // key and chain code before it clears or writes its outputs. Clearing the outputs on entry
    // would wipe the parent and break this call.
    ASSERT_TRUE(DeriveHardenedChild(vchKey, vchChain, 0, vchKey, vchChain, strError)) << strError;
    EXPECT_EQ(vchKey, vchChild0);
    EXPECT_EQ(vchChain, vchChain0);
}
