// CKey: known public keys for fixed scalars, the DER private key form, agreement with an independent
// secp256k1 implementation, sign/verify with tampering, and the failure paths of every setter.
#include "consensus/key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include <memory>
#include <string>
#include <vector>

#include "support/hex.h"

namespace {

using orvtest::FromHex;

// Byte i holds c + i modulo 256, so DigestOf(7) runs from 07 to 26 in hex. The digest depends on c
// alone, which lets a test call this twice and get the same value.
uint256 DigestOf(unsigned char c) {
    uint256 hash;
    for (unsigned char& b : hash) b = static_cast<unsigned char>(c + (&b - hash.begin()));
    return hash;
}

// These bytes come from OpenSSL's generator and differ in every run, so a test using them must
// hold for any value.
std::vector<unsigned char> RandomBytes(size_t n) {
    std::vector<unsigned char> vch(n);
    EXPECT_EQ(RAND_bytes(vch.data(), static_cast<int>(n)), 1);
    return vch;
}

// Points computed independently of OpenSSL (affine double-and-add over the curve's field).
struct ScalarCase {
    const char* pszName;
    const char* pszScalar;
    const char* pszPubKey;
};

// The last row is the negative of the first: n - 1 times the generator has the same X, and its Y
// is p minus the other Y. It is also the largest scalar allowed.
const ScalarCase scalarCases[] = {
    {"one", "0000000000000000000000000000000000000000000000000000000000000001",
     "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
     "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"},
    {"two", "0000000000000000000000000000000000000000000000000000000000000002",
     "04c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"
     "1ae168fea63dc339a3c58419466ceaeef7f632653266d0e1236431a950cfe52a"},
    {"pattern", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
     "044646ae5047316b4230d0086c8acec687f00b1cd9d1dc634f6cb358ac0a9a8fff"
     "fe77b4dd0a4bfb95851f3b7355c781dd60f8418fc8a65d14907aff47c903a559"},
    {"order minus one", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
     "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
     "b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777"},
};

// SEC 1 ECPrivateKey with the named curve and the public key, as the key library writes it.
std::string DerHex(const ScalarCase& c) {
    // The length 0x74 is 116: 3 bytes of version, 34 of scalar, 9 of curve name and 70 of public
    // key. With the two header bytes the whole form is 118 bytes long.
    return std::string("30740201010420") + c.pszScalar + "a00706052b8104000aa144034200" + c.pszPubKey;
}

struct Secp256k1ContextFree {
    void operator()(secp256k1_context* ctx) const { secp256k1_context_destroy(ctx); }
};
using Secp256k1Context = std::unique_ptr<secp256k1_context, Secp256k1ContextFree>;

// A failed ASSERT returns from the test at once, so the OpenSSL objects are held in owning
// pointers that free them on that path too.
struct EcKeyFree {
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct EcPointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A DER signature (r, s) = (x(kG), e/k) that verifies for digest e under the point at infinity,
// computable by anyone without any private key.
std::vector<unsigned char> SignatureForInfinity(const uint256& hash) {
    // Verification computes (e/s)G + (r/s)Q. With Q at infinity the second term vanishes, and s =
    // e/k turns the first into kG, whose x coordinate is r by construction. The equation therefore
    // holds for every digest that is not zero modulo n.
    std::unique_ptr<EC_KEY, EcKeyFree> key(EC_KEY_new_by_curve_name(NID_secp256k1));
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    BnPtr k(BN_new()), x(BN_new()), e(BN_bin2bn(hash.begin(), 32, nullptr));
    // A small fixed k is enough, since nothing here has to stay secret.
    BN_set_word(k.get(), 5);
    std::unique_ptr<EC_POINT, EcPointFree> point(EC_POINT_new(group));
    EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx.get());
    EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx.get());
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BnPtr r(BN_new()), s(BN_new());
    BnPtr kInv(BN_mod_inverse(nullptr, k.get(), n, ctx.get()));
    // x is a field element and can be larger than n, while r must be below it.
    BN_nnmod(r.get(), x.get(), n, ctx.get());
    BN_mod_mul(s.get(), e.get(), kInv.get(), n, ctx.get());
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of both numbers. Without release() they would be freed twice.
    ECDSA_SIG_set0(sig.get(), r.release(), s.release());
    // The first call with a null output only measures the length. The second writes through p and
    // moves it forward, so p must not be vchSig's own pointer.
    std::vector<unsigned char> vchSig(static_cast<size_t>(i2d_ECDSA_SIG(sig.get(), nullptr)));
    unsigned char* p = vchSig.data();
    i2d_ECDSA_SIG(sig.get(), &p);
    return vchSig;
}

}  // namespace

TEST(KeyTest, FixedScalarsGiveKnownPublicAndPrivateKeys) {
    for (const ScalarCase& c : scalarCases) {
        SCOPED_TRACE(c.pszName);
        const std::vector<unsigned char> vchScalar = orvtest::FromHex(c.pszScalar);
        CKey key;
        // SetSecretScalar gets a bare pointer without a length, so the caller has to supply all 32
        // bytes.
        ASSERT_TRUE(key.SetSecretScalar(vchScalar.data()));
        EXPECT_EQ(key.GetPubKey(), FromHex(c.pszPubKey));
        EXPECT_EQ(key.GetPrivKey(), FromHex<CPrivKey>(DerHex(c)));
        EXPECT_EQ(key.GetPubKey().size(), 65u);
    }
}

TEST(KeyTest, FixedDerPrivateKeysGiveKnownPublicKeys) {
    for (const ScalarCase& c : scalarCases) {
        SCOPED_TRACE(c.pszName);
        CKey key;
        ASSERT_TRUE(key.SetPrivKey(FromHex<CPrivKey>(DerHex(c))));
        EXPECT_EQ(key.GetPubKey(), FromHex(c.pszPubKey));
        EXPECT_EQ(key.GetPrivKey(), FromHex<CPrivKey>(DerHex(c)));
    }
    // Without the optional public key the point is computed from the scalar.
    CKey key;
    // This is the same structure without the last 70 bytes, so the length is 0x2e, which is 46 = 3
    // + 34 + 9.
    ASSERT_TRUE(key.SetPrivKey(
        FromHex<CPrivKey>(std::string("302e0201010420") + scalarCases[1].pszScalar + "a00706052b8104000a")));
    EXPECT_EQ(key.GetPubKey(), FromHex(scalarCases[1].pszPubKey));
}

TEST(KeyTest, AgreesWithIndependentImplementation) {
    Secp256k1Context ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
    ASSERT_TRUE(ctx);
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        std::vector<unsigned char> vchScalar = RandomBytes(32);
        // A random value can be zero or reach the group order, though the odds are about 1 in
        // 2^128. Such a round is skipped, because no key exists for it.
        if (!secp256k1_ec_seckey_verify(ctx.get(), vchScalar.data())) continue;

        secp256k1_pubkey pubkey;
        ASSERT_TRUE(secp256k1_ec_pubkey_create(ctx.get(), &pubkey, vchScalar.data()));
        std::vector<unsigned char> vchExpected(65);
        // nLen carries the buffer size in and the written length out.
        size_t nLen = vchExpected.size();
        ASSERT_TRUE(secp256k1_ec_pubkey_serialize(ctx.get(), vchExpected.data(), &nLen, &pubkey,
                                                  SECP256K1_EC_UNCOMPRESSED));

        CKey key;
        ASSERT_TRUE(key.SetSecretScalar(vchScalar.data()));
        EXPECT_EQ(key.GetPubKey(), vchExpected);

        // Our signature verifies there, and the other implementation's verifies here.
        const uint256 hash = DigestOf(static_cast<unsigned char>(i));
        std::vector<unsigned char> vchSig;
        ASSERT_TRUE(key.Sign(hash, vchSig));
        secp256k1_ecdsa_signature sig;
        ASSERT_TRUE(secp256k1_ecdsa_signature_parse_der(ctx.get(), &sig, vchSig.data(), vchSig.size()));
        // libsecp256k1 verifies only low-S signatures, while OpenSSL may return either s. Without
        // this step a correct signature could be refused here.
        secp256k1_ecdsa_signature_normalize(ctx.get(), &sig, &sig);
        EXPECT_TRUE(secp256k1_ecdsa_verify(ctx.get(), &sig, hash.begin(), &pubkey));

        secp256k1_ecdsa_signature theirs;
        ASSERT_TRUE(
            secp256k1_ecdsa_sign(ctx.get(), &theirs, hash.begin(), vchScalar.data(), nullptr, nullptr));
        // 72 bytes is the longest DER signature for this curve. The buffer is cut to the real
        // length afterwards, since Verify refuses trailing bytes.
        std::vector<unsigned char> vchTheirs(72);
        size_t nSigLen = vchTheirs.size();
        ASSERT_TRUE(secp256k1_ecdsa_signature_serialize_der(ctx.get(), vchTheirs.data(), &nSigLen, &theirs));
        vchTheirs.resize(nSigLen);
        EXPECT_TRUE(key.Verify(hash, vchTheirs));
    }
}

TEST(KeyTest, SecretScalarOutOfRangeIsRefusedAndKeepsKey) {
    const char* pszBad[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",  // the group order
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    // The key starts with a good pair, so the loop can show that a refused scalar leaves both the
    // public and the private half in place.
    CKey key;
    key.MakeNewKey();
    const std::vector<unsigned char> vchPubKey = key.GetPubKey();
    for (const char* psz : pszBad) {
        SCOPED_TRACE(psz);
        // The allowed range is 1 to n - 1. Zero and n are the nearest values outside it, and n - 1
        // is accepted in the fixed-scalar test above.
        EXPECT_FALSE(key.SetSecretScalar(orvtest::FromHex(psz).data()));
        EXPECT_EQ(key.GetPubKey(), vchPubKey);
        EXPECT_TRUE(key.HasPrivKey());
    }
    EXPECT_FALSE(key.SetSecretScalar(nullptr));
}

TEST(KeyTest, SignVerifyRoundTripAndTamper) {
    CKey key;
    key.MakeNewKey();
    const uint256 hash = DigestOf(7);
    std::vector<unsigned char> vchSig;
    ASSERT_TRUE(key.Sign(hash, vchSig));
    // The shortest possible form has 6 bytes of framing and one byte each for r and s. The
    // longest, checked below, has 6 + 33 + 33 = 72.
    ASSERT_GE(vchSig.size(), 8u);
    EXPECT_EQ(vchSig[0], 0x30);
    EXPECT_LE(vchSig.size(), 72u);
    EXPECT_TRUE(key.Verify(hash, vchSig));

    // A verify-only key made from the public key alone.
    CKey pub;
    ASSERT_TRUE(pub.SetPubKey(key.GetPubKey()));
    EXPECT_FALSE(pub.HasPrivKey());
    EXPECT_TRUE(pub.Verify(hash, vchSig));

    for (size_t i = 0; i < hash.size(); i++) {
        uint256 hashBad = hash;
        hashBad.begin()[i] ^= 0x01;
        EXPECT_FALSE(pub.Verify(hashBad, vchSig)) << "digest byte " << i;
    }
    // Every byte of the signature matters: flipping any of them breaks either the DER structure
    // or the values of r and s.
    for (size_t i = 0; i < vchSig.size(); i++) {
        std::vector<unsigned char> vchBad = vchSig;
        // The low bit is enough for every position. Even a 00 pad matters: as 01 it lifts the
        // integer above 2^256 and so out of range.
        vchBad[i] ^= 0x01;
        EXPECT_FALSE(pub.Verify(hash, vchBad)) << "signature byte " << i;
    }

    CKey other;
    other.MakeNewKey();
    EXPECT_FALSE(other.Verify(hash, vchSig));
}

TEST(KeyTest, MalformedSignaturesAreNotValid) {
    CKey key;
    key.MakeNewKey();
    const uint256 hash = DigestOf(9);
    std::vector<unsigned char> vchSig;
    ASSERT_TRUE(key.Sign(hash, vchSig));

    std::vector<std::pair<std::string, std::vector<unsigned char>>> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"one byte", {0x30}});
    cases.push_back({"truncated", std::vector<unsigned char>(vchSig.begin(), vchSig.end() - 1)});
    std::vector<unsigned char> vchTrailing = vchSig;
    vchTrailing.push_back(0x00);
    cases.push_back({"trailing byte", vchTrailing});
    std::vector<unsigned char> vchLongLen = vchSig;
    vchLongLen[1] = 0xff;
    cases.push_back({"length past the end", vchLongLen});
    cases.push_back({"random bytes", RandomBytes(70)});
    // This reads as a sequence of 0x30 = 48 bytes whose first element is another sequence instead
    // of an integer, with thousands of bytes left over.
    cases.push_back({"huge", std::vector<unsigned char>(20000, 0x30)});
    for (const auto& [strName, vch] : cases) {
        SCOPED_TRACE(strName);
        EXPECT_FALSE(key.Verify(hash, vch));
    }
}

TEST(KeyTest, PrivateKeyBytesRoundTrip) {
    for (int i = 0; i < 5; i++) {
        CKey key;
        key.MakeNewKey();
        const CPrivKey vchPrivKey = key.GetPrivKey();
        CKey restored;
        ASSERT_TRUE(restored.SetPrivKey(vchPrivKey));
        EXPECT_EQ(restored.GetPrivKey(), vchPrivKey);
        EXPECT_EQ(restored.GetPubKey(), key.GetPubKey());

        std::vector<unsigned char> vchSig;
        // Signing with the restored key and verifying with the original shows that the private
        // scalar came back, not just matching bytes.
        ASSERT_TRUE(restored.Sign(DigestOf(1), vchSig));
        EXPECT_TRUE(key.Verify(DigestOf(1), vchSig));
    }
}

TEST(KeyTest, UnusablePrivateKeysAreRefusedAndKeepKey) {
    CKey key;
    key.MakeNewKey();
    const CPrivKey vchGood = key.GetPrivKey();
    const std::vector<unsigned char> vchPubKey = key.GetPubKey();

    CKey other;
    other.MakeNewKey();
    const std::vector<unsigned char> vchOtherPub = other.GetPubKey();

    // The same DER with another key's public point after the scalar.
    CPrivKey vchMismatch = vchGood;
    // The public point is the last 65 bytes of the DER form, so the copy replaces exactly that
    // part and leaves every length and tag valid.
    std::copy(vchOtherPub.begin(), vchOtherPub.end(), vchMismatch.end() - 65);

    // A well-formed key on another curve.
    std::unique_ptr<EC_KEY, EcKeyFree> p256(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    ASSERT_TRUE(p256 && EC_KEY_generate_key(p256.get()));
    CPrivKey vchOtherCurve(static_cast<size_t>(i2d_ECPrivateKey(p256.get(), nullptr)));
    unsigned char* p = vchOtherCurve.data();
    ASSERT_EQ(i2d_ECPrivateKey(p256.get(), &p), static_cast<int>(vchOtherCurve.size()));

    std::vector<std::pair<std::string, CPrivKey>> cases;
    cases.push_back({"empty", {}});
    // The header still declares the full length, so the data ends before the structure does.
    cases.push_back({"truncated", CPrivKey(vchGood.begin(), vchGood.end() - 10)});
    cases.push_back({"garbage", CPrivKey(100, 0x41)});
    cases.push_back({"mismatched public key", vchMismatch});
    cases.push_back({"other curve", vchOtherCurve});
    // The form without a public key is used here, so the scalar itself is the reason for the
    // refusal and not a point that fails to match it.
    cases.push_back({"zero scalar", FromHex<CPrivKey>(std::string("302e0201010420") + std::string(64, '0') +
                                                      "a00706052b8104000a")});
    // One target is used for all cases and compared after each, so a refused key that changed
    // anything would show at once.
    CKey target;
    target.MakeNewKey();
    const CPrivKey vchTarget = target.GetPrivKey();
    for (const auto& [strName, vch] : cases) {
        SCOPED_TRACE(strName);
        EXPECT_FALSE(target.SetPrivKey(vch));
        EXPECT_EQ(target.GetPrivKey(), vchTarget);
    }
    // If the two fresh keys were equal, the mismatch case above would have contained a matching
    // point.
    EXPECT_NE(vchPubKey, vchOtherPub);
}

TEST(KeyTest, PublicKeyForms) {
    Secp256k1Context ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
    ASSERT_TRUE(ctx);
    CKey key;
    key.MakeNewKey();
    const std::vector<unsigned char> vchPubKey = key.GetPubKey();
    const uint256 hash = DigestOf(3);
    std::vector<unsigned char> vchSig;
    ASSERT_TRUE(key.Sign(hash, vchSig));

    secp256k1_pubkey pubkey;
    ASSERT_TRUE(secp256k1_ec_pubkey_parse(ctx.get(), &pubkey, vchPubKey.data(), vchPubKey.size()));
    std::vector<unsigned char> vchCompressed(33);
    size_t nLen = vchCompressed.size();
    ASSERT_TRUE(secp256k1_ec_pubkey_serialize(ctx.get(), vchCompressed.data(), &nLen, &pubkey,
                                              SECP256K1_EC_COMPRESSED));

    CKey compressed;
    // Loading the 33-byte form makes the key recover Y by itself. The signature below verifies
    // only if it picks the right one of the two.
    ASSERT_TRUE(compressed.SetPubKey(vchCompressed));
    EXPECT_TRUE(compressed.Verify(hash, vchSig));

    std::vector<unsigned char> vchNotOnCurve = vchPubKey;
    // The low bit of Y is flipped. Only two values of Y belong to any X, so the changed point
    // leaves the curve.
    vchNotOnCurve.back() ^= 0x01;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"not on the curve", vchNotOnCurve});
    cases.push_back({"truncated", std::vector<unsigned char>(vchPubKey.begin(), vchPubKey.end() - 1)});
    cases.push_back({"infinity", {0x00}});
    cases.push_back({"zero point", std::vector<unsigned char>(65, 0x00)});
    for (const auto& [strName, vch] : cases) {
        SCOPED_TRACE(strName);
        CKey bad;
        // The key first holds the point that vchSig verifies under, so the last check can fail
        // only if that point survived. This differs from the private setters, which keep the old
        // key on failure.
        ASSERT_TRUE(bad.SetPubKey(vchPubKey));
        EXPECT_FALSE(bad.SetPubKey(vch));
        // Nothing of the earlier point survives a refused one.
        EXPECT_FALSE(bad.Verify(hash, vchSig));
    }

    // A key made after a compressed public key was loaded still has the uncompressed form.
    compressed.MakeNewKey();
    // The point form must not carry over from the 33-byte key loaded before. A compressed point
    // would also make the private key form 32 bytes shorter than 118.
    EXPECT_EQ(compressed.GetPubKey().size(), 65u);
    EXPECT_EQ(compressed.GetPrivKey().size(), 118u);

    // A public key loaded over a key pair drops the private scalar it no longer belongs to.
    CKey pair;
    pair.MakeNewKey();
    ASSERT_TRUE(pair.SetPubKey(vchPubKey));
    EXPECT_FALSE(pair.HasPrivKey());
    std::vector<unsigned char> vchNoSig;
    // Signing has to fail here: a signature made with the old scalar would not verify under the
    // public key now loaded.
    EXPECT_FALSE(pair.Sign(hash, vchNoSig));
    EXPECT_EQ(pair.GetPubKey(), vchPubKey);
}

TEST(KeyTest, PointAtInfinityIsNotAPublicKey) {
    const uint256 hash = DigestOf(11);
    const std::vector<unsigned char> vchForged = SignatureForInfinity(hash);
    ASSERT_FALSE(vchForged.empty());

    // The library itself takes the byte 0x00 as a key and accepts the forgery.
    std::unique_ptr<EC_KEY, EcKeyFree> raw(EC_KEY_new_by_curve_name(NID_secp256k1));
    // o2i_ECPublicKey takes the addresses of both pointers and moves the input one forward, so it
    // gets plain variables while raw keeps ownership of the key.
    EC_KEY* p = raw.get();
    const unsigned char zero = 0x00;
    const unsigned char* pz = &zero;
    ASSERT_TRUE(o2i_ECPublicKey(&p, &pz, 1));
    // ECDSA_verify returns 1 for valid, 0 for invalid and -1 for an error, so the result is
    // compared with 1 and not just tested for being non-zero.
    ASSERT_EQ(
        ECDSA_verify(0, hash.begin(), 32, vchForged.data(), static_cast<int>(vchForged.size()), raw.get()),
        1);

    CKey key;
    EXPECT_FALSE(key.SetPubKey({0x00}));
    // The key was empty before the refused call and must still verify nothing, not even a
    // signature that the raw library call accepts for this point.
    EXPECT_FALSE(key.Verify(hash, vchForged));
}

TEST(KeyTest, EmptyKeyFailures) {
    CKey key;
    EXPECT_FALSE(key.HasPrivKey());
    // A try block is used instead of EXPECT_THROW so that the exact message can be checked.
    // ADD_FAILURE catches the case where the call returns normally.
    try {
        (void)key.GetPrivKey();
        ADD_FAILURE() << "GetPrivKey of an empty key returned";
    } catch (const key_error& e) {
        EXPECT_STREQ(e.what(), "CKey::GetPrivKey() : i2d_ECPrivateKey failed");
    }
    try {
        (void)key.GetPubKey();
        ADD_FAILURE() << "GetPubKey of an empty key returned";
    } catch (const key_error& e) {
        EXPECT_STREQ(e.what(), "CKey::GetPubKey() : i2o_ECPublicKey failed");
    }
    // The buffer starts with content, so the check below shows that a failed Sign clears it
    // instead of leaving old bytes that could pass for a signature.
    std::vector<unsigned char> vchSig{1, 2, 3};
    EXPECT_FALSE(key.Sign(DigestOf(1), vchSig));
    EXPECT_TRUE(vchSig.empty());

    CKey signer;
    signer.MakeNewKey();
    // The signature is valid for its signer, so the refusal on the next line comes only from the
    // key being empty.
    ASSERT_TRUE(signer.Sign(DigestOf(1), vchSig));
    EXPECT_FALSE(key.Verify(DigestOf(1), vchSig));

    // A verify-only key cannot give out a private key either.
    CKey pub;
    ASSERT_TRUE(pub.SetPubKey(signer.GetPubKey()));
    EXPECT_THROW((void)pub.GetPrivKey(), key_error);
}

TEST(KeyTest, CopiesAreIndependentAndComplete) {
    CKey key;
    key.MakeNewKey();
    CKey copy(key);
    EXPECT_EQ(copy.GetPrivKey(), key.GetPrivKey());
    EXPECT_EQ(copy.GetPubKey(), key.GetPubKey());

    // Assignment is tested apart from the copy constructor because it also has to replace what the
    // target already holds.
    CKey assigned;
    assigned = key;
    EXPECT_EQ(assigned.GetPrivKey(), key.GetPrivKey());
    // An assignment that released its own key before copying would lose it here.
    assigned = assigned;  // self-assignment keeps the key
    EXPECT_EQ(assigned.GetPubKey(), key.GetPubKey());

    // Changing the original leaves the copies alone.
    const std::vector<unsigned char> vchOld = key.GetPubKey();
    // If the copies shared the underlying key object, they would change along with the original.
    key.MakeNewKey();
    EXPECT_NE(key.GetPubKey(), vchOld);
    EXPECT_EQ(copy.GetPubKey(), vchOld);
    EXPECT_EQ(assigned.GetPubKey(), vchOld);

    // Assigning a verify-only or an empty key leaves no old private scalar behind.
    CKey pub;
    ASSERT_TRUE(pub.SetPubKey(vchOld));
    // The old and the new public key are the same here, so only HasPrivKey can reveal a private
    // scalar left behind.
    assigned = pub;
    EXPECT_FALSE(assigned.HasPrivKey());
    EXPECT_EQ(assigned.GetPubKey(), vchOld);
    CKey empty;
    copy = empty;
    EXPECT_FALSE(copy.HasPrivKey());
    EXPECT_THROW((void)copy.GetPubKey(), key_error);
    // Copying an empty key must give an object that still works, so the copy is asked to generate
    // a key afterwards.
    CKey emptyCopy(empty);
    EXPECT_FALSE(emptyCopy.HasPrivKey());
    emptyCopy.MakeNewKey();
    EXPECT_TRUE(emptyCopy.HasPrivKey());
}

TEST(KeyTest, FreshKeysDiffer) {
    CKey a;
    CKey b;
    a.MakeNewKey();
    b.MakeNewKey();
    EXPECT_NE(a.GetPubKey(), b.GetPubKey());
    EXPECT_EQ(a.GetPubKey().size(), 65u);
    EXPECT_EQ(a.GetPubKey()[0], 0x04);
}
