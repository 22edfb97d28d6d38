/*
 * Turns an overlay address into an outbound CPeer listed in vPeers. ConnectNodeOrv and
 * ConnectNodeOrvVia both check the target and then meet in DialOrv, which reuses a connected peer
 * or tunnels through the meeting node, reports the outcome and lists the new peer; they differ
 * only in where the meeting node and key come from. The two thread bodies are built on them: one
 * walks the peer cache or the seeds once, the other repeats a single dial. Each peer pointer
 * handed up carries a hold that the layer above must give back, and csPeers is not held across a
 * network call.
 */
#include "net/orvconnect.h"

#include <algorithm>
#include <memory>

#include "net/churn.h"
#include "net/discoveryhooks.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/peercache.h"
#include "overlay/address.h"
#include "overlay/identity.h"
#include "overlay/rendezvous.h"
#include "runtime/hex.h"
#include "runtime/options.h"
#include "runtime/sockets.h"
#include "runtime/util.h"

const char* const ORV_BUILTIN_SEED_ADDRESS = "yfuobmik3ekfnr7inykgtgfbbgyyjydadujrrpacchalatfntcdoega.orv";
const char* const ORV_BUILTIN_SEED_ENC_KEY =
    "902e06133ba0242c02c01d970546e5a9a880e8ffb2bc5f9213147eb9249e6db7";

namespace {

// The address parsed to its key, or false: an invalid address (with its log line) or the node's own
// (silently; dialling ourselves through a relay would only pair us with our own registration).
bool ParseDialTarget(const std::string& strAddress, OrvKey32& pubkey) {
    if (!ParseOrvAddress(strAddress, pubkey)) {
        LOG_RATE_LIMITED("net", "ConnectNodeOrv: invalid address %s\n", strAddress.c_str());
        return false;
    }
    // Normalised first, so that another spelling of the node's own address is still recognised.
    return NormaliseOrvText(strAddress) != OwnOrvAddress();
}

// Dials a parsed target. The peer comes back with one hold that is the caller's alone; a new peer's
// connection carries a hold of its own besides, which the socket thread releases when it removes the peer.
CPeer* DialOrv(const std::string& strAddress, const OrvKey32& pubkey, const std::string& strMeetingNode,
               std::span<const unsigned char, 32> encKey) {
    // Both values derive from the key alone, so the lookup below also finds a peer that was
    // dialled through a different meeting node.
    const CPeerAddress addr = OverlayPeerAddress(pubkey);
    const std::string strIdentity = OverlayPeerIdentity(pubkey);
    {
        LOCK(csPeers);
        if (CPeer* pExisting = FindPeerByIP(addr.nIPv4, strIdentity)) {
            // Taken under the same lock as the lookup: once csPeers is released, this hold is what
            // keeps the pointer usable for the caller.
            pExisting->AddHold();
            return pExisting;
        }
    }

    // Counted only from here, so a reused connection is no dial attempt. Each return below is
    // preceded by one matching ChurnDialResult, including the one for a meeting node that cannot
    // be split into host and port.
    ChurnDialAttempt(strAddress, strMeetingNode);
    std::string strHost;
    uint16_t nPort = 0;
    if (!RvSplitHostPort(strMeetingNode, strHost, nPort)) {
        ChurnDialResult(strAddress, strMeetingNode, false);
        return nullptr;
    }
    CSocketHandle hApp(OrvServiceDial(strHost, nPort, pubkey, encKey));
    if (!hApp.IsValid()) {
        LOG_RATE_LIMITED("net", "ConnectNodeOrv: tunnel to %s via %s failed\n", strAddress.c_str(),
                         strMeetingNode.c_str());
        ChurnDialResult(strAddress, strMeetingNode, false);
        return nullptr;
    }
    LOG_RATE_LIMITED("net", "connected %s via rendezvous %s\n", strAddress.c_str(), strMeetingNode.c_str());
    ChurnDialResult(strAddress, strMeetingNode, true);
    // Stores the meeting node and key that just worked, which lets ReconnectCachedOrvPeers dial
    // this peer after a restart without resolving it.
    RememberOrvPeer(strAddress, strMeetingNode, encKey, "");

    // The peer takes the socket only once it is built; if building throws, the handle still closes it.
    auto pPeer = std::make_unique<CPeer>(hApp.Get(), addr, false);
    hApp.Release();
    pPeer->strOverlayAddress = strAddress;
    pPeer->strMeetingNode = strMeetingNode;
    pPeer->strPeerIdentity = strIdentity;
    // Both holds are in place before the peer is listed, because other threads can find it in
    // vPeers from then on.
    pPeer->AddHold();  // the connection's
    pPeer->AddHold();  // the caller's
    LOCK(csPeers);
    // Listed while the unique_ptr still owns the peer: if push_back throws, the peer is destroyed
    // rather than leaked.
    vPeers.push_back(pPeer.get());
    return pPeer.release();
}

// A peer the reconnect thread reached: it needs no pointer to it, so the caller's hold goes back at once.
bool ReachedForReconnect(CPeer* pPeer) {
    if (!pPeer) return false;
    pPeer->ReleaseHold();
    return true;
}

// The cache and the seeds are alternatives, not stages: a cache with entries ends the run even if
// none of them answered, and the seeds are tried only when it is empty.
void ReconnectCachedOrvPeers() {
    std::vector<COrvCacheEntry> vCache;
    {
        // Works on a copy, so that csPeerCache is free during the slow dials, which themselves add
        // to the cache when they succeed.
        LOCK(csPeerCache);
        vCache = LoadPeerCache();
    }

    if (!vCache.empty()) {
        LOG_RATE_LIMITED("net", "orvpeers: trying %zu remembered peer(s) before discovery\n", vCache.size());
        int nAnswered = 0;
        for (const COrvCacheEntry& e : vCache) {
            if (fStopRequested) break;
            OrvKey32 encKey;
            if (!ParseHexExact(e.strEncKey, encKey)) continue;
            // The count rises only after a successful dial, since && skips the increment
            // otherwise; a peer that was already connected counts too. With 20 entries and a limit
            // of 8, the eighth answer ends the loop and the remaining entries are left undialled.
            if (ReachedForReconnect(ConnectNodeOrvVia(e.strAddress, e.strMeetingNode, encKey)) &&
                ++nAnswered >= ORV_RECONNECT_MAX_CACHED)
                break;
        }
        LOG_RATE_LIMITED("net", "orvpeers: %d of %zu remembered peer(s) answered\n", nAnswered,
                         vCache.size());
        return;
    }

    LOG_RATE_LIMITED("net", "orvpeers: no cache yet, falling back to seeds\n");
    const std::vector<std::string> vRelays = nethooks::ListRendezvousRelays();
    int nAnswered = 0;
    if (!vRelays.empty()) {
        const auto vSeeds = OrvSeedList();
        LOG_RATE_LIMITED("net", "orvseed: trying %zu seed(s) across %zu relay(s)\n", vSeeds.size(),
                         vRelays.size());
        for (const auto& [strAddress, strEncHex] : vSeeds) {
            if (fStopRequested) break;
            OrvKey32 encKey;
            if (!ParseHexExact(strEncHex, encKey)) {
                LOG_RATE_LIMITED("net", "orvseed: %s has a malformed encryption key, skipped\n",
                                 strAddress.c_str());
                continue;
            }
            // A seed comes without a meeting node, so the relays are tried in turn until one
            // reaches it: 2 seeds and 3 relays cost at most 6 dials. The break on success leaves
            // only this inner loop, so a seed counts once however many relays could reach it.
            for (const std::string& strRelay : vRelays) {
                if (fStopRequested) break;
                if (ReachedForReconnect(ConnectNodeOrvVia(strAddress, strRelay, encKey))) {
                    LOG_RATE_LIMITED("net", "orvseed: reached %s via %s\n", strAddress.c_str(),
                                     strRelay.c_str());
                    ++nAnswered;
                    break;
                }
            }
            if (nAnswered >= ORV_RECONNECT_MAX_SEEDS) break;
        }
        LOG_RATE_LIMITED("net", "orvseed: %d seed(s) answered\n", nAnswered);
    }
    if (nAnswered == 0) LOG_RATE_LIMITED("net", "orvpeers: no seed answered, waiting on relay discovery\n");
}

}  // namespace

bool fUseBuiltinSeed = true;

std::vector<std::pair<std::string, std::string>> OrvSeedList() {
    std::vector<std::pair<std::string, std::string>> vSeeds;
    if (fUseBuiltinSeed) vSeeds.emplace_back(ORV_BUILTIN_SEED_ADDRESS, ORV_BUILTIN_SEED_ENC_KEY);
    vSeeds.insert(vSeeds.end(), vExtraSeeds.begin(), vExtraSeeds.end());
    return vSeeds;
}

CPeer* ConnectNodeOrv(const std::string& strAddress) {
    OrvKey32 pubkey;
    if (!ParseDialTarget(strAddress, pubkey)) return nullptr;
    LOG_RATE_LIMITED("net", "trying %s\n", strAddress.c_str());
    // Comes after the address check, so malformed addresses and the node's own do not enter the
    // resolution statistics.
    ChurnResolveAttempt();
    std::string strMeetingNode;
    OrvKey32 encKey;
    const bool fResolved = nethooks::OrvResolve(strAddress, strMeetingNode, encKey);
    ChurnResolveResult(fResolved);
    if (!fResolved) {
        LOG_RATE_LIMITED("net", "ConnectNodeOrv: could not resolve a descriptor for %s\n",
                         strAddress.c_str());
        return nullptr;
    }
    return DialOrv(strAddress, pubkey, strMeetingNode, encKey);
}

CPeer* ConnectNodeOrvVia(const std::string& strAddress, const std::string& strMeetingNode,
                         std::span<const unsigned char, 32> encKey) {
    OrvKey32 pubkey;
    if (!ParseDialTarget(strAddress, pubkey)) return nullptr;
    return DialOrv(strAddress, pubkey, strMeetingNode, encKey);
}

void KeepDialledLink(CPeer* pPeer) {
    {
        // The flag is set before the hold goes back, because that hold is what keeps pPeer valid
        // here. Callers must not use the pointer after this function returns.
        LOCK(csPeers);
        pPeer->fKeptLink = true;
    }
    pPeer->ReleaseHold();
}

void ThreadReconnectCachedOrvPeers() {
    // An exception ends the single run; there is no second attempt.
    RunLoggingExceptions("ThreadReconnectCachedOrvPeers", ReconnectCachedOrvPeers);
}

void ThreadOrvConnect(const std::string& strAddress) {
    WriteLog("ThreadOrvConnect started\n");
    while (!fStopRequested) {
        // Reset on every turn: if the dial throws, the pointer stays null instead of naming a peer
        // whose hold was already returned.
        CPeer* pPeer = nullptr;
        RunLoggingExceptions("ThreadOrvConnect", [&] { pPeer = ConnectNodeOrv(strAddress); });
        // While the peer stays connected, each turn gets the existing one back with an extra hold;
        // returning it here keeps holds from piling up every 30 seconds.
        if (pPeer) KeepDialledLink(pPeer);
        SleepUnlessStopped(ORV_CONNECT_INTERVAL_SECONDS * 1000LL);
    }
}
