// ECDSA verification of transaction signatures on secp256k1, through libsecp256k1. Accepts exactly the
// signatures and public keys the chain has always accepted: a signature must be the strict DER
// encoding of (r, s) (the only form that survives being decoded and encoded again), any s in range
// is taken (a high s is normalised before the check), and the public key may be compressed,
// uncompressed or hybrid SEC 1 octets of a point on the curve. No locks; any thread may call it.
#pragma once

#include <secp256k1.h>

#include <span>

#include "runtime/uint256.h"

// A public key parsed once for one or more verifications.
class CEcdsaPubKey {
public:
    // False, with the key left invalid, when the bytes are not SEC 1 octets of a curve point
    // (the point at infinity included).
    bool Parse(std::span<const unsigned char> vchPubKey);
    bool IsValid() const { return fValid; }
    // True only when vchSig is a valid strict-DER ECDSA signature of the 32-byte digest under this key.
    // False for an invalid key and for any malformed signature.
    bool Verify(const uint256& hash, std::span<const unsigned char> vchSig) const;

private:
    secp256k1_pubkey pubkey{};
    bool fValid = false;
};

// Parse and Verify in one: true only when vchPubKey is a curve point and vchSig a valid DER signature
// of the digest under it.
bool VerifyEcdsaSignature(std::span<const unsigned char> vchPubKey, const uint256& hash,
                          std::span<const unsigned char> vchSig);
