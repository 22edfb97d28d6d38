#include "nostr/event.h"

#include <openssl/rand.h>
#include <secp256k1.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>

#include "overlay/identity.h"
#include "runtime/hex.h"
#include "runtime/options.h"
#include "runtime/serialize.h"
#include "runtime/util.h"

using nlohmann::json;

namespace {

constexpr int64_t MAX_NOSTR_KIND = 65535;

// Tags are the only part of an event that nests; held to two levels here, so nothing that reaches the
// serializer (which recurses) can be deeper than that.
bool IsTagList(const json& tags) {
    if (!tags.is_array()) return false;
    for (const json& tag : tags) {
        if (!tag.is_array()) return false;
        for (const json& value : tag)
            if (!value.is_string()) return false;
    }
    return true;
}

// Signed and unsigned JSON integers alike: what we build holds signed ones, what a relay sends parses as
// unsigned.
bool IsIntegerIn(const json& value, int64_t nMin, int64_t nMax) {
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        return n <= static_cast<uint64_t>(nMax) && static_cast<int64_t>(n) >= nMin;
    }
    if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        return n >= nMin && n <= nMax;
    }
    return false;
}

// Compact text; invalid UTF-8 throws under the strict handler and becomes false. Non-ASCII stays raw
// UTF-8 (ensure_ascii off), which is what every other client hashes as well.
bool DumpCompact(const json& value, std::string& strOut) {
    try {
        strOut = value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// [0,pubkey,created_at,kind,tags,content] from values already checked for type; the integers keep the
// form they arrived in so that the digits hashed are the digits the author hashed.
bool SerializeForId(const json& pubkey, const json& createdAt, const json& kind, const json& tags,
                    const json& content, std::string& strOut) {
    json arr = json::array();
    arr.push_back(0);
    arr.push_back(pubkey);
    arr.push_back(createdAt);
    arr.push_back(kind);
    arr.push_back(tags);
    arr.push_back(content);
    return DumpCompact(arr, strOut);
}

// Verification needs no secret and no randomisation, so received events are checked under the
// library's static context; the library asks for its self-test before that context is used.
const secp256k1_context* VerifyContext() {
    static std::once_flag once;
    std::call_once(once, [] { secp256k1_selftest(); });
    return secp256k1_context_static;
}

const json* Member(const json& object, const char* pszName) {
    const auto it = object.find(pszName);
    return it == object.end() ? nullptr : &*it;
}

bool CheckEventMembers(const json& candidate, json* pChecked) {
    if (!candidate.is_object()) return false;
    const json* pId = Member(candidate, "id");
    const json* pPubkey = Member(candidate, "pubkey");
    const json* pCreatedAt = Member(candidate, "created_at");
    const json* pKind = Member(candidate, "kind");
    const json* pTags = Member(candidate, "tags");
    const json* pContent = Member(candidate, "content");
    const json* pSig = Member(candidate, "sig");
    if (!pId || !pPubkey || !pCreatedAt || !pKind || !pTags || !pContent || !pSig) return false;
    if (!pId->is_string() || !pPubkey->is_string() || !pContent->is_string() || !pSig->is_string())
        return false;
    if (!IsIntegerIn(*pCreatedAt, 0, std::numeric_limits<int64_t>::max())) return false;
    if (!IsIntegerIn(*pKind, 0, MAX_NOSTR_KIND)) return false;
    if (!IsTagList(*pTags)) return false;

    OrvKey32 pubkey;
    Sha256Digest claimedId;
    OrvSignature sig;
    if (!ParseHexExact(pPubkey->get_ref<const std::string&>(), pubkey)) return false;
    if (!ParseHexExact(pId->get_ref<const std::string&>(), claimedId)) return false;
    if (!ParseHexExact(pSig->get_ref<const std::string&>(), sig)) return false;

    std::string strSerialized;
    if (!SerializeForId(*pPubkey, *pCreatedAt, *pKind, *pTags, *pContent, strSerialized)) return false;
    const Sha256Digest id = Sha256(strSerialized);
    if (id != claimedId) return false;
    if (!OrvSchnorrVerify(VerifyContext(), sig, id, pubkey)) return false;

    if (pChecked) {
        json checked = json::object();
        checked["id"] = *pId;
        checked["pubkey"] = *pPubkey;
        checked["created_at"] = *pCreatedAt;
        checked["kind"] = *pKind;
        checked["tags"] = *pTags;
        checked["content"] = *pContent;
        checked["sig"] = *pSig;
        *pChecked = std::move(checked);
    }
    return true;
}

json TagPair(const char* pszName, const char* pszBase) {
    json tag = json::array();
    tag.push_back(pszName);
    tag.push_back(NostrTagValue(pszBase));
    return tag;
}

json OneOf(const json& value) {
    json arr = json::array();
    arr.push_back(value);
    return arr;
}

}  // namespace

std::string NostrTagValue(const char* pszBase) {
    std::string strValue = pszBase;
    if (fDevnet) strValue += ORV_NOSTR_DEVNET_SUFFIX;
    return strValue;
}

json NostrTagsForKind(int nKind) {
    json tags = json::array();
    switch (nKind) {
        case ORV_NOSTR_KIND_DESCRIPTOR:
            tags.push_back(TagPair("d", ORV_NOSTR_D_DESCRIPTOR));
            break;
        case ORV_NOSTR_KIND_RELAY:
            tags.push_back(TagPair("d", ORV_NOSTR_D_RELAY));
            break;
        case ORV_NOSTR_KIND_POOL:
            tags.push_back(TagPair("d", ORV_NOSTR_D_POOL));
            // The "t" tag lets clients that only search by topic find pools as well.
            tags.push_back(TagPair("t", ORV_NOSTR_D_POOL));
            break;
        default:
            break;
    }
    return tags;
}

bool SerializeNostrEventForId(const std::string& strPubkeyHex, int64_t nCreatedAt, int nKind,
                              const json& tags, const std::string& strContent, std::string& strOut) {
    if (!IsTagList(tags)) return false;
    std::string strText;
    if (!SerializeForId(strPubkeyHex, nCreatedAt, nKind, tags, strContent, strText)) return false;
    strOut = std::move(strText);
    return true;
}

bool NostrEventId(const std::string& strPubkeyHex, int64_t nCreatedAt, int nKind, const json& tags,
                  const std::string& strContent, Sha256Digest& id) {
    std::string strSerialized;
    if (!SerializeNostrEventForId(strPubkeyHex, nCreatedAt, nKind, tags, strContent, strSerialized))
        return false;
    id = Sha256(strSerialized);
    return true;
}

bool BuildSignedEvent(int nKind, const json& tags, const std::string& strContent, json& eventOut) {
    try {
        // Held across reading the key and signing, so the pubkey in the id is the key that signs even if
        // the identity is reset meanwhile. Past a first EnsureOrvIdentity, only memory work happens here.
        LOCK(csOrvIdentity);
        if (!EnsureOrvIdentity()) return false;
        const std::string strPubkeyHex = HexStr(orvIdentity.pubkey);
        const int64_t nCreatedAt = NowSeconds();

        Sha256Digest id;
        if (!NostrEventId(strPubkeyHex, nCreatedAt, nKind, tags, strContent, id)) return false;

        unsigned char aux[32];
        if (RAND_bytes(aux, sizeof(aux)) != 1) return false;
        OrvSignature sig;
        OrvKey32 signer;
        const bool fSigned = OrvIdentitySign32(id, aux, sig, signer);
        WipeMemory(aux, sizeof(aux));
        if (!fSigned) return false;

        json event = json::object();
        event["id"] = HexStr(id);
        event["pubkey"] = strPubkeyHex;
        event["created_at"] = nCreatedAt;
        event["kind"] = nKind;
        event["tags"] = tags;
        event["content"] = strContent;
        event["sig"] = HexStr(sig);
        eventOut = std::move(event);
        return true;
    } catch (const std::exception&) {
        return false;  // allocation or digest failure: the event is simply not built
    }
}

bool CheckReceivedEvent(const json& candidate, json* pChecked) {
    try {
        return CheckEventMembers(candidate, pChecked);
    } catch (const std::exception&) {
        return false;
    }
}

std::string NostrEventMessage(const json& event) {
    json msg = json::array();
    msg.push_back("EVENT");
    msg.push_back(event);
    std::string str;
    return DumpCompact(msg, str) ? str : std::string();
}

std::string NostrReqMessage(const std::string& strSubId, const json& filter) {
    json msg = json::array();
    msg.push_back("REQ");
    msg.push_back(strSubId);
    msg.push_back(filter);
    std::string str;
    return DumpCompact(msg, str) ? str : std::string();
}

std::string NostrCloseMessage(const std::string& strSubId) {
    json msg = json::array();
    msg.push_back("CLOSE");
    msg.push_back(strSubId);
    std::string str;
    return DumpCompact(msg, str) ? str : std::string();
}

json NostrResolveFilter(std::span<const unsigned char, 32> pubkey) {
    json filter = json::object();
    filter["authors"] = OneOf(HexStr(pubkey));
    filter["kinds"] = OneOf(ORV_NOSTR_KIND_DESCRIPTOR);
    filter["limit"] = 1;
    return filter;
}

json NostrResolveManyFilter(const std::vector<OrvKey32>& vPubkeys) {
    // Lowercase hex orders like the bytes it encodes.
    std::vector<OrvKey32> vSorted = vPubkeys;
    std::sort(vSorted.begin(), vSorted.end());
    vSorted.erase(std::unique(vSorted.begin(), vSorted.end()), vSorted.end());
    json authors = json::array();
    for (const OrvKey32& key : vSorted) authors.push_back(HexStr(key));
    json filter = json::object();
    filter["authors"] = std::move(authors);
    filter["kinds"] = OneOf(ORV_NOSTR_KIND_DESCRIPTOR);
    filter["limit"] = vSorted.size();
    return filter;
}

json NostrDiscoveryFilter() {
    json filter = json::object();
    filter["#d"] = OneOf(NostrTagValue(ORV_NOSTR_D_DESCRIPTOR));
    filter["kinds"] = OneOf(ORV_NOSTR_KIND_DESCRIPTOR);
    filter["limit"] = ORV_NOSTR_LISTING_LIMIT;
    return filter;
}

json NostrRelaysFilter() {
    json filter = json::object();
    filter["#d"] = OneOf(NostrTagValue(ORV_NOSTR_D_RELAY));
    filter["kinds"] = OneOf(ORV_NOSTR_KIND_RELAY);
    filter["limit"] = ORV_NOSTR_LISTING_LIMIT;
    return filter;
}
