#include "nostr/discovery.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "nostr/event.h"
#include "nostr/nostrrelay.h"
#include "overlay/address.h"
#include "overlay/descriptor.h"
#include "overlay/identity.h"
#include "overlay/meetingnode.h"
#include "runtime/hex.h"
#include "runtime/neverdestroyed.h"
#include "runtime/options.h"
#include "runtime/util.h"

using nlohmann::json;

CRecursiveMutex csDiscoveredPeers{LockRank::DiscoveredPeers, "csDiscoveredPeers"};
CRecursiveMutex csDiscoveredRelays{LockRank::DiscoveredRelays, "csDiscoveredRelays"};

namespace {

// Never destroyed: dial and discovery threads are detached and may still read them while static
// destructors run at exit.
NeverDestroyed<std::map<std::string, int64_t>> discoveredPeersHolder;
NeverDestroyed<std::set<std::string>> discoveredRelaysHolder;

}  // namespace

std::map<std::string, int64_t>& mapDiscoveredPeers = discoveredPeersHolder.Get();
std::set<std::string>& setDiscoveredRelays = discoveredRelaysHolder.Get();

namespace {

// The transport of a locked relay connection that notes whether the connection may be kept: not after a
// send or a read failed, nor after a request was broken off before the relay's end of stored events.
// Its functions point into the object, so it is neither copied nor moved.
class WatchedRelay {
public:
    explicit WatchedRelay(RelayConnection& conn) {
        NostrTransport inner = MakeRelayTransport(conn);
        transport.sendText = [this, send = std::move(inner.sendText)](const std::string& strText) {
            const bool fSent = send(strText);
            if (!fSent) fReusable_ = false;
            return fSent;
        };
        transport.receiveMessage = [this, receive = std::move(inner.receiveMessage)](std::string& strText) {
            const bool fReceived = receive(strText);
            if (!fReceived) fReusable_ = false;
            return fReceived;
        };
    }
    WatchedRelay(const WatchedRelay&) = delete;
    WatchedRelay& operator=(const WatchedRelay&) = delete;

    // How a request's exchange ended: only at the relay's end of stored events is nothing of it unread.
    void NoteEnd(NostrExchangeEnd end) {
        if (end != NostrExchangeEnd::EndOfStored) fReusable_ = false;
    }
    bool Reusable() const { return fReusable_; }

    NostrTransport transport;

private:
    bool fReusable_ = true;
};

// Runs work(relay, lock) for each relay of vNostrRelays in order, under the relay's lock and
// after the ensure-connected step, until work returns true or the node stops. A relay that cannot be
// connected is torn down and passed over. work marks the connection kept (lock.SetKeep) where its
// operation keeps it; a connection WatchedRelay found unusable is torn down all the same. An exception is
// logged with pszLabel, and the lock, which it passes through, tears the connection down.
template <typename Work>
void ForEachRelay(const char* pszLabel, Work&& work) {
    const std::vector<std::string> vRelays = vNostrRelays;
    for (const std::string& strUrl : vRelays) {
        if (fStopRequested) return;
        bool fDone = false;
        RunLoggingExceptions(pszLabel, [&] {
            RelayConnection& conn = GetRelayConnection(strUrl);
            RelayConnectionLock lock(conn);
            if (!EnsureRelayConnected(conn, strUrl)) return;
            WatchedRelay relay(conn);
            fDone = work(relay, lock);
            if (!relay.Reusable()) lock.SetKeep(false);
        });
        if (fDone) return;
    }
}

// The descriptor in a checked event's content, verified under pubkey. A text longer than any descriptor
// (an event may carry megabytes) is refused before it is parsed.
bool VerifyEventDescriptor(const secp256k1_context* ctx, const json& event, const OrvKey32& pubkey,
                           OrvDescriptor& decoded) {
    const auto it = event.find("content");
    if (it == event.end() || !it->is_string()) return false;
    const std::string& strContent = it->get_ref<const std::string&>();
    if (strContent.size() > ORV_MAX_DESCRIPTOR_LENGTH) return false;
    return VerifyOrvDescriptor(ctx, strContent, pubkey, decoded);
}

// Whether what a verified descriptor says can be dialled: a meeting node that is set and not pending, and
// an encryption key of 64 hex digits (in encKey).
bool IsDiallable(const std::string& strMeetingNode, const std::string& strEncHex, OrvKey32& encKey) {
    if (strMeetingNode.empty() || strMeetingNode == ORV_MEETING_NODE_PENDING) return false;
    return ParseHexExact(strEncHex, encKey);
}

// A checked event's kind (CheckReceivedEvent has made sure it is an integer of 0..65535).
int EventKind(const json& event) {
    return event.at("kind").get<int>();
}

bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Records one descriptor author seen at nCreatedAt; a new address is dropped while the table is full.
void NoteDiscoveredPeer(const std::string& strAddress, int64_t nCreatedAt) {
    bool fNew = false;
    {
        LOCK(csDiscoveredPeers);
        const auto it = mapDiscoveredPeers.find(strAddress);
        if (it != mapDiscoveredPeers.end()) {
            it->second = std::max(it->second, nCreatedAt);
        } else if (mapDiscoveredPeers.size() < ORV_MAX_DISCOVERED_PEERS) {
            mapDiscoveredPeers.emplace(strAddress, nCreatedAt);
            fNew = true;
        }
    }
    if (fNew) LOG_RATE_LIMITED("nostr", "Nostr: discovered .orv peer %s\n", strAddress.c_str());
}

void NoteDiscoveredRelay(const std::string& strEndpoint) {
    bool fNew = false;
    {
        LOCK(csDiscoveredRelays);
        if (setDiscoveredRelays.size() < ORV_MAX_DISCOVERED_RELAYS)
            fNew = setDiscoveredRelays.insert(strEndpoint).second;
    }
    if (fNew) LOG_RATE_LIMITED("nostr", "Nostr: discovered relay %s\n", strEndpoint.c_str());
}

// Step 3 of a discovery pass: the authors of descriptor events, other than the node itself, go into
// mapDiscoveredPeers; reading stops after ORV_DISCOVERY_MAX_EVENTS of them.
void CollectDescriptorAuthors(WatchedRelay& relay, const OrvKey32& ownPubkey) {
    int nCounted = 0;
    const NostrExchangeEnd end = RunRequestExchange(
        relay.transport, ORV_NOSTR_SUB_DISCOVERY, NostrDiscoveryFilter(), [&](const json& event) {
            if (EventKind(event) != ORV_NOSTR_KIND_DESCRIPTOR) return true;
            OrvKey32 author;
            if (!ParseHexExact(event.at("pubkey").get_ref<const std::string&>(), author)) return true;
            if (author == ownPubkey) return true;
            if (++nCounted > ORV_DISCOVERY_MAX_EVENTS) return false;
            // A relay may hand over any time at all; one in the future would never turn stale.
            const int64_t nCreatedAt = std::min(event.at("created_at").get<int64_t>(), NowSeconds());
            NoteDiscoveredPeer(OrvAddressFromKey(author), nCreatedAt);
            return true;
        });
    relay.NoteEnd(end);
}

// Step 5 of a discovery pass: announced rendezvous relay endpoints go into setDiscoveredRelays.
void CollectRelayEndpoints(WatchedRelay& relay) {
    const NostrExchangeEnd end = RunRequestExchange(
        relay.transport, ORV_NOSTR_SUB_RELAYS, NostrRelaysFilter(), [&](const json& event) {
            if (EventKind(event) != ORV_NOSTR_KIND_RELAY) return true;
            const std::string& strContent = event.at("content").get_ref<const std::string&>();
            if (IsAcceptableRelayEndpoint(strContent)) NoteDiscoveredRelay(strContent);
            return true;
        });
    relay.NoteEnd(end);
}

double FiniteOrZero(double d) {
    return std::isfinite(d) ? d : 0.0;
}

}  // namespace

void PublishDescriptor(NostrTransport& transport) {
    const std::string strMeetingNode = GetRegisteredMeetingNode();
    if (strMeetingNode.empty()) {
        LOG_RATE_LIMITED("nostr", "Nostr: skipping descriptor publish, no rendezvous registered yet\n");
        return;
    }
    const std::string strDescriptor = BuildOwnOrvDescriptor(strMeetingNode);
    if (strDescriptor.empty()) return;
    PublishEvent(transport, ORV_NOSTR_KIND_DESCRIPTOR, NostrTagsForKind(ORV_NOSTR_KIND_DESCRIPTOR),
                 strDescriptor);
}

void PublishRelayAnnouncement(NostrTransport& transport) {
    if (strAnnounceRelay.empty()) return;
    PublishEvent(transport, ORV_NOSTR_KIND_RELAY, NostrTagsForKind(ORV_NOSTR_KIND_RELAY), strAnnounceRelay);
}

std::string PoolAnnouncementContent(const PoolAnnouncement& announcement) {
    json content = json::object();
    content["orv"] = announcement.strAddress;
    content["name"] = announcement.strName;
    if (!announcement.strDashboardUrl.empty()) content["dashboard_url"] = announcement.strDashboardUrl;
    // JSON has no NaN or infinity; the library would write null where a number is expected.
    content["fee_pct"] = FiniteOrZero(announcement.dFeePercent);
    content["miners"] = announcement.nMiners;
    content["blocks"] = announcement.nBlocks;
    content["hashrate"] = FiniteOrZero(announcement.dHashrate);
    try {
        return content.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return "";
    }
}

bool PublishPoolAnnouncement(NostrTransport& transport, const PoolAnnouncement& announcement) {
    if (announcement.strAddress.empty() || announcement.strName.empty()) return false;
    const std::string strContent = PoolAnnouncementContent(announcement);
    if (strContent.empty()) return false;
    return PublishEvent(transport, ORV_NOSTR_KIND_POOL, NostrTagsForKind(ORV_NOSTR_KIND_POOL), strContent);
}

bool ResolveOnRelay(NostrTransport& transport, const OrvKey32& pubkey, std::string& strMeetingNodeRet,
                    std::string& strEncKeyHexRet, NostrExchangeEnd* pEndRet) {
    const CSecpContext ctx = MakeOrvSigningContext();
    if (!ctx) return false;
    bool fFound = false;
    OrvDescriptor found;
    const NostrExchangeEnd end = RunRequestExchange(
        transport, ORV_NOSTR_SUB_RESOLVE, NostrResolveFilter(pubkey), [&](const json& event) {
            OrvDescriptor decoded;
            if (!fFound && VerifyEventDescriptor(ctx.get(), event, pubkey, decoded)) {
                found = std::move(decoded);
                fFound = true;
            }
            return true;
        });
    if (pEndRet) *pEndRet = end;
    if (!fFound) return false;
    strMeetingNodeRet = found.strMeetingNode;
    strEncKeyHexRet = found.strEnc;
    return true;
}

bool IsAcceptableRelayEndpoint(const std::string& strEndpoint) {
    if (strEndpoint.size() > ORV_MAX_RELAY_ENDPOINT_LENGTH) return false;
    const size_t nColon = strEndpoint.rfind(':');
    if (nColon == std::string::npos || nColon == 0) return false;
    const std::string_view port = std::string_view(strEndpoint).substr(nColon + 1);
    if (port.empty()) return false;
    long nPort = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        nPort = nPort * 10 + (c - '0');
        if (nPort > 65535) return false;
    }
    if (nPort < 1) return false;
    for (size_t i = 0; i < nColon; ++i) {
        const char c = strEndpoint[i];
        if (!IsAsciiAlnum(c) && c != '-' && c != '.') return false;
    }
    return true;
}

bool OrvPublishPoolAnnouncement(const PoolAnnouncement& announcement) {
    if (!EnsureOrvIdentity()) return false;
    // Every relay would refuse it alike; no connection is opened for nothing.
    if (announcement.strAddress.empty() || announcement.strName.empty()) return false;
    bool fAnyTook = false;
    ForEachRelay("OrvPublishPoolAnnouncement", [&](WatchedRelay& relay, RelayConnectionLock& lock) {
        if (PublishPoolAnnouncement(relay.transport, announcement)) {
            lock.SetKeep(true);
            fAnyTook = true;
        }
        return false;
    });
    return fAnyTook;
}

bool OrvResolve(const std::string& strAddress, std::string& strMeetingNodeRet, OrvKey32& encKeyRet) {
    if (!EnsureOrvIdentity()) return false;
    OrvKey32 pubkey;
    // No relay can know a descriptor for an address that does not decode.
    if (!ParseOrvAddress(strAddress, pubkey)) return false;
    bool fResolved = false;
    ForEachRelay("OrvResolve", [&](WatchedRelay& relay, RelayConnectionLock& lock) {
        lock.SetKeep(true);
        std::string strMeetingNode;
        std::string strEncHex;
        NostrExchangeEnd end = NostrExchangeEnd::EndOfStored;
        const bool fFound = ResolveOnRelay(relay.transport, pubkey, strMeetingNode, strEncHex, &end);
        relay.NoteEnd(end);
        OrvKey32 encKey;
        if (!fFound || !IsDiallable(strMeetingNode, strEncHex, encKey)) return false;
        strMeetingNodeRet = strMeetingNode;
        encKeyRet = encKey;
        fResolved = true;
        return true;
    });
    return fResolved;
}

bool OrvResolveMany(const std::vector<std::string>& vAddresses,
                    std::map<std::string, OrvResolution>& mapResult) {
    if (vAddresses.empty()) return false;
    if (!EnsureOrvIdentity()) return false;
    const CSecpContext ctx = MakeOrvSigningContext();
    if (!ctx) return false;

    std::map<OrvKey32, std::string> mapAddressByKey;  // the address as given
    std::map<std::string, OrvKey32> mapPending;       // address -> key, until resolved
    for (const std::string& strAddress : vAddresses) {
        OrvKey32 pubkey;
        if (!ParseOrvAddress(strAddress, pubkey)) continue;
        if (mapAddressByKey.emplace(pubkey, strAddress).second) mapPending.emplace(strAddress, pubkey);
    }
    if (mapPending.empty()) return false;

    int nResolved = 0;
    ForEachRelay("OrvResolveMany", [&](WatchedRelay& relay, RelayConnectionLock& lock) {
        std::vector<OrvKey32> vAsked;
        for (const auto& [strAddress, pubkey] : mapPending) vAsked.push_back(pubkey);
        const std::set<OrvKey32> setAsked(vAsked.begin(), vAsked.end());
        const NostrExchangeEnd end = RunRequestExchange(
            relay.transport, ORV_NOSTR_SUB_RESOLVE_MANY, NostrResolveManyFilter(vAsked),
            [&](const json& event) {
                OrvKey32 author;
                if (!ParseHexExact(event.at("pubkey").get_ref<const std::string&>(), author) ||
                    !setAsked.contains(author))
                    return true;
                const auto itPending = mapPending.find(mapAddressByKey.at(author));
                if (itPending == mapPending.end()) return true;
                OrvDescriptor desc;
                OrvKey32 encKey;
                if (!VerifyEventDescriptor(ctx.get(), event, author, desc) ||
                    !IsDiallable(desc.strMeetingNode, desc.strEnc, encKey))
                    return true;
                mapResult[itPending->first] = OrvResolution{desc.strMeetingNode, encKey};
                mapPending.erase(itPending);
                ++nResolved;
                return true;
            });
        relay.NoteEnd(end);
        lock.SetKeep(true);  // unless the request could not be sent or read to its end (WatchedRelay)
        return mapPending.empty();
    });
    return nResolved > 0;
}

bool SeedFromRelay(const std::string& strUrl) {
    if (!EnsureOrvIdentity()) return false;
    OrvKey32 ownPubkey;
    {
        LOCK(csOrvIdentity);
        ownPubkey = orvIdentity.pubkey;
    }

    RelayConnection& conn = GetRelayConnection(strUrl);
    RelayConnectionLock lock(conn);
    const bool fWasConnected = conn.fConnected;
    if (!EnsureRelayConnected(conn, strUrl)) return false;
    if (!fWasConnected) LOG_RATE_LIMITED("nostr", "Nostr: connected to %s\n", strUrl.c_str());
    lock.SetKeep(true);

    WatchedRelay relay(conn);
    PublishDescriptor(relay.transport);
    PublishRelayAnnouncement(relay.transport);
    if (!fStopRequested) {
        CollectDescriptorAuthors(relay, ownPubkey);
        SendNostrClose(relay.transport, ORV_NOSTR_SUB_DISCOVERY);
    }
    if (!fStopRequested) CollectRelayEndpoints(relay);
    if (!relay.Reusable()) lock.SetKeep(false);
    return true;
}

std::vector<std::string> ListRendezvousRelays() {
    std::vector<std::string> vRelays = vRendezvousRelays;
    std::set<std::string> setDiscovered;
    {
        LOCK(csDiscoveredRelays);
        setDiscovered = setDiscoveredRelays;
    }
    for (const std::string& strRelay : setDiscovered)
        if (std::find(vRelays.begin(), vRelays.end(), strRelay) == vRelays.end()) vRelays.push_back(strRelay);
    return vRelays;
}

std::string OwnDescriptorText() {
    if (!EnsureOrvIdentity()) return "";
    return BuildOwnOrvDescriptor(GetRegisteredMeetingNode());
}

void ResetDiscoveryTables() {
    {
        LOCK(csDiscoveredPeers);
        mapDiscoveredPeers.clear();
    }
    LOCK(csDiscoveredRelays);
    setDiscoveredRelays.clear();
}
