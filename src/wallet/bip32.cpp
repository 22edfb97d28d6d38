#include "wallet/bip32.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>

#include <algorithm>

#include "runtime/serialize.h"

namespace {

constexpr size_t KEY_SIZE = 32;

// The twelve ASCII bytes BIP32 fixes as the HMAC key for turning a seed into a master key; keys
// derived under any other constant would not match what other BIP32 tools rebuild from the phrase.
constexpr unsigned char MASTER_HMAC_KEY[] = {0x42, 0x69, 0x74, 0x63, 0x6f, 0x69,
                                             0x6e, 0x20, 0x73, 0x65, 0x65, 0x64};

// Secrets must not linger in spare capacity: clear() alone keeps the bytes until release.
void WipeAndClear(SecureBytes& vch) {
    WipeMemory(vch.data(), vch.size());
    vch.clear();
}

// HMAC-SHA512 into a wiping buffer; false unless the library wrote all 64 bytes.
bool HmacSha512(std::span<const unsigned char> key, std::span<const unsigned char> data,
                SecureBytes& vchOut) {
    vchOut.assign(64, 0);
    unsigned int nLen = 0;
    if (HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), vchOut.data(),
             &nLen) == nullptr ||
        nLen != vchOut.size()) {
        WipeAndClear(vchOut);
        return false;
    }
    return true;
}

}  // namespace

bool IsValidSecretScalar(std::span<const unsigned char> k) {
    // The library's check is exactly "not zero and below the group order".
    return k.size() == KEY_SIZE && secp256k1_ec_seckey_verify(secp256k1_context_static, k.data()) == 1;
}

bool MasterKeyFromSeed(std::span<const unsigned char> seed, SecureBytes& vchKeyOut,
                       SecureBytes& vchChainCodeOut, std::string& strError) {
    auto fail = [&](const char* pszError) {
        WipeAndClear(vchKeyOut);
        WipeAndClear(vchChainCodeOut);
        strError = pszError;
        return false;
    };
    if (seed.size() < 16 || seed.size() > 64) return fail("BIP32 seed must be between 128 and 512 bits");
    SecureBytes vchI;
    if (!HmacSha512(MASTER_HMAC_KEY, seed, vchI)) return fail("HMAC-SHA512 failed");
    SecureBytes vchKey(vchI.begin(), vchI.begin() + KEY_SIZE);
    SecureBytes vchChainCode(vchI.begin() + KEY_SIZE, vchI.end());
    WipeAndClear(vchI);
    if (!IsValidSecretScalar(vchKey)) return fail("BIP32 master key is invalid");
    vchKeyOut.swap(vchKey);
    vchChainCodeOut.swap(vchChainCode);
    return true;
}

bool DeriveHardenedChild(std::span<const unsigned char> vchParentKey,
                         std::span<const unsigned char> vchParentChainCode, uint32_t nChild,
                         SecureBytes& vchChildKeyOut, SecureBytes& vchChildChainCodeOut,
                         std::string& strError) {
    // The outputs are written only at the end, so a caller may derive a parent into itself.
    auto fail = [&](const char* pszError) {
        WipeAndClear(vchChildKeyOut);
        WipeAndClear(vchChildChainCodeOut);
        strError = pszError;
        return false;
    };
    if (!IsValidSecretScalar(vchParentKey) || vchParentChainCode.size() != KEY_SIZE)
        return fail("parent private key or chain code is invalid");
    if (nChild >= BIP32_HARDENED) return fail("child index must be non-hardened; hardening is applied here");

    // 0x00 || kpar || ser32(i + 2^31)
    const uint32_t nHardened = nChild | BIP32_HARDENED;
    SecureBytes vchData;
    vchData.reserve(1 + KEY_SIZE + 4);
    vchData.push_back(0);
    vchData.insert(vchData.end(), vchParentKey.begin(), vchParentKey.end());
    for (int nShift = 24; nShift >= 0; nShift -= 8)
        vchData.push_back(static_cast<unsigned char>(nHardened >> nShift));

    SecureBytes vchI;
    const bool fHmac = HmacSha512(vchParentChainCode, vchData, vchI);
    WipeAndClear(vchData);
    if (!fHmac) return fail("HMAC-SHA512 failed");

    // Child key = (IL + kpar) mod n. The library refuses an IL at or above the order and a zero
    // sum, which are exactly the two cases where this child does not exist.
    SecureBytes vchIL(vchI.begin(), vchI.begin() + KEY_SIZE);
    SecureBytes vchChildKey(vchParentKey.begin(), vchParentKey.end());
    SecureBytes vchChildChainCode(vchI.begin() + KEY_SIZE, vchI.end());
    const bool fTweak =
        secp256k1_ec_seckey_tweak_add(secp256k1_context_static, vchChildKey.data(), vchIL.data()) == 1;
    WipeAndClear(vchIL);
    WipeAndClear(vchI);
    if (!fTweak) return fail("BIP32 child derivation produced an invalid key");
    vchChildKeyOut.swap(vchChildKey);
    vchChildChainCodeOut.swap(vchChildChainCode);
    return true;
}
