#include "consensus/key.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "runtime/handles.h"

namespace {

struct BnDeleter {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct EcPointDeleter {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};

// One DER ECDSA signature on secp256k1 is at most 72 bytes; the scratch buffer is far larger so
// that no key the library accepts can overrun it.
constexpr unsigned int SIGNATURE_SCRATCH_SIZE = 10000;

}  // namespace

void CKey::EcKeyDeleter::operator()(EC_KEY* p) const {
    EC_KEY_free(p);
}

CKey::EcKeyPtr CKey::NewCurveKey() {
    EcKeyPtr key(EC_KEY_new_by_curve_name(NID_secp256k1));
    if (!key) throw key_error("CKey::CKey() : EC_KEY_new_by_curve_name failed");
    return key;
}

CKey::CKey() : pkey(NewCurveKey()) {}

CKey::CKey(const CKey& b) : pkey(EC_KEY_dup(b.pkey.get())) {
    if (!pkey) throw key_error("CKey::CKey(const CKey&) : EC_KEY_dup failed");
}

CKey& CKey::operator=(const CKey& b) {
    if (this == &b) return *this;
    // Copy into a fresh object: copying over this one would keep an old private scalar whenever the
    // source holds none.
    EcKeyPtr key(EC_KEY_new());
    if (!key || !EC_KEY_copy(key.get(), b.pkey.get()))
        throw key_error("CKey::operator=(const CKey&) : EC_KEY_copy failed");
    pkey = std::move(key);
    return *this;
}

CKey::~CKey() = default;

void CKey::MakeNewKey() {
    // A fresh object, so that nothing loaded before (a compressed point form, a private key encoded
    // without its public key) shapes the new key's byte forms.
    EcKeyPtr key(EC_KEY_new_by_curve_name(NID_secp256k1));
    if (!key || !EC_KEY_generate_key(key.get()))
        throw key_error("CKey::MakeNewKey() : EC_KEY_generate_key failed");
    pkey = std::move(key);
}

bool CKey::HasPrivKey() const {
    return EC_KEY_get0_private_key(pkey.get()) != nullptr;
}

bool CKey::SetPrivKey(const CPrivKey& vchPrivKey) {
    if (vchPrivKey.empty()) return false;
    // Parse into a separate object so that a rejected key leaves this one as it was. Starting from
    // a secp256k1 object lets DER without curve parameters load as well.
    EcKeyPtr key = NewCurveKey();
    EC_KEY* raw = key.get();
    const unsigned char* pbegin = vchPrivKey.data();
    if (!d2i_ECPrivateKey(&raw, &pbegin, static_cast<long>(vchPrivKey.size()))) return false;
    // DER may name its own curve; a key on another curve would sign for addresses nobody can spend.
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    if (group == nullptr || EC_GROUP_get_curve_name(group) != NID_secp256k1) return false;
    // The embedded public point is taken as it stands by the decoder; a point that does not match
    // the scalar would give the wallet an address whose outputs it cannot sign for.
    if (EC_KEY_get0_private_key(key.get()) == nullptr || !EC_KEY_check_key(key.get())) return false;
    pkey = std::move(key);
    return true;
}

CPrivKey CKey::GetPrivKey() const {
    int nSize = i2d_ECPrivateKey(pkey.get(), nullptr);
    if (nSize <= 0) throw key_error("CKey::GetPrivKey() : i2d_ECPrivateKey failed");
    CPrivKey vchPrivKey(static_cast<size_t>(nSize), 0);
    unsigned char* pbegin = vchPrivKey.data();
    if (i2d_ECPrivateKey(pkey.get(), &pbegin) != nSize)
        throw key_error("CKey::GetPrivKey() : i2d_ECPrivateKey returned unexpected size");
    return vchPrivKey;
}

bool CKey::SetPubKey(const std::vector<unsigned char>& vchPubKey) {
    // A public key that replaces the point must not stay paired with an old private scalar, so a key
    // holding one starts over from an empty object; a bare verifying key is reused as it is.
    if (HasPrivKey()) pkey = NewCurveKey();
    EC_KEY* raw = pkey.get();
    const unsigned char* pbegin = vchPubKey.data();
    // The decoder takes the single byte 0x00 as the point at infinity, under which ECDSA verification
    // accepts signatures anyone can compute for any digest; no real key is that point.
    if (vchPubKey.empty() || !o2i_ECPublicKey(&raw, &pbegin, static_cast<long>(vchPubKey.size())) ||
        EC_POINT_is_at_infinity(EC_KEY_get0_group(pkey.get()), EC_KEY_get0_public_key(pkey.get()))) {
        // The decoder may have left a half-written point behind.
        pkey = NewCurveKey();
        return false;
    }
    return true;
}

std::vector<unsigned char> CKey::GetPubKey() const {
    int nSize = i2o_ECPublicKey(pkey.get(), nullptr);
    if (nSize <= 0) throw key_error("CKey::GetPubKey() : i2o_ECPublicKey failed");
    std::vector<unsigned char> vchPubKey(static_cast<size_t>(nSize), 0);
    unsigned char* pbegin = vchPubKey.data();
    if (i2o_ECPublicKey(pkey.get(), &pbegin) != nSize)
        throw key_error("CKey::GetPubKey() : i2o_ECPublicKey returned unexpected size");
    return vchPubKey;
}

bool CKey::Sign(const uint256& hash, std::vector<unsigned char>& vchSig) const {
    vchSig.clear();
    if (!HasPrivKey()) return false;
    if (ECDSA_size(pkey.get()) > static_cast<int>(SIGNATURE_SCRATCH_SIZE)) return false;
    unsigned char pchSig[SIGNATURE_SCRATCH_SIZE];
    unsigned int nSize = 0;
    if (!ECDSA_sign(0, hash.begin(), static_cast<int>(hash.size()), pchSig, &nSize, pkey.get())) return false;
    vchSig.assign(pchSig, pchSig + nSize);
    return true;
}

bool CKey::Verify(const uint256& hash, const std::vector<unsigned char>& vchSig) const {
    if (vchSig.empty()) return false;
    // ECDSA_verify gives 1 for valid, 0 for invalid and -1 for encoding errors.
    return ECDSA_verify(0, hash.begin(), static_cast<int>(hash.size()), vchSig.data(),
                        static_cast<int>(vchSig.size()), pkey.get()) == 1;
}

bool CKey::SetSecretScalar(const unsigned char* p32) {
    if (p32 == nullptr) return false;
    EcKeyPtr key = NewCurveKey();
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    std::unique_ptr<BIGNUM, BnDeleter> bnPriv(BN_secure_new());
    UniqueBnCtx ctx(BN_CTX_new());
    if (!bnPriv || !ctx || BN_bin2bn(p32, 32, bnPriv.get()) == nullptr) return false;
    const BIGNUM* bnOrder = EC_GROUP_get0_order(group);
    if (BN_is_zero(bnPriv.get()) || bnOrder == nullptr || BN_cmp(bnPriv.get(), bnOrder) >= 0) return false;
    std::unique_ptr<EC_POINT, EcPointDeleter> pub(EC_POINT_new(group));
    if (!pub || !EC_POINT_mul(group, pub.get(), bnPriv.get(), nullptr, nullptr, ctx.get())) return false;
    if (!EC_KEY_set_private_key(key.get(), bnPriv.get()) || !EC_KEY_set_public_key(key.get(), pub.get()))
        return false;
    pkey = std::move(key);
    return true;
}
