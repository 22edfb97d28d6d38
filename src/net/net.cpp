/*
 * Keeps the tables the peer network shares and moves inventory through them. A relayed payload is
 * cached first under csRelayCache; once that lock is released, its item is queued on the listed
 * peers under csPeers. The node's own address has a separate small lock and is handed out by copy,
 * while the request-time table takes no lock here and relies on the caller's csChain. The
 * installed seams let the chain and the wallet reach these paths.
 */
#include "net/net.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "chain/chainhooks.h"
#include "runtime/neverdestroyed.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "wallet/wallet.h"

namespace {
CMutex csLocalHost{LockRank::LocalHost, "csLocalHost"};
CPeerAddress addrLocalHost(0, htons(DEFAULT_P2P_PORT), nLocalServiceBits);  // guarded by csLocalHost
}  // namespace

CPeerAddress LocalHostAddress() {
    LOCK(csLocalHost);
    return addrLocalHost;
}

void SetLocalHostAddress(const CPeerAddress& addr) {
    LOCK(csLocalHost);
    addrLocalHost = addr;
}

CPeerAddress SetLocalHostIPv4(uint32_t nIPv4) {
    LOCK(csLocalHost);
    addrLocalHost.nIPv4 = nIPv4;
    return addrLocalHost;
}

CRecursiveMutex csPeers{LockRank::Peers, "csPeers"};
// Never destroyed: the overlay accept and reconnect threads may still add peers while static destructors
// run at exit, and the peers stay reachable until the process ends.
namespace {
NeverDestroyed<std::vector<CPeer*>> peersHolder;
}  // namespace
std::vector<CPeer*>& vPeers = peersHolder.Get();

CRecursiveMutex csRelayCache{LockRank::RelayCache, "csRelayCache"};
std::map<CInv, CDataStream> mapRelayCache;
std::deque<std::pair<int64_t, CInv>> vRelayExpiration;

std::map<CInv, int64_t> mapRequestTimes;
int64_t nLastRequestTime = 0;

void MakeRoomInRequestTimes() {
    if (mapRequestTimes.size() < MAX_REQUEST_TIMES) return;
    // As ScheduleRequest reckons: an entry whose retry time has come schedules exactly as a missing one.
    const int64_t nNowMicros = (NowSeconds() - 1) * 1000000;
    std::erase_if(mapRequestTimes,
                  [&](const auto& entry) { return entry.second + REQUEST_RETRY_MICROS <= nNowMicros; });
    // Down to three quarters, so that the next sweep is a quarter of the room away.
    const size_t nKeep = MAX_REQUEST_TIMES / 4 * 3;
    // When the expired entries alone bring the map down to 75000 or fewer, the fresh ones are
    // spared. Past this return nDrop is at least 1, so nDrop - 1 cannot wrap.
    if (mapRequestTimes.size() <= nKeep) return;
    std::vector<int64_t> vTimes;
    vTimes.reserve(mapRequestTimes.size());
    for (const auto& [inv, nTime] : mapRequestTimes) vTimes.push_back(nTime);
    const size_t nDrop = mapRequestTimes.size() - nKeep;
    // No full sort is needed: the nDrop-th smallest time lands at index nDrop - 1. With 100000
    // entries all still fresh, nDrop is 25000 and the cutoff is the time at index 24999.
    std::nth_element(vTimes.begin(), vTimes.begin() + static_cast<std::ptrdiff_t>(nDrop - 1), vTimes.end());
    const int64_t nCutoff = vTimes[nDrop - 1];
    // Entries sharing the cutoff time go as well, so more than nDrop may be dropped, but not
    // fewer.
    std::erase_if(mapRequestTimes, [&](const auto& entry) { return entry.second <= nCutoff; });
}

void AnnounceInventory(const CInv& inv) {
    LOCK(csPeers);
    for (CPeer* pPeer : vPeers) pPeer->QueueInventory(inv);
}

void RelayToPeers(const CInv& inv, const CDataStream& ssPayload) {
    {
        LOCK(csRelayCache);
        const int64_t nNow = NowSeconds();
        // A payload cached at second 1000 expires at 1900 and is dropped by the first relay at
        // 1901 or later, as the comparison is strict.
        while (!vRelayExpiration.empty() && vRelayExpiration.front().first < nNow) {
            mapRelayCache.erase(vRelayExpiration.front().second);
            vRelayExpiration.pop_front();
        }
        // A refreshed item must not expire at its earlier entry's time.
        if (mapRelayCache.erase(inv) > 0)
            std::erase_if(vRelayExpiration, [&](const auto& entry) { return entry.second == inv; });
        // emplace would keep a payload already stored under this item, so the erase above is what
        // lets the new one take its place.
        mapRelayCache.emplace(inv, ssPayload);
        vRelayExpiration.emplace_back(nNow + RELAY_CACHE_SECONDS, inv);
    }
    // Announced only after the payload is cached, so a peer that answers at once with "getdata"
    // can find it.
    AnnounceInventory(inv);
}

void RelayTransactionToPeers(const CTransaction& tx) {
    RelayToPeers(CInv(MSG_TX, tx.GetHash()), tx);
}

CPeer* FindPeerByIP(uint32_t nIPv4, const std::string& strPeerIdentity) {
    if (strPeerIdentity.empty()) return nullptr;
    LOCK(csPeers);
    for (CPeer* pPeer : vPeers) {
        if (pPeer->addrPeer.nIPv4 == nIPv4 && pPeer->strPeerIdentity == strPeerIdentity) return pPeer;
    }
    return nullptr;
}

int MedianPeerHeight() {
    std::vector<int> vHeights;
    {
        LOCK(csPeers);
        for (const CPeer* pPeer : vPeers) {
            const int nHeight = pPeer->nPeerHeight;
            // A negative height means the peer has announced none; counting it would pull the
            // median down.
            if (nHeight >= 0) vHeights.push_back(nHeight);
        }
    }
    if (vHeights.empty()) return -1;
    std::sort(vHeights.begin(), vHeights.end());
    // Heights 10, 12, 15 and 20 give index 2, so 15.
    return vHeights[vHeights.size() / 2];
}

void InstallNetSeams() {
    chainhooks::AnnounceInventory.Install(
        [](int nKind, const uint256& hash) { AnnounceInventory(CInv(nKind, hash)); });
    chainhooks::RequestBlocksFrom.Install(
        [](CPeer* pPeer, const CBlockIndex* pindexBegin, const uint256& hashEnd) {
            if (pPeer != nullptr) RequestBlocksFrom(pPeer, pindexBegin, hashEnd);
        });
    wallethooks::RelayTransaction.Install(RelayTransactionToPeers);
}
