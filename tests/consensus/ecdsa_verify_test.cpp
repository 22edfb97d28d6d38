// The libsecp256k1 signature check against the OpenSSL one the chain verified with before (CKey's
// SetPubKey and Verify): the same answer on valid, high-S, tampered and malformed signatures, on every
// public-key form and leading byte, and on thousands of random mutations. Any difference would split
// the chain, so none is allowed.
#include "consensus/ecdsa_verify.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "consensus/key.h"
#include "support/hex.h"

namespace {

using Bytes = std::vector<unsigned char>;
using orvtest::FromHex;
using orvtest::ToHex;

// The group order n of secp256k1, big-endian.
const Bytes ORDER = FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
// The field prime p.
const Bytes PRIME = FromHex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");

// The reference: the OpenSSL path, a CKey loaded with the public key octets verifying DER.
bool VerifyWithOpenSSL(const Bytes& vchPubKey, const uint256& hash, const Bytes& vchSig) {
    // A key that SetPubKey refuses counts as a failed check, just as a bad signature does. The
    // comparison is on the final yes or no alone, not on which step said no.
    CKey key;
    if (!key.SetPubKey(vchPubKey)) return false;
    return key.Verify(hash, vchSig);
}

// Only the low byte of each generator word is used. The digests repeat from run to run because the
// generator has a fixed seed, while the keys come from MakeNewKey, which takes no generator.
uint256 RandomDigest(std::mt19937& rng) {
    uint256 hash;
    for (unsigned char& b : hash) b = static_cast<unsigned char>(rng());
    return hash;
}

struct BnDeleter {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// A null third argument makes BN_bin2bn allocate the result, which the returned pointer then owns.
// The bytes are read as an unsigned magnitude, so a set top bit does not make the number negative.
BnPtr BnFrom(const Bytes& vchBigEndian) {
    return BnPtr(BN_bin2bn(vchBigEndian.data(), static_cast<int>(vchBigEndian.size()), nullptr));
}
// Pads on the left with zeros to exactly nLen bytes, so a 31-byte r still fills 32. A value too
// long for nLen makes BN_bn2binpad return -1 and fails the expectation. The sign is not written,
// so callers must pass a non-negative number.
Bytes BytesOf(const BIGNUM* bn, int nLen = 32) {
    Bytes vch(static_cast<size_t>(nLen));
    EXPECT_EQ(BN_bn2binpad(bn, vch.data(), nLen), nLen);
    return vch;
}

// (Element by element: GCC 12 misreads a range insert into a fresh short vector as out of bounds.)
Bytes Cat(Bytes a, const Bytes& b) {
    // The first argument is taken by value, so a caller that is building up a buffer can move it
    // in and get the same storage back extended.
    a.reserve(a.size() + b.size());
    for (unsigned char c : b) a.push_back(c);
    return a;
}

// The minimal DER integer content of a big-endian magnitude: leading zeros dropped, one 0x00 added
// when the top bit is set.
Bytes MinimalInt(const Bytes& vchMagnitude) {
    // The scan stops one byte before the end, so an all-zero input keeps a single 00. For example
    // 00 00 7f becomes 7f, while 00 80 is stripped to 80 and then gets its 00 back, since 80 alone
    // would read as a negative integer.
    size_t i = 0;
    while (i + 1 < vchMagnitude.size() && vchMagnitude[i] == 0) ++i;
    Bytes vch(vchMagnitude.begin() + static_cast<std::ptrdiff_t>(i), vchMagnitude.end());
    if (vch.empty()) vch.push_back(0);
    if (vch[0] & 0x80) vch.insert(vch.begin(), 0);
    return vch;
}

// SEQUENCE { INTEGER r, INTEGER s } from raw integer contents, with short-form lengths.
Bytes Der(const Bytes& r, const Bytes& s) {
    // The 4 counts the two integer tags and their two length bytes: with 32-byte r and s the
    // sequence length is 4 + 64 = 68. Nothing is checked here, so that malformed contents can be
    // wrapped too. Contents must stay short enough for each length to be below 128, or the length
    // byte would no longer be short form.
    Bytes vch{0x30, static_cast<unsigned char>(4 + r.size() + s.size()), 0x02,
              static_cast<unsigned char>(r.size())};
    vch = Cat(std::move(vch), r);
    vch.push_back(0x02);
    vch.push_back(static_cast<unsigned char>(s.size()));
    return Cat(std::move(vch), s);
}

// r and s (32 bytes each, big-endian) of a DER signature OpenSSL made.
void SplitSignature(const Bytes& vchSig, Bytes& r, Bytes& s) {
    // d2i_ECDSA_SIG advances the pointer it is given, hence the separate variable. A failed parse
    // returns from this function only: the caller carries on with r and s as they were.
    const unsigned char* p = vchSig.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(vchSig.size()));
    ASSERT_NE(sig, nullptr);
    // The two getters lend pointers into sig, so the values must be copied out before
    // ECDSA_SIG_free.
    r = BytesOf(ECDSA_SIG_get0_r(sig));
    s = BytesOf(ECDSA_SIG_get0_s(sig));
    ECDSA_SIG_free(sig);
}

// n - s: the other s that verifies under plain ECDSA.
Bytes Negate(const Bytes& s) {
    // The input must be below n, because the output drops the sign. For s from 1 to n - 1 the
    // result lies in the same range, and applying the function twice gives s back.
    BnPtr n = BnFrom(ORDER), v = BnFrom(s), out(BN_new());
    EXPECT_EQ(BN_sub(out.get(), n.get(), v.get()), 1);
    return BytesOf(out.get());
}

// The caller picks the width because a sum with the group order can pass 2^256: it then needs 33
// bytes, and 32 would fail in BytesOf.
Bytes AddTo(const Bytes& a, const Bytes& b, int nLen) {
    BnPtr x = BnFrom(a), y = BnFrom(b), out(BN_new());
    EXPECT_EQ(BN_add(out.get(), x.get(), y.get()), 1);
    return BytesOf(out.get(), nLen);
}

// The three SEC 1 forms of one key: uncompressed 04 X Y, compressed 02/03 X, hybrid 06/07 X Y.
struct KeyForms {
    Bytes uncompressed, compressed, hybrid;
};

KeyForms FormsOf(const CKey& key) {
    KeyForms f;
    f.uncompressed = key.GetPubKey();
    EXPECT_EQ(f.uncompressed.size(), 65u);
    // Y fills the last 32 bytes, so its parity is the low bit of byte 64. A Y ending in b8 is even
    // and gives the tags 02 and 06; an odd one gives 03 and 07.
    const bool fOdd = f.uncompressed[64] & 1;
    // The first 33 bytes are the tag and X. The 04 copied along with them is overwritten on the
    // next line.
    f.compressed.assign(f.uncompressed.begin(), f.uncompressed.begin() + 33);
    f.compressed[0] = fOdd ? 0x03 : 0x02;
    f.hybrid = f.uncompressed;
    f.hybrid[0] = fOdd ? 0x07 : 0x06;
    return f;
}

struct Case {
    std::string strName;
    Bytes vchPubKey;
    uint256 hash;
    Bytes vchSig;
};

// Checks every case against the reference; returns how many the reference accepted.
int CompareAll(const std::vector<Case>& vCases) {
    // The count of accepted cases lets the callers show that the agreement is not empty: two
    // verifiers that refused everything would also agree on every case.
    int nValid = 0;
    for (const Case& c : vCases) {
        const bool fRef = VerifyWithOpenSSL(c.vchPubKey, c.hash, c.vchSig);
        const bool fNew = VerifyEcdsaSignature(c.vchPubKey, c.hash, c.vchSig);
        // An expectation rather than an assertion, so one difference does not hide the others. The
        // key and signature are printed because the keys are new in each run and the seed alone
        // cannot bring them back.
        EXPECT_EQ(fNew, fRef) << c.strName << "\n  key " << ToHex(c.vchPubKey) << "\n  sig "
                              << ToHex(c.vchSig);
        if (fRef) ++nValid;
    }
    return nValid;
}

// Every malformation of one signature (r, s) of hash under the key forms.
void AddSignatureCases(std::vector<Case>& v, const KeyForms& forms, const uint256& hash, const Bytes& r,
                       const Bytes& s, const std::string& strTag) {
    const Bytes rMin = MinimalInt(r), sMin = MinimalInt(s);
    // Both s values verify, and one of them is always the high one, so this case covers high-S
    // whichever form the signer produced.
    const Bytes sHigh = MinimalInt(Negate(s));
    const Bytes vchValid = Der(rMin, sMin);
    uint256 hashOther = hash;
    *hashOther.begin() ^= 1;

    // Each call adds three cases, one for each key form, so a signature fault is also tried
    // against every way of loading the key.
    const auto add = [&](const std::string& strName, const Bytes& vchSig, const uint256& h) {
        for (const auto& [pszForm, pKey] :
             {std::pair{"uncompressed", &forms.uncompressed}, std::pair{"compressed", &forms.compressed},
              std::pair{"hybrid", &forms.hybrid}})
            v.push_back({strTag + " " + strName + " / " + pszForm, *pKey, h, vchSig});
    };

    add("valid", vchValid, hash);
    add("other s (n - s)", Der(rMin, sHigh), hash);
    add("tampered digest", vchValid, hashOther);
    add("r padded with 00", Der(Cat({0}, rMin), sMin), hash);
    add("s padded with 00", Der(rMin, Cat({0}, sMin)), hash);
    // The ff in front sets the sign bit, so a strict reader sees a negative integer instead of a
    // padded positive one.
    add("r padded with ff", Der(Cat({0xff}, rMin), sMin), hash);
    // When r needed no pad this repeats the valid signature. That does no harm, since the expected
    // answer comes from the reference and not from the case name.
    add("r pad dropped (negative when top bit set)",
        Der(rMin[0] == 0 ? Bytes(rMin.begin() + 1, rMin.end()) : rMin, sMin), hash);
    add("s pad dropped (negative when top bit set)",
        Der(rMin, sMin[0] == 0 ? Bytes(sMin.begin() + 1, sMin.end()) : sMin), hash);
    {
        // The pad has to go first so that the sign bit lands on the first byte of the magnitude:
        // 5c becomes dc, and 00 9a becomes 9a, which is already negative.
        Bytes rNeg = rMin;
        if (rNeg[0] == 0) rNeg.erase(rNeg.begin());
        rNeg[0] |= 0x80;
        add("r negative", Der(rNeg, sMin), hash);
        Bytes sNeg = sMin;
        if (sNeg[0] == 0) sNeg.erase(sNeg.begin());
        sNeg[0] |= 0x80;
        add("s negative", Der(rMin, sNeg), hash);
    }
    add("r zero", Der(Bytes{0}, sMin), hash);
    add("s zero", Der(rMin, Bytes{0}), hash);
    add("r empty", Der(Bytes{}, sMin), hash);
    add("s empty", Der(rMin, Bytes{}), hash);
    add("r one", Der(Bytes{1}, sMin), hash);
    add("s one", Der(rMin, Bytes{1}), hash);
    add("r = n", Der(MinimalInt(ORDER), sMin), hash);
    add("s = n", Der(rMin, MinimalInt(ORDER)), hash);
    // The hex string is the number 1 in 32 bytes, so Negate turns it into n - 1, the largest s
    // still in range.
    add("s = n - 1", Der(rMin, MinimalInt(Negate(FromHex(std::string(62, '0') + "01")))), hash);
    // r + n equals r modulo n. A verifier that reduced the value instead of checking its range
    // would accept it, so this case and the next tell the two apart.
    add("r + n", Der(MinimalInt(AddTo(r, ORDER, 33)), sMin), hash);
    add("s + n", Der(rMin, MinimalInt(AddTo(s, ORDER, 33))), hash);
    add("r = 2^256 - 1", Der(MinimalInt(Bytes(32, 0xff)), sMin), hash);
    add("r of 40 bytes", Der(MinimalInt(Cat(Bytes(8, 0), r)), sMin), hash);
    add("r zero-extended to 40 bytes", Der(Cat(Bytes(8, 0), rMin), sMin), hash);
    add("r and s swapped", Der(sMin, rMin), hash);

    // Lengths, tags and framing.
    for (int nDelta : {-2, -1, 1, 2}) {
        Bytes vch = vchValid;
        // Only the length byte changes, so the declared and the real sizes disagree. The same
        // holds for the two integer lengths below.
        vch[1] = static_cast<unsigned char>(vch[1] + nDelta);
        add("sequence length " + std::to_string(nDelta), vch, hash);
        vch = vchValid;
        vch[3] = static_cast<unsigned char>(vch[3] + nDelta);
        add("r length " + std::to_string(nDelta), vch, hash);
        vch = vchValid;
        // The length of s follows the four bytes before r, r itself and the tag of s. With a
        // 33-byte r that is index 38.
        vch[5 + rMin.size()] = static_cast<unsigned char>(vch[5 + rMin.size()] + nDelta);
        add("s length " + std::to_string(nDelta), vch, hash);
    }
    for (const Bytes& tail : {Bytes{0}, Bytes{1}, Bytes{0x30, 0}, Bytes{0, 0}})
        add("trailing " + ToHex(tail), Cat(vchValid, tail), hash);
    {
        // Unlike the trailing bytes above, these two are covered by the sequence length, which is
        // raised by 2. The outer frame is therefore consistent and only the third element, a DER
        // NULL, is out of place.
        Bytes vch = vchValid;
        vch[1] = static_cast<unsigned char>(vch[1] + 2);
        vch.push_back(0x05);
        vch.push_back(0x00);
        add("extra element inside the sequence", vch, hash);
    }
    for (size_t nCut : {size_t{1}, size_t{2}, size_t{8}, vchValid.size() - 2, vchValid.size() - 1})
        add("truncated by " + std::to_string(nCut),
            Bytes(vchValid.begin(), vchValid.end() - static_cast<std::ptrdiff_t>(nCut)), hash);
    {
        // The first slice starts at the tag of r and the second at its content, so each case below
        // can rebuild just the header in front.
        const Bytes vchAfterLength(vchValid.begin() + 2, vchValid.end());
        const Bytes vchFromR(vchValid.begin() + 4, vchValid.end());
        // 0x81 announces one length byte. BER allows this for small lengths, but DER demands the
        // short form below 128. The 0x80 case leaves the length open and ends with two zero bytes
        // instead.
        add("long-form sequence length", Cat({0x30, 0x81, vchValid[1]}, vchAfterLength), hash);
        add("indefinite sequence length", Cat(Cat({0x30, 0x80}, vchAfterLength), {0, 0}), hash);
        add("long-form r length",
            Cat({0x30, static_cast<unsigned char>(vchValid[1] + 1), 0x02, 0x81,
                 static_cast<unsigned char>(rMin.size())},
                vchFromR),
            hash);
    }
    // The first signature tries all 256 tag values. The others step by 17, which gives 16 values
    // from 0 to 255. The full sweep hangs on the exact tag text the caller builds, so a change
    // there would silently shrink it.
    for (int nTag = 0; nTag < 256; nTag += (strTag == "key0 sig0" ? 1 : 17)) {
        Bytes vch = vchValid;
        vch[0] = static_cast<unsigned char>(nTag);
        add("sequence tag " + std::to_string(nTag), vch, hash);
        vch = vchValid;
        vch[2] = static_cast<unsigned char>(nTag);
        add("r tag " + std::to_string(nTag), vch, hash);
    }
}

// Keys that are not points, every leading byte on bodies of both lengths, and the point at infinity.
void AddKeyCases(std::vector<Case>& v, const KeyForms& forms, const uint256& hash, const Bytes& vchSig) {
    // The digest and signature passed in are a valid pair, so the answer in each of these cases
    // depends on the key bytes alone.
    const auto add = [&](const std::string& strName, const Bytes& vchKey) {
        v.push_back({"key " + strName, vchKey, hash, vchSig});
    };
    for (int nTag = 0; nTag < 256; ++nTag) {
        Bytes vch = forms.compressed;
        vch[0] = static_cast<unsigned char>(nTag);
        add("33 bytes, tag " + std::to_string(nTag), vch);
        vch = forms.uncompressed;
        vch[0] = static_cast<unsigned char>(nTag);
        add("65 bytes, tag " + std::to_string(nTag), vch);
        // The single byte 00 is the SEC 1 encoding of the point at infinity, so this loop covers
        // that key as well.
        add("1 byte " + std::to_string(nTag), Bytes{static_cast<unsigned char>(nTag)});
    }
    add("empty", Bytes{});
    add("infinity of 65 zero bytes", Bytes(65, 0));
    add("infinity of 33 zero bytes", Bytes(33, 0));
    Bytes vch = forms.uncompressed;
    vch[64] ^= 1;
    add("y off the curve", vch);
    vch = forms.hybrid;
    vch[64] ^= 1;
    add("hybrid y off the curve and wrong parity", vch);
    vch = forms.uncompressed;
    // Y starts at offset 33, after the tag and the 32 bytes of X. The value p is zero once
    // reduced, so it separates a range check from a silent reduction.
    std::copy(PRIME.begin(), PRIME.end(), vch.begin() + 33);
    add("y = p", vch);
    vch = forms.compressed;
    std::copy(PRIME.begin(), PRIME.end(), vch.begin() + 1);
    add("compressed x = p", vch);
    vch = forms.compressed;
    std::fill(vch.begin() + 1, vch.end(), 0xff);
    add("compressed x = 2^256 - 1", vch);
    vch = forms.compressed;
    // 02 and 03 swap, which names the point with the same X and the negated Y: a well-formed key,
    // but not the signer's. For the hybrid form below, the same flip contradicts the Y that is
    // present.
    vch[0] ^= 1;
    add("compressed, other y", vch);
    vch = forms.hybrid;
    vch[0] ^= 1;
    add("hybrid, wrong parity tag", vch);
    add("uncompressed with a trailing byte", Cat(forms.uncompressed, {0}));
    add("compressed with a trailing byte", Cat(forms.compressed, {0}));
    add("uncompressed cut by one", Bytes(forms.uncompressed.begin(), forms.uncompressed.end() - 1));
    add("compressed cut by one", Bytes(forms.compressed.begin(), forms.compressed.end() - 1));
}

// A fresh key, a digest and OpenSSL's signature of it, split into r and s.
struct Signed {
    CKey key;
    KeyForms forms;
    uint256 hash;
    Bytes vchSig, r, s;
};

// The generator supplies only the digest. Every call makes a new key pair, so no two results share
// a key.
Signed MakeSigned(std::mt19937& rng) {
    Signed x;
    x.key.MakeNewKey();
    x.forms = FormsOf(x.key);
    x.hash = RandomDigest(rng);
    EXPECT_TRUE(x.key.Sign(x.hash, x.vchSig));
    SplitSignature(x.vchSig, x.r, x.s);
    return x;
}

}  // namespace

TEST(EcdsaVerifyTest, AgreesWithOpenSSLOnEveryMalformation) {
    std::mt19937 rng(20260718);
    std::vector<Case> vCases;
    for (int k = 0; k < 6; ++k) {
        for (int j = 0; j < 4; ++j) {
            Signed x = MakeSigned(rng);
            AddSignatureCases(vCases, x.forms, x.hash, x.r, x.s,
                              "key" + std::to_string(k) + " sig" + std::to_string(j));
            if (j == 0) AddKeyCases(vCases, x.forms, x.hash, x.vchSig);
        }
    }
    // 6 * 4 * 3 * 2 is 144. It is a lower bound because other cases rebuild the valid signature
    // too, such as the sweep when it reaches tag 0x30.
    const int nValid = CompareAll(vCases);
    // Each signature is valid under three key forms, and so is its n - s twin.
    EXPECT_GE(nValid, 6 * 4 * 3 * 2) << "of " << vCases.size() << " cases";
    RecordProperty("cases", static_cast<int>(vCases.size()));
}

TEST(EcdsaVerifyTest, HighAndLowSBothVerifyUnderEveryKeyForm) {
    std::mt19937 rng(7);
    // n is odd, so s and n - s are never equal and each round adds one to each counter. Comparing
    // the vectors compares the numbers, since both are 32 bytes and big-endian.
    int nHigh = 0, nLow = 0;
    for (int i = 0; i < 40; ++i) {
        Signed x = MakeSigned(rng);
        const Bytes sOther = Negate(x.s);
        for (const Bytes& s : {x.s, sOther}) {
            const Bytes vchSig = Der(MinimalInt(x.r), MinimalInt(s));
            (s > Negate(s) ? nHigh : nLow)++;
            for (const Bytes* pKey : {&x.forms.uncompressed, &x.forms.compressed, &x.forms.hybrid}) {
                EXPECT_TRUE(VerifyWithOpenSSL(*pKey, x.hash, vchSig));
                EXPECT_TRUE(VerifyEcdsaSignature(*pKey, x.hash, vchSig));
            }
        }
    }
    EXPECT_EQ(nHigh, 40);
    EXPECT_EQ(nLow, 40);
}

TEST(EcdsaVerifyTest, AgreesWithOpenSSLOnRandomMutations) {
    std::mt19937 rng(424242);
    std::vector<Case> vCases;
    std::vector<Signed> vSigned;
    for (int i = 0; i < 16; ++i) vSigned.push_back(MakeSigned(rng));
    for (int i = 0; i < 6000; ++i) {
        const Signed& x = vSigned[rng() % vSigned.size()];
        Bytes vchSig = x.vchSig;
        // Half of the starting signatures use the other valid s, so the mutations work on high and
        // low values alike.
        if (rng() % 2) vchSig = Der(MinimalInt(x.r), MinimalInt(Negate(x.s)));
        Bytes vchKey = rng() % 3 == 0 ? x.forms.compressed
                       : rng() % 2    ? x.forms.uncompressed
                                      : x.forms.hybrid;
        uint256 hash = x.hash;
        std::string strName = "random " + std::to_string(i);
        // Zero, one or two mutations, with equal chance. About 2000 of the 6000 cases stay
        // untouched, which is where the loose bounds on the accepted count come from.
        const int nMutations = static_cast<int>(rng() % 3);
        for (int m = 0; m < nMutations; ++m) {
            switch (rng() % 7) {
                case 0:  // flip a bit of the signature
                    // An earlier truncation or deletion may have left the signature empty, and a
                    // remainder by zero is undefined.
                    if (!vchSig.empty())
                        vchSig[rng() % vchSig.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
                    break;
                case 1:  // replace a signature byte
                    if (!vchSig.empty()) vchSig[rng() % vchSig.size()] = static_cast<unsigned char>(rng());
                    break;
                case 2:  // insert a byte
                    // The + 1 allows insertion after the last byte and keeps the divisor above
                    // zero for an empty signature. At least half of the inserted bytes are 00, the
                    // value that matters most for integer padding.
                    vchSig.insert(vchSig.begin() + static_cast<std::ptrdiff_t>(rng() % (vchSig.size() + 1)),
                                  static_cast<unsigned char>(rng() % 2 ? 0 : rng()));
                    break;
                case 3:  // delete a byte
                    if (!vchSig.empty())
                        vchSig.erase(vchSig.begin() + static_cast<std::ptrdiff_t>(rng() % vchSig.size()));
                    break;
                case 4:  // truncate
                    vchSig.resize(rng() % (vchSig.size() + 1));
                    break;
                case 5:  // damage the key
                    vchKey[rng() % vchKey.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
                    break;
                default:  // another digest
                    hash.begin()[rng() % 32] ^= static_cast<unsigned char>(1u << (rng() % 8));
                    break;
            }
        }
        vCases.push_back({strName, vchKey, hash, vchSig});
    }
    const int nValid = CompareAll(vCases);
    // Unmutated cases (about a third) are valid; the mutated ones almost never.
    EXPECT_GT(nValid, 1000);
    EXPECT_LT(nValid, 5000);
}

TEST(EcdsaVerifyTest, ParsedKeyVerifiesLikeTheOneCall) {
    std::mt19937 rng(99);
    Signed x = MakeSigned(rng);
    // The same object goes through all three states: never loaded, loaded, and loaded again with
    // bytes that are refused.
    CEcdsaPubKey key;
    EXPECT_FALSE(key.IsValid());
    EXPECT_FALSE(key.Verify(x.hash, x.vchSig));
    ASSERT_TRUE(key.Parse(x.forms.compressed));
    EXPECT_TRUE(key.Verify(x.hash, x.vchSig));
    uint256 hashOther = x.hash;
    hashOther.begin()[31] ^= 0x80;
    EXPECT_FALSE(key.Verify(hashOther, x.vchSig));
    // A failed parse leaves no usable key behind.
    EXPECT_FALSE(key.Parse(Bytes{0}));
    EXPECT_FALSE(key.IsValid());
    EXPECT_FALSE(key.Verify(x.hash, x.vchSig));
}
