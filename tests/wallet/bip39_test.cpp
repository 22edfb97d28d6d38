// Recovery phrases: the compiled word list against the published file, the published English
// vectors (entropy -> words, words -> seed), the empty-passphrase seeds the wallet really uses,
// normalisation, and every way a phrase is refused.
#include "wallet/bip39.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "support/hex.h"
#include "support/json_vectors.h"
#include "support/test_support.h"

namespace {

using orvtest::FromHex;
using orvtest::ToHex;

// Splits on any white space, so a run of blanks counts as one separator and an empty text gives 0.
// The view is copied because the stream needs a string of its own.
size_t WordCount(std::string_view str) {
    std::istringstream in{std::string(str)};
    size_t n = 0;
    for (std::string w; in >> w;) ++n;
    return n;
}

// The phrase of 16 zero bytes. "abandon" is word 0 of the list; the last word holds 7 zero entropy
// bits and the 4 checksum bits 0011, which make index 3, "about".
const char* const ZERO_PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Secrets never leave these functions in a type that would be freed without wiping.
static_assert(std::is_same_v<SecureBytes::allocator_type, CWipingAllocator<unsigned char>>);

}  // namespace

TEST(Bip39Test, CompiledWordListIsThePublishedList) {
    std::ifstream file(orvtest::SharedDataPath("bip39-english.txt"));
    ASSERT_TRUE(file.good());
    int nIndex = 0;
    for (std::string strLine; std::getline(file, strLine); ++nIndex) {
        // Checked before the lookups, so a file with too many lines stops here instead of asking
        // for a word past the end of the list.
        ASSERT_LT(nIndex, BIP39_WORD_COUNT);
        ASSERT_STREQ(Bip39Word(nIndex), strLine.c_str()) << nIndex;
        ASSERT_EQ(Bip39WordIndex(strLine), nIndex) << strLine;
    }
    // The loop alone would accept a file that ends early; the final count has to match as well.
    EXPECT_EQ(nIndex, BIP39_WORD_COUNT);
    // The indices just outside both ends give null rather than a neighbouring word.
    EXPECT_EQ(Bip39Word(-1), nullptr);
    EXPECT_EQ(Bip39Word(BIP39_WORD_COUNT), nullptr);
    // The lookup wants an exact match: a prefix, a longer word, a capital or a trailing space is
    // not found, nor are texts that sort before the first word or after the last. Folding case and
    // trimming blanks is left to CheckMnemonic.
    for (const char* psz : {"", "abando", "abandonx", "Abandon", "zoo ", "zzz", "aaa"})
        EXPECT_EQ(Bip39WordIndex(psz), -1) << psz;
}

TEST(Bip39Test, PublishedEnglishVectors) {
    const nlohmann::json vectors = orvtest::ReadJsonVectors("bip39-vectors.json")["english"];
    // Fixes the number of rows, so an empty or shortened file cannot pass by leaving the loop
    // little to do.
    ASSERT_EQ(vectors.size(), 24U);
    for (const auto& v : vectors) {
        const std::string strEntropy = v[0], strPhrase = v[1], strSeed = v[2];
        SCOPED_TRACE(strPhrase);
        std::string strError;

        SecureBytes vchPhrase;
        // The row is checked in three independent steps, each starting from the published text and
        // not from the previous result, so one wrong step does not hide or cause a failure in the
        // next.
        ASSERT_TRUE(EntropyToMnemonic(orvtest::FromHex(strEntropy), vchPhrase, strError)) << strError;
        EXPECT_EQ(PhraseText(vchPhrase), strPhrase);

        SecureBytes vchNormalised;
        // The published phrases are already in lower case with single spaces, so normalising must
        // return them unchanged.
        EXPECT_TRUE(CheckMnemonic(strPhrase, vchNormalised, strError)) << strError;
        EXPECT_EQ(PhraseText(vchNormalised), strPhrase);

        SecureBytes vchSeed;
        ASSERT_TRUE(MnemonicToSeed(strPhrase, "TREZOR", vchSeed, strError)) << strError;
        EXPECT_EQ(ToHex(vchSeed), strSeed);
    }
}

TEST(Bip39Test, EmptyPassphraseSeeds) {
    const struct {
        const char* pszPhrase;
        const char* pszSeed;
    } cases[] = {
        {ZERO_PHRASE,
         "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc19a5ac40b389cd370d086206dec8aa6c43da"
         "ea6690f20"
         "ad3d8d48b2d2ce9e38e4"},
        {"legal winner thank year wave sausage worth useful legal winner thank yellow",
         "878386efb78845b3355bd15ea4d39ef97d179cb712b77d5c12b6be415fffeffe5f377ba02bf3f8544ab800b955e51fbff09"
         "828f682052a"
         "20faa6addbbddfb096"},
    };
    // The Bip32Test cases carry the same two phrases on to their master keys. If this test passes
    // and that one fails, the fault lies after the seed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszPhrase);
        std::string strError;
        SecureBytes vchSeed;
        ASSERT_TRUE(MnemonicToSeed(c.pszPhrase, "", vchSeed, strError)) << strError;
        EXPECT_EQ(ToHex(vchSeed), c.pszSeed);
    }
}

TEST(Bip39Test, NormalisesCaseAndWhiteSpace) {
    // Twelve words with mixed case, tabs, a line break between words, runs of blanks, and white
    // space at both ends including a carriage return.
    const std::string strMessy =
        "  \tABANDON abandon  Abandon\tabandon abandon\n abandon abandon abandon abandon abandon abandon   "
        "ABOUT \r\n";
    std::string strError;
    SecureBytes vchNormalised;
    ASSERT_TRUE(CheckMnemonic(strMessy, vchNormalised, strError)) << strError;
    // The comparison is exact, so even one blank left at an end or doubled between words would
    // fail.
    EXPECT_EQ(PhraseText(vchNormalised), ZERO_PHRASE);

    // The seed is that of the normalised text, so a messy copy of the phrase rebuilds the same wallet.
    SecureBytes vchSeedMessy, vchSeedClean;
    ASSERT_TRUE(MnemonicToSeed(strMessy, "", vchSeedMessy, strError));
    ASSERT_TRUE(MnemonicToSeed(ZERO_PHRASE, "", vchSeedClean, strError));
    EXPECT_EQ(vchSeedMessy, vchSeedClean);
}

TEST(Bip39Test, RejectsBadPhrases) {
    const std::string strEleven =
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
    const std::string strValid24 =
        "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote";
    // The messages tell three refusals apart: word count, unknown word, checksum. A comma does not
    // separate words, so "abandon,abandon" is one unknown word. The last row has 24 + 3 = 27
    // words, which shows that a multiple of three is not enough when it lies above 24.
    const struct {
        std::string strPhrase;
        const char* pszError;
    } cases[] = {
        // Last word swapped for another list word: the checksum no longer matches.
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
         "mnemonic checksum failed"},
        {"legal winner thank year wave sausage worth useful legal winner thank zoo",
         "mnemonic checksum failed"},
        {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
         "mnemonic checksum failed"},
        // A middle word changed breaks the checksum too.
        {"abandon abandon abandon abandon abandon ability abandon abandon abandon abandon abandon about",
         "mnemonic checksum failed"},
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abouts",
         "mnemonic contains a word outside the BIP39 English list"},
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon ab0ut",
         "mnemonic contains a word outside the BIP39 English list"},
        {"abandon,abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "about",
         "mnemonic contains a word outside the BIP39 English list"},
        {"", "mnemonic must contain 12, 15, 18, 21, or 24 words"},
        {" \t\n", "mnemonic must contain 12, 15, 18, 21, or 24 words"},
        {strEleven, "mnemonic must contain 12, 15, 18, 21, or 24 words"},
        {std::string(ZERO_PHRASE) + " abandon", "mnemonic must contain 12, 15, 18, 21, or 24 words"},
        {strValid24 + " zoo zoo zoo", "mnemonic must contain 12, 15, 18, 21, or 24 words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strPhrase);
        std::string strError;
        SecureBytes vchNormalised;
        EXPECT_FALSE(CheckMnemonic(c.strPhrase, vchNormalised, strError));
        EXPECT_EQ(strError, c.pszError);

        // Cleared so that the next comparison sees a message set by MnemonicToSeed itself, not the
        // one left by CheckMnemonic.
        strError.clear();
        // Starts with 64 bytes in it, so an empty buffer afterwards shows that the refusal
        // discarded an earlier seed.
        SecureBytes vchSeed(64, 0xAA);
        EXPECT_FALSE(MnemonicToSeed(c.strPhrase, "", vchSeed, strError));
        EXPECT_EQ(strError, c.pszError);
        EXPECT_TRUE(vchSeed.empty());
    }
    // The sanity anchor for the table: the 24-word phrase it extends is itself valid.
    std::string strError;
    SecureBytes vchNormalised;
    EXPECT_TRUE(CheckMnemonic(strValid24, vchNormalised, strError)) << strError;
}

TEST(Bip39Test, EntropySizes) {
    for (size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        // The filler changes with the size. From n = 37 the product passes 255 and the cast keeps
        // its low byte (37 * 7 = 259 gives 3), which does no harm because those sizes are refused
        // anyway.
        const std::vector<unsigned char> vchEntropy(n, static_cast<unsigned char>(n * 7));
        std::string strError;
        SecureBytes vchPhrase;
        // True for 16, 20, 24, 28 and 32 only; the loop runs past both ends to show that nothing
        // else gets through.
        const bool fValid = n >= 16 && n <= 32 && n % 4 == 0;
        ASSERT_EQ(EntropyToMnemonic(vchEntropy, vchPhrase, strError), fValid);
        if (!fValid) {
            EXPECT_EQ(strError, "entropy must be 128, 160, 192, 224, or 256 bits");
            EXPECT_TRUE(vchPhrase.empty());
            continue;
        }
        // n bytes give 8n bits plus n/4 checksum bits, cut into words of 11 bits: for n = 16 that
        // is 128 + 4 = 132 bits, or 12 words, which equals 16 * 3 / 4.
        EXPECT_EQ(WordCount(PhraseText(vchPhrase)), n * 3 / 4);
        SecureBytes vchNormalised;
        EXPECT_TRUE(CheckMnemonic(PhraseText(vchPhrase), vchNormalised, strError)) << strError;
    }
}

TEST(Bip39Test, NewMnemonicGivesFreshValidPhrases) {
    std::string strError;
    SecureBytes vchFirst, vchSecond, vchNormalised;
    ASSERT_TRUE(NewMnemonic(16, vchFirst, strError)) << strError;
    ASSERT_TRUE(NewMnemonic(16, vchSecond, strError)) << strError;
    EXPECT_EQ(WordCount(PhraseText(vchFirst)), 12U);
    EXPECT_TRUE(CheckMnemonic(PhraseText(vchFirst), vchNormalised, strError)) << strError;
    // A new phrase is already in normalised form, so checking it returns the same bytes.
    EXPECT_EQ(vchNormalised, vchFirst);
    // Two draws of 128 random bits are equal by chance once in 2^128, so a match here would mean
    // the entropy is not fresh.
    EXPECT_NE(vchFirst, vchSecond);

    // Reuses a buffer that still holds 12 words; the count of 24 below shows that the old phrase
    // is replaced and not added to.
    ASSERT_TRUE(NewMnemonic(32, vchFirst, strError)) << strError;
    EXPECT_EQ(WordCount(PhraseText(vchFirst)), 24U);

    // 15 and 17 lie on either side of the smallest size and 33 just above the largest. The message
    // speaks of bytes where EntropyToMnemonic's speaks of bits, so the two refusals can be told
    // apart.
    for (size_t n : {0, 15, 17, 33, 64}) {
        SecureBytes vchPhrase;
        EXPECT_FALSE(NewMnemonic(n, vchPhrase, strError)) << n;
        EXPECT_EQ(strError, "entropy must be 16, 20, 24, 28, or 32 bytes");
        EXPECT_TRUE(vchPhrase.empty());
    }
}

TEST(Bip39Test, FailureLeavesNoSecretInTheOutputBuffer) {
    // A refused phrase must not leave the caller's earlier seed in the buffer's retained block.
    SecureBytes vchSeed(64, 0x5A);
    // Taken before the call, while the seed is still in the buffer, so that the same memory can be
    // looked at after the vector has been emptied.
    const unsigned char* pBlock = vchSeed.data();
    std::string strError;
    EXPECT_FALSE(MnemonicToSeed("not a phrase", "", vchSeed, strError));
    ASSERT_TRUE(vchSeed.empty());
    ASSERT_EQ(vchSeed.data(), pBlock);  // the block is still the vector's own, so reading it is safe
    // Emptying a vector only resets its size and leaves the bytes in place. The block has not been
    // freed either, so zeros here mean the function overwrote the old seed before emptying the
    // buffer.
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(pBlock[i], 0) << i;
}
