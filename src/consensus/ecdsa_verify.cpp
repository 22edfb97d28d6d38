// ECDSA verification through libsecp256k1 with the chain's acceptance rules.
#include "consensus/ecdsa_verify.h"

#include <algorithm>
#include <array>

namespace {

// Verification and parsing need no secret state and no precomputation beyond the library's static
// tables, so the library's read-only static context serves every thread.
const secp256k1_context* VerifyContext() {
    return secp256k1_context_static;
}

// The largest strict DER signature of two values below the group order: a sequence of two 33-byte
// integers. Anything longer cannot encode a valid signature.
constexpr size_t MAX_DER_SIGNATURE_SIZE = 72;

}  // namespace

bool CEcdsaPubKey::Parse(std::span<const unsigned char> vchPubKey) {
    fValid = !vchPubKey.empty() &&
             secp256k1_ec_pubkey_parse(VerifyContext(), &pubkey, vchPubKey.data(), vchPubKey.size()) == 1;
    return fValid;
}

bool CEcdsaPubKey::Verify(const uint256& hash, std::span<const unsigned char> vchSig) const {
    if (!fValid || vchSig.empty() || vchSig.size() > MAX_DER_SIGNATURE_SIZE) return false;
    const secp256k1_context* ctx = VerifyContext();

    // The parser takes any DER sequence of two integers and maps values out of range to zero; only a
    // signature whose canonical encoding is the very bytes given is accepted, so padded, negative,
    // out-of-range or otherwise non-canonical encodings all fail here or in the check below.
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_signature_parse_der(ctx, &sig, vchSig.data(), vchSig.size())) return false;
    std::array<unsigned char, MAX_DER_SIGNATURE_SIZE> vchCanonical{};
    size_t nCanonical = vchCanonical.size();
    if (!secp256k1_ecdsa_signature_serialize_der(ctx, vchCanonical.data(), &nCanonical, &sig)) return false;
    if (nCanonical != vchSig.size() || !std::equal(vchSig.begin(), vchSig.end(), vchCanonical.begin()))
        return false;

    // Both s and n - s verify under plain ECDSA; the library only takes the lower one.
    secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
    return secp256k1_ecdsa_verify(ctx, &sig, hash.begin(), &pubkey) == 1;
}

bool VerifyEcdsaSignature(std::span<const unsigned char> vchPubKey, const uint256& hash,
                          std::span<const unsigned char> vchSig) {
    CEcdsaPubKey key;
    return key.Parse(vchPubKey) && key.Verify(hash, vchSig);
}
