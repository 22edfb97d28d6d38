// CKey: one secp256k1 key pair held in an OpenSSL EC_KEY, with the byte forms the chain and the
// wallet store: 65-byte uncompressed public keys (SEC 1 octets), DER ECPrivateKey private keys (kept
// only in wiping CPrivKey vectors) and DER ECDSA signatures over 32-byte digests.
// No globals and no locks; a CKey belongs to one thread at a time.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/secure.h"
#include "runtime/uint256.h"

// Raised when the key library cannot create, copy, generate or encode a key: these mean the library
// itself is failing, not that some input was bad (bad input makes the setters return false).
class key_error : public std::runtime_error {
public:
    explicit key_error(const std::string& str) : std::runtime_error(str) {}
};

class CKey {
public:
    // An empty key object on secp256k1, without key material.
    // Throws key_error "CKey::CKey() : EC_KEY_new_by_curve_name failed".
    CKey();
    // Throws key_error "CKey::CKey(const CKey&) : EC_KEY_dup failed".
    CKey(const CKey& b);
    // Throws key_error "CKey::operator=(const CKey&) : EC_KEY_copy failed".
    CKey& operator=(const CKey& b);
    ~CKey();

    // A fresh random key pair. Throws key_error "CKey::MakeNewKey() : EC_KEY_generate_key failed".
    void MakeNewKey();

    // Loads DER ECPrivateKey bytes. False, with this key unchanged, when the bytes do not parse, name
    // another curve, or hold a public point that does not belong to the private scalar.
    bool SetPrivKey(const CPrivKey& vchPrivKey);
    // The DER ECPrivateKey bytes. Throws key_error when the key holds no private key
    // ("CKey::GetPrivKey() : i2d_ECPrivateKey failed") or the encoder is inconsistent
    // ("CKey::GetPrivKey() : i2d_ECPrivateKey returned unexpected size").
    CPrivKey GetPrivKey() const;

    // Loads a public key (compressed, uncompressed or hybrid SEC 1 octets); any private key held
    // before is dropped. False, with an empty key left behind, when the bytes are not a curve point
    // or encode the point at infinity.
    bool SetPubKey(const std::vector<unsigned char>& vchPubKey);
    // The public key octets (65 bytes, 0x04 X Y, for keys made or loaded from private keys here).
    // Throws key_error "CKey::GetPubKey() : i2o_ECPublicKey failed" when there is no public key, or
    // "CKey::GetPubKey() : i2o_ECPublicKey returned unexpected size".
    std::vector<unsigned char> GetPubKey() const;

    // DER ECDSA signature of the 32-byte digest. False when there is no private key or signing fails.
    bool Sign(const uint256& hash, std::vector<unsigned char>& vchSig) const;
    // True only when vchSig is a valid DER signature of the digest under this public key; malformed
    // encodings and keys without a public point are simply "not valid".
    bool Verify(const uint256& hash, const std::vector<unsigned char>& vchSig) const;

    // Uses the 32 bytes (big-endian) as the private scalar and sets the public point to scalar x G.
    // False, with this key unchanged, when the scalar is 0 or not below the group order.
    bool SetSecretScalar(const unsigned char* p32);

    // True when the key holds a private scalar (and so can sign and be encoded as a private key).
    bool HasPrivKey() const;

private:
    struct EcKeyDeleter {
        void operator()(EC_KEY* p) const;
    };
    using EcKeyPtr = std::unique_ptr<EC_KEY, EcKeyDeleter>;

    static EcKeyPtr NewCurveKey();

    EcKeyPtr pkey;
};
