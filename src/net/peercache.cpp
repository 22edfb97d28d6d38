#include "net/peercache.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "net/discoveryhooks.h"
#include "overlay/address.h"
#include "overlay/descriptor.h"
#include "overlay/identity.h"
#include "overlay/rendezvous.h"
#include "runtime/handles.h"
#include "runtime/hex.h"
#include "runtime/options.h"
#include "runtime/util.h"

CRecursiveMutex csPeerCache{LockRank::PeerCache, "csPeerCache"};

namespace {

using json = nlohmann::json;

// A "seen" stored as a floating-point number: its whole seconds, saturated to the range of int64_t, since
// a file may hold any number (1e300) and converting one outside that range is undefined.
int64_t SecondsFromDouble(double dSeconds) {
    if (std::isnan(dSeconds)) return 0;
    if (dSeconds >= 0x1p63) return INT64_MAX;
    if (dSeconds < -0x1p63) return INT64_MIN;
    return static_cast<int64_t>(dSeconds);
}

// Verified descriptors MergePeerList took under the chain lock and WriteMergedPeers has not written
// yet, oldest first; at most PEER_CACHE_MAX_ENTRIES, since a write keeps no more than that anyway.
std::vector<COrvCacheEntry> vMergedPending;  // guarded by csPeerCache

// A meeting node the node could dial: "HOST:PORT" with a port of 1..65535.
bool IsUsableMeetingNode(const std::string& strMeetingNode) {
    std::string strHost;
    uint16_t nPort = 0;
    return RvSplitHostPort(strMeetingNode, strHost, nPort);
}

// The "created" time of a descriptor text, or -1 when the text has none (empty, not JSON, or without a
// non-negative integer "created"). Texts in the cache were verified before they were taken.
int64_t DescriptorCreated(const std::string& strDescriptor) {
    if (strDescriptor.empty()) return -1;
    const json j = json::parse(strDescriptor, nullptr, false);
    if (!j.is_object()) return -1;
    const auto it = j.find("created");
    if (it == j.end() || !it->is_number_unsigned()) return -1;
    const uint64_t nCreated = it->get<uint64_t>();
    return nCreated > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(nCreated);
}

// The whole file, or false when it cannot be opened or read.
bool ReadWholeFile(const std::string& strPath, std::string& strOut) {
    UniqueFile file(std::fopen(strPath.c_str(), "rb"));
    if (!file) return false;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file.get())) > 0) strOut.append(buf, n);
    return !std::ferror(file.get());
}

// Writes the text to a temporary file in the same directory, flushes it to disk and renames it over
// strPath. The rename is atomic, so readers (and a node restarted after a crash) see the old file or
// the new one, never a torn mixture. False, with the temporary file removed, on any failure.
bool ReplaceFileContent(const std::string& strPath, const std::string& strText) {
    const std::string strTemp = strPath + ".new";
    {
        UniqueFile file(OpenOwnerOnlyFile(strTemp, "wb"));
        if (!file) return false;
        const bool fWritten = std::fwrite(strText.data(), 1, strText.size(), file.get()) == strText.size() &&
                              std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
        if (!fWritten || std::fclose(file.release()) != 0) {
            std::remove(strTemp.c_str());
            return false;
        }
    }
    if (std::rename(strTemp.c_str(), strPath.c_str()) != 0) {
        std::remove(strTemp.c_str());
        return false;
    }
    return true;
}

void WritePeerCache(const std::vector<COrvCacheEntry>& vEntries) {
    json jArray = json::array();
    for (const COrvCacheEntry& e : vEntries) {
        json j = {
            {"orv", e.strAddress}, {"meeting", e.strMeetingNode}, {"enc", e.strEncKey}, {"seen", e.nSeen}};
        if (!e.strDescriptor.empty()) j["desc"] = e.strDescriptor;
        jArray.push_back(std::move(j));
    }
    std::string strText;
    try {
        // Texts that are not UTF-8 cannot be written as JSON; the update is then lost like any other
        // failed write.
        strText = jArray.dump(2);
    } catch (const json::exception&) {
        return;
    }
    ReplaceFileContent(PeerCachePath(), strText);
}

// Puts each entry at the front in turn (as RememberOrvPeer would one by one, all seen now), then writes
// the cache once: a merged list costs one rewrite of the file rather than one per descriptor. An entry
// whose meeting node cannot be dialled is not taken, nor one whose descriptor is older (by "created")
// than the one already cached for the address: a replayed old descriptor must not undo a newer one.
void RememberOrvPeers(std::vector<COrvCacheEntry> vNew) {
    if (vNew.empty()) return;
    LOCK(csPeerCache);
    std::vector<COrvCacheEntry> vEntries = LoadPeerCache();
    const int64_t nNow = NowSeconds();
    for (COrvCacheEntry& entry : vNew) {
        if (!IsUsableMeetingNode(entry.strMeetingNode)) continue;
        entry.nSeen = nNow;
        const auto itOld = std::find_if(vEntries.begin(), vEntries.end(), [&](const COrvCacheEntry& e) {
            return e.strAddress == entry.strAddress;
        });
        if (itOld != vEntries.end()) {
            if (entry.strDescriptor.empty()) {
                entry.strDescriptor = itOld->strDescriptor;
            } else if (DescriptorCreated(itOld->strDescriptor) > DescriptorCreated(entry.strDescriptor)) {
                continue;
            }
        }
        std::erase_if(vEntries, [&](const COrvCacheEntry& e) { return e.strAddress == entry.strAddress; });
        vEntries.insert(vEntries.begin(), std::move(entry));
    }
    if (vEntries.size() > PEER_CACHE_MAX_ENTRIES) vEntries.resize(PEER_CACHE_MAX_ENTRIES);
    WritePeerCache(vEntries);
}

}  // namespace

std::string PeerCachePath() {
    return DataDirectory() + "/" + PEER_CACHE_FILE;
}

std::vector<COrvCacheEntry> LoadPeerCache() {
    std::vector<COrvCacheEntry> vEntries;
    std::string strText;
    if (!ReadWholeFile(PeerCachePath(), strText)) return vEntries;

    const json jDoc = json::parse(strText, nullptr, false);
    if (jDoc.is_discarded()) {
        LOG_RATE_LIMITED("net", "orvpeers: cache unreadable, starting empty\n");
        return vEntries;
    }
    if (!jDoc.is_array()) return vEntries;

    const int64_t nNow = NowSeconds();
    for (const json& j : jDoc) {
        if (!j.is_object()) continue;
        const auto itOrv = j.find("orv");
        const auto itMeeting = j.find("meeting");
        const auto itEnc = j.find("enc");
        if (itOrv == j.end() || !itOrv->is_string() || itMeeting == j.end() || !itMeeting->is_string() ||
            itEnc == j.end() || !itEnc->is_string())
            continue;
        COrvCacheEntry e;
        e.strAddress = itOrv->get<std::string>();
        e.strMeetingNode = itMeeting->get<std::string>();
        e.strEncKey = itEnc->get<std::string>();
        if (const auto itSeen = j.find("seen"); itSeen != j.end()) {
            if (itSeen->is_number_integer()) {
                e.nSeen = itSeen->get<int64_t>();
            } else if (itSeen->is_number_float()) {
                e.nSeen = SecondsFromDouble(itSeen->get<double>());
            } else {
                LOG_RATE_LIMITED("net", "orvpeers: cache unreadable, starting empty\n");
                return {};
            }
        }
        if (const auto itDesc = j.find("desc"); itDesc != j.end() && itDesc->is_string())
            e.strDescriptor = itDesc->get<std::string>();
        // Written as "seen >= now - max age" so that no stored value can overflow the subtraction.
        if (e.nSeen >= nNow - PEER_CACHE_MAX_AGE_SECONDS) vEntries.push_back(std::move(e));
    }
    return vEntries;
}

void RememberOrvPeer(const std::string& strAddress, const std::string& strMeetingNode,
                     std::span<const unsigned char, 32> encKey, const std::string& strDescriptor) {
    RememberOrvPeers({{strAddress, strMeetingNode, HexStr(encKey), 0, strDescriptor}});
}

std::vector<std::string> BuildPeerList() {
    std::vector<std::string> vList;
    std::string strOwn = nethooks::OwnDescriptorText();
    if (!strOwn.empty()) vList.push_back(std::move(strOwn));

    LOCK(csPeerCache);
    for (COrvCacheEntry& e : LoadPeerCache()) {
        if (vList.size() >= PEER_LIST_MAX_TEXTS) break;
        if (e.strDescriptor.empty() || e.strDescriptor.size() > ORV_MAX_DESCRIPTOR_LENGTH) continue;
        vList.push_back(std::move(e.strDescriptor));
    }
    return vList;
}

int MergePeerList(const std::vector<std::string>& vDescriptors) {
    if (!EnsureOrvIdentity()) return 0;
    const std::string strOwnAddress = OwnOrvAddress();
    const CSecpContext ctx = MakeOrvSigningContext();
    if (!ctx) return 0;

    std::vector<COrvCacheEntry> vKept;
    const size_t nExamine = std::min(vDescriptors.size(), PEER_LIST_MAX_TEXTS);
    for (size_t i = 0; i < nExamine; ++i) {
        const std::string& strText = vDescriptors[i];
        if (strText.empty() || strText.size() > ORV_MAX_DESCRIPTOR_LENGTH) continue;
        const json j = json::parse(strText, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        const auto itPubkey = j.find("pubkey");
        OrvKey32 pubkey;
        if (itPubkey == j.end() || !itPubkey->is_string() ||
            !ParseHexExact(itPubkey->get<std::string>(), pubkey))
            continue;
        OrvDescriptor desc;
        if (!VerifyOrvDescriptor(ctx.get(), strText, pubkey, desc)) continue;
        const std::string strAddress = OrvAddressFromKey(pubkey);
        if (strAddress == strOwnAddress) continue;
        OrvKey32 encKey;
        if (!ParseHexExact(desc.strEnc, encKey)) continue;
        if (!IsUsableMeetingNode(desc.strMeetingNode)) continue;
        vKept.push_back({strAddress, desc.strMeetingNode, HexStr(encKey), 0, strText});
    }
    const int nKept = static_cast<int>(vKept.size());
    if (nKept > 0) {
        LOCK(csPeerCache);
        for (COrvCacheEntry& e : vKept) vMergedPending.push_back(std::move(e));
        if (vMergedPending.size() > PEER_CACHE_MAX_ENTRIES)
            vMergedPending.erase(vMergedPending.begin(), vMergedPending.end() - PEER_CACHE_MAX_ENTRIES);
    }
    return nKept;
}

void WriteMergedPeers() {
    std::vector<COrvCacheEntry> vPending;
    {
        LOCK(csPeerCache);
        vPending.swap(vMergedPending);
    }
    RememberOrvPeers(std::move(vPending));
}
