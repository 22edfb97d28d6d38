// BIP-340 Schnorr keys and signatures over libsecp256k1 for the overlay identity, its descriptors and
// the signed events built on them: the context handle, a key pair that wipes itself, x-only public
// keys, signing of 32-byte digests and verification. No globals, no locks. One randomised context may
// be shared by any number of threads for signing and verification at once.
#pragma once

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <array>
#include <memory>
#include <span>

using OrvKey32 = std::array<unsigned char, 32>;      // x-only public key (or any 32-byte key)
using OrvSignature = std::array<unsigned char, 64>;  // BIP-340 signature r || s

struct SecpContextFree {
    void operator()(secp256k1_context* ctx) const { secp256k1_context_destroy(ctx); }
};
// Owns one libsecp256k1 context.
using CSecpContext = std::unique_ptr<secp256k1_context, SecpContextFree>;

// A context for signing and verification, randomised with 32 bytes from OpenSSL's RAND_bytes (blinding
// against side channels in signing). Null when creation, the random bytes or the randomisation fail.
CSecpContext MakeOrvSigningContext();

// One secp256k1 key pair. The pair contains the secret key, so it is wiped when it ends and cannot
// be copied.
class COrvKeyPair {
public:
    COrvKeyPair() = default;
    ~COrvKeyPair();
    COrvKeyPair(const COrvKeyPair&) = delete;
    COrvKeyPair& operator=(const COrvKeyPair&) = delete;

    // Makes the pair from a 32-byte secret key. False (and the pair cleared) when the key is zero or
    // not below the group order.
    bool Set(const secp256k1_context* ctx, std::span<const unsigned char, 32> seckey);
    void Clear();
    bool IsSet() const { return fSet_; }

    // The 32-byte x-only public key; false when the pair is not set or libsecp256k1 fails.
    bool XOnlyPublicKey(const secp256k1_context* ctx, OrvKey32& pubkey) const;

    // Signs a 32-byte digest. aux32 is 32 bytes of auxiliary randomness or null for none (the same
    // digest then always gives the same signature). False when the pair is not set or signing fails.
    bool Sign32(const secp256k1_context* ctx, std::span<const unsigned char, 32> msg32,
                const unsigned char* aux32, OrvSignature& sig) const;

private:
    secp256k1_keypair keypair_{};
    bool fSet_ = false;
};

// True when the 32 bytes are a usable secp256k1 secret key (not zero, below the group order).
bool IsValidOrvSecretKey(std::span<const unsigned char, 32> seckey);

// The x-only public key of a secret key; false when the key is invalid.
bool OrvXOnlyFromSecret(const secp256k1_context* ctx, std::span<const unsigned char, 32> seckey,
                        OrvKey32& pubkey);

// Checks a BIP-340 signature of a message of any length under an x-only public key. False for a
// public key that is not on the curve as well as for a wrong signature.
bool OrvSchnorrVerify(const secp256k1_context* ctx, std::span<const unsigned char, 64> sig,
                      std::span<const unsigned char> msg, std::span<const unsigned char, 32> pubkey);
