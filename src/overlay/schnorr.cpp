/*
 * Wraps libsecp256k1 so that a failed library call comes back as false or a null context. A secret
 * key enters through COrvKeyPair::Set, which must succeed before the pair can sign or give its
 * public key; OrvXOnlyFromSecret runs that sequence on a temporary pair. Verification needs only a
 * context and the 32-byte public key.
 */
#include "overlay/schnorr.h"

#include <openssl/rand.h>
#include <secp256k1_schnorrsig.h>

#include "runtime/serialize.h"

CSecpContext MakeOrvSigningContext() {
    // The legacy sign and verify flags mean the same as NONE in current libsecp256k1: every context
    // can do both.
    CSecpContext ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
    if (!ctx) return nullptr;
    unsigned char seed[32];
    const bool fSeeded = RAND_bytes(seed, sizeof(seed)) == 1;
    // The short circuit keeps an unfilled seed out of the randomisation when RAND_bytes fails.
    const bool fRandomised = fSeeded && secp256k1_context_randomize(ctx.get(), seed) == 1;
    // Wiped before the result is looked at, so both return paths below leave no seed on the stack.
    WipeMemory(seed, sizeof(seed));
    if (!fRandomised) return nullptr;
    return ctx;
}

COrvKeyPair::~COrvKeyPair() {
    Clear();
}

void COrvKeyPair::Clear() {
    WipeMemory(&keypair_, sizeof(keypair_));
    fSet_ = false;
}

bool COrvKeyPair::Set(const secp256k1_context* ctx, std::span<const unsigned char, 32> seckey) {
    // Clearing first means a failed call, a null context included, cannot leave the previous key
    // in use.
    Clear();
    if (ctx == nullptr) return false;
    if (secp256k1_keypair_create(ctx, &keypair_, seckey.data()) != 1) {
        Clear();
        return false;
    }
    fSet_ = true;
    return true;
}

bool COrvKeyPair::XOnlyPublicKey(const secp256k1_context* ctx, OrvKey32& pubkey) const {
    if (!fSet_ || ctx == nullptr) return false;
    secp256k1_xonly_pubkey xonly;
    // The null argument declines the parity of the point's Y, which an x-only key does not carry.
    return secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair_) == 1 &&
           secp256k1_xonly_pubkey_serialize(ctx, pubkey.data(), &xonly) == 1;
}

bool COrvKeyPair::Sign32(const secp256k1_context* ctx, std::span<const unsigned char, 32> msg32,
                         const unsigned char* aux32, OrvSignature& sig) const {
    if (!fSet_ || ctx == nullptr) return false;
    return secp256k1_schnorrsig_sign32(ctx, sig.data(), msg32.data(), &keypair_, aux32) == 1;
}

bool IsValidOrvSecretKey(std::span<const unsigned char, 32> seckey) {
    // The check derives no public key, so the library's built-in static context is enough.
    return secp256k1_ec_seckey_verify(secp256k1_context_static, seckey.data()) == 1;
}

bool OrvXOnlyFromSecret(const secp256k1_context* ctx, std::span<const unsigned char, 32> seckey,
                        OrvKey32& pubkey) {
    // The destructor wipes this copy of the secret on every return.
    COrvKeyPair keypair;
    return keypair.Set(ctx, seckey) && keypair.XOnlyPublicKey(ctx, pubkey);
}

bool OrvSchnorrVerify(const secp256k1_context* ctx, std::span<const unsigned char, 64> sig,
                      std::span<const unsigned char> msg, std::span<const unsigned char, 32> pubkey) {
    if (ctx == nullptr) return false;
    secp256k1_xonly_pubkey xonly;
    if (secp256k1_xonly_pubkey_parse(ctx, &xonly, pubkey.data()) != 1) return false;
    return secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &xonly) == 1;
}
