// BIP-340 signing and verification against the published vectors, and the key-pair rules.
#include "overlay/schnorr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/hex.h"
#include "support/hex.h"
#include "support/test_support.h"

namespace {

// The members follow the column order of the CSV file, because ReadBip340Vectors fills them by
// position.
struct Bip340Vector {
    std::string strIndex, strSecret, strPubkey, strAux, strMessage, strSig, strResult, strComment;
};

std::vector<Bip340Vector> ReadBip340Vectors() {
    std::ifstream file(orvtest::SharedDataPath("bip340-vectors.csv"));
    // EXPECT is used because ASSERT needs a function returning void. An unreadable file gives an
    // empty list, which the caller's check for 19 vectors catches.
    EXPECT_TRUE(file.is_open());
    std::vector<Bip340Vector> vectors;
    std::string strLine;
    bool fHeader = true;
    while (std::getline(file, strLine)) {
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();  // the file has CRLF line ends
        if (fHeader) {
            fHeader = false;
            continue;
        }
        // The first seven fields are split at commas and the rest of the line becomes the eighth,
        // so a comment that contains commas stays whole. A line with fewer than seven fields ends
        // up short of eight, is reported and is skipped.
        std::vector<std::string> fields;
        std::stringstream ss(strLine);
        std::string strField;
        while (fields.size() < 7 && std::getline(ss, strField, ',')) fields.push_back(strField);
        std::getline(ss, strField);  // the comment may be empty
        fields.push_back(strField);
        EXPECT_EQ(fields.size(), 8u) << strLine;
        if (fields.size() != 8) continue;
        vectors.push_back(
            {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]});
    }
    return vectors;
}

}  // namespace

TEST(OrvSchnorr, PublishedVectorsSignAndVerify) {
    const CSecpContext ctx = MakeOrvSigningContext();
    ASSERT_TRUE(ctx);
    const auto vectors = ReadBip340Vectors();
    // Without this count a file cut short would let the test pass on fewer vectors.
    ASSERT_EQ(vectors.size(), 19u);
    int nSigned = 0;
    for (const auto& v : vectors) {
        SCOPED_TRACE("vector " + v.strIndex + " " + v.strComment);
        const auto pubkey = orvtest::FromHex(v.strPubkey);
        const auto msg = orvtest::FromHex(v.strMessage);
        const auto sig = orvtest::FromHex(v.strSig);
        // A span of fixed extent built from a pointer and a count needs the count to match the
        // extent, otherwise the behaviour is undefined. The sizes are therefore asserted before
        // the spans are made. The message may have another length and is passed as it is.
        ASSERT_EQ(pubkey.size(), 32u);
        ASSERT_EQ(sig.size(), 64u);
        // The vectors include signatures that must be refused, so the verdict is compared with the
        // file's result column.
        const bool fExpected = v.strResult == "TRUE";
        EXPECT_EQ(OrvSchnorrVerify(ctx.get(), std::span<const unsigned char, 64>(sig.data(), 64), msg,
                                   std::span<const unsigned char, 32>(pubkey.data(), 32)),
                  fExpected);

        // The node signs only 32-byte digests; those vectors with a secret key must come out exactly.
        if (v.strSecret.empty() || msg.size() != 32) continue;
        OrvKey32 seckey, aux, derived;
        ASSERT_TRUE(ParseHexExact(v.strSecret, seckey));
        ASSERT_TRUE(ParseHexExact(v.strAux, aux));
        ASSERT_TRUE(OrvXOnlyFromSecret(ctx.get(), seckey, derived));
        EXPECT_EQ(HexStr(derived), HexStr(pubkey));
        COrvKeyPair keypair;
        ASSERT_TRUE(keypair.Set(ctx.get(), seckey));
        OrvSignature made;
        // With the vector's own auxiliary bytes passed in, nothing about the signature is left to
        // chance and it can be compared byte for byte.
        ASSERT_TRUE(
            keypair.Sign32(ctx.get(), std::span<const unsigned char, 32>(msg.data(), 32), aux.data(), made));
        EXPECT_EQ(HexStr(made), HexStr(sig));
        ++nSigned;
    }
    // Shows that the skip above did not drop signing cases unnoticed.
    EXPECT_EQ(nSigned, 4);
}

TEST(OrvSchnorr, TamperedSignatureOrMessageFails) {
    const CSecpContext ctx = MakeOrvSigningContext();
    ASSERT_TRUE(ctx);
    OrvKey32 seckey;
    seckey.fill(0x11);
    COrvKeyPair keypair;
    ASSERT_TRUE(keypair.Set(ctx.get(), seckey));
    OrvKey32 pubkey, msg;
    ASSERT_TRUE(keypair.XOnlyPublicKey(ctx.get(), pubkey));
    msg.fill(0x42);
    OrvSignature sig;
    ASSERT_TRUE(keypair.Sign32(ctx.get(), msg, nullptr, sig));
    ASSERT_TRUE(OrvSchnorrVerify(ctx.get(), sig, msg, pubkey));

    // Without auxiliary randomness the signature is a function of key and message.
    OrvSignature again;
    ASSERT_TRUE(keypair.Sign32(ctx.get(), msg, nullptr, again));
    EXPECT_EQ(sig, again);

    // A BIP-340 signature is 32 bytes of R's x coordinate followed by 32 bytes of s. The indices
    // are the first and last byte of each half, so a flipped bit is tried in both parts.
    for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
        OrvSignature bad = sig;
        bad[i] ^= 0x01;
        EXPECT_FALSE(OrvSchnorrVerify(ctx.get(), bad, msg, pubkey)) << "signature byte " << i;
    }
    OrvKey32 otherMsg = msg;
    otherMsg[7] ^= 0x80;
    EXPECT_FALSE(OrvSchnorrVerify(ctx.get(), sig, otherMsg, pubkey));
    // A null context must give false, even though the signature itself verifies.
    EXPECT_FALSE(OrvSchnorrVerify(nullptr, sig, msg, pubkey));
}

TEST(OrvSchnorr, SecretKeyRange) {
    const CSecpContext ctx = MakeOrvSigningContext();
    ASSERT_TRUE(ctx);
    // The order n of the secp256k1 group; valid secret keys run from 1 to n - 1. Its last hex
    // digit is 1, so replacing that digit with 0 gives n - 1 and with 2 gives n + 1, the two
    // neighbours of the upper limit.
    const std::string strOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    struct Case {
        const char* pszName;
        std::string strHex;
        bool fValid;
    };
    const Case cases[] = {
        {"zero", std::string(64, '0'), false},
        {"one", std::string(63, '0') + "1", true},
        {"order minus one", strOrder.substr(0, 63) + "0", true},
        {"order", strOrder, false},
        {"order plus one", strOrder.substr(0, 63) + "2", false},
        {"all ones", std::string(64, 'f'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        OrvKey32 seckey;
        ASSERT_TRUE(ParseHexExact(c.strHex, seckey));
        // The range check, the key pair and the public key derivation must all agree on each key.
        // If they differed, a key accepted in one place would fail in another.
        EXPECT_EQ(IsValidOrvSecretKey(seckey), c.fValid);
        COrvKeyPair keypair;
        EXPECT_EQ(keypair.Set(ctx.get(), seckey), c.fValid);
        EXPECT_EQ(keypair.IsSet(), c.fValid);
        OrvKey32 pubkey;
        EXPECT_EQ(OrvXOnlyFromSecret(ctx.get(), seckey, pubkey), c.fValid);
        OrvSignature sig;
        // The key bytes serve as the 32-byte message, since only success or failure matters here.
        // A pair whose Set failed must refuse to sign.
        EXPECT_EQ(keypair.Sign32(ctx.get(), seckey, nullptr, sig), c.fValid);
    }
}
