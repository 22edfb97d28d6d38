/*
 * Builds and verifies signed descriptors. Building derives the public key from the secret key,
 * signs the digest of the fields and writes them as JSON. Verifying goes the other way: it parses
 * the JSON, checks member types and the key, then computes the digest again from the parsed
 * values. Both sides share OrvDescriptorDigest, and since it hashes values rather than JSON text,
 * spacing and member order do not affect the signature.
 */
#include "overlay/descriptor.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "runtime/hex.h"

namespace {

// A view without a copy, valid only while the text behind it lives.
std::span<const unsigned char> Bytes(std::string_view str) {
    return {reinterpret_cast<const unsigned char*>(str.data()), str.size()};
}

}  // namespace

Sha256Digest OrvDescriptorDigest(std::span<const unsigned char, 32> pubkey, std::string_view strEnc,
                                 std::string_view strMeetingNode, uint64_t nCreated) {
    unsigned char created[8];
    // Shifts run from 56 down to 0, so the bytes do not depend on the host's byte order: 258
    // becomes six zeros, then 1 and 2.
    for (int i = 0; i < 8; ++i) created[i] = static_cast<unsigned char>(nCreated >> (56 - 8 * i));
    CSha256 hasher;
    // The order of these writes is part of the signed format; changing it makes existing
    // signatures fail.
    hasher.Write(Bytes(ORV_DESCRIPTOR_TAG));
    hasher.Write(pubkey);
    hasher.Write(Bytes(strEnc));
    hasher.Write(Bytes(strMeetingNode));
    hasher.Write(created);
    return hasher.Finalize();
}

std::string BuildOrvDescriptor(const secp256k1_context* ctx, std::span<const unsigned char, 32> seckey,
                               std::string_view strEnc, std::string_view strMeetingNode, uint64_t nCreated) {
    COrvKeyPair keypair;
    OrvKey32 pubkey;
    // Set has to succeed before the public key can be read from the pair, and || keeps that order.
    if (!keypair.Set(ctx, seckey) || !keypair.XOnlyPublicKey(ctx, pubkey)) return "";
    const Sha256Digest digest = OrvDescriptorDigest(pubkey, strEnc, strMeetingNode, nCreated);
    OrvSignature sig;
    if (!keypair.Sign32(ctx, digest, nullptr, sig)) return "";

    try {
        nlohmann::json j = nlohmann::json::object();
        j["v"] = ORV_DESCRIPTOR_VERSION;
        j["pubkey"] = HexStr(pubkey);
        j["enc"] = std::string(strEnc);
        j["meeting_node"] = std::string(strMeetingNode);
        j["created"] = nCreated;
        j["sig"] = HexStr(sig);
        return j.dump();  // compact; the object's members come out in ascending key order
    } catch (const nlohmann::json::exception&) {
        return "";  // a text that is not UTF-8 cannot be carried in JSON
    }
}

bool VerifyOrvDescriptor(const secp256k1_context* ctx, std::string_view strDescriptor,
                         std::span<const unsigned char, 32> expectedPubkey, OrvDescriptor& decoded) {
    const nlohmann::json j = nlohmann::json::parse(strDescriptor, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return false;  // also the discarded value of a parse error

    const auto itPubkey = j.find("pubkey");
    const auto itEnc = j.find("enc");
    const auto itMeeting = j.find("meeting_node");
    const auto itCreated = j.find("created");
    const auto itSig = j.find("sig");
    // Every iterator is tested before the first one is dereferenced, since an end iterator must
    // not be.
    if (itPubkey == j.end() || itEnc == j.end() || itMeeting == j.end() || itCreated == j.end() ||
        itSig == j.end())
        return false;
    // get_ref and get throw on a value of another type, so these checks keep the calls below from
    // throwing.
    if (!itPubkey->is_string() || !itEnc->is_string() || !itMeeting->is_string() || !itSig->is_string())
        return false;
    // Negative values parse as signed integers and fractions as floating point; neither is a time here.
    if (!itCreated->is_number_unsigned()) return false;

    OrvKey32 pubkey;
    if (!ParseHexExact(itPubkey->get_ref<const std::string&>(), pubkey)) return false;
    // A descriptor correctly signed by some other key stops here, before the signature is
    // examined.
    if (!std::equal(pubkey.begin(), pubkey.end(), expectedPubkey.begin())) return false;
    OrvSignature sig;
    if (!ParseHexExact(itSig->get_ref<const std::string&>(), sig)) return false;

    // These references point into j and stay valid until return; decoded receives copies.
    const std::string& strEnc = itEnc->get_ref<const std::string&>();
    const std::string& strMeetingNode = itMeeting->get_ref<const std::string&>();
    const uint64_t nCreated = itCreated->get<uint64_t>();
    const Sha256Digest digest = OrvDescriptorDigest(expectedPubkey, strEnc, strMeetingNode, nCreated);
    if (!OrvSchnorrVerify(ctx, sig, digest, expectedPubkey)) return false;

    decoded.pubkey = pubkey;
    decoded.strEnc = strEnc;
    decoded.strMeetingNode = strMeetingNode;
    decoded.nCreated = nCreated;
    return true;
}
