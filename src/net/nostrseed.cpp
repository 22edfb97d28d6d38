/*
 * Finds peers through Nostr relays, dials them over the overlay and announces the node's own
 * mining pool. ThreadNostrSeed drives it: after one self-resolve check it repeats a cycle of a
 * pass over the relays, a round of choosing, resolving and dialling peers from mapDiscoveredPeers,
 * and a pool announcement. Dials run on threads of their own and report back through
 * RecordDialOutcome. Failures of relays and peers are kept in memory as counts and retry times,
 * under csRelayBackoff and csDialState, and steer the choices of later cycles.
 */
#include "net/nostrseed.h"

#include <algorithm>

#include "net/churn.h"
#include "net/discoveryhooks.h"
#include "net/netthreads.h"
#include "net/orvconnect.h"
#include "net/peer.h"
#include "nostr/nostrrelay.h"
#include "overlay/address.h"
#include "overlay/identity.h"
#include "overlay/meetingnode.h"
#include "runtime/hex.h"
#include "runtime/neverdestroyed.h"
#include "runtime/options.h"
#include "runtime/util.h"

// Guards mapRelayBackoff.
CRecursiveMutex csRelayBackoff{LockRank::RelayBackoff, "csRelayBackoff"};
// Guards setDialedOk, mapDialFailures and mapDialRetryAt together, so that the discovery thread
// and the dial threads see the three agree about a peer.
CRecursiveMutex csDialState{LockRank::DialState, "csDialState"};
namespace {
NeverDestroyed<std::map<std::string, CRelayBackoff>> relayBackoffHolder;
NeverDestroyed<std::set<std::string>> dialedOkHolder;
NeverDestroyed<std::map<std::string, int>> dialFailuresHolder;
NeverDestroyed<std::map<std::string, int64_t>> dialRetryAtHolder;
}  // namespace
// These references must stay below the holders they bind to: globals of one source file are
// initialised in the order they are written.
std::map<std::string, CRelayBackoff>& mapRelayBackoff = relayBackoffHolder.Get();
std::set<std::string>& setDialedOk = dialedOkHolder.Get();
std::map<std::string, int>& mapDialFailures = dialFailuresHolder.Get();
std::map<std::string, int64_t>& mapDialRetryAt = dialRetryAtHolder.Get();

namespace nethooks {
CSeam<PoolServerStatus()> CurrentPoolServerStatus([] { return PoolServerStatus{}; });
// A thread that cannot be created is logged and nothing more, so the caller goes on without
// discovery.
CSeam<void()> StartNostrSeed([] {
    if (!StartFunctionThread(ThreadNostrSeed)) WriteLog("Error: _beginthread(ThreadNostrSeed) failed\n");
});
}  // namespace nethooks

namespace {

// 30 s × 2^(n − 1), capped; the doubling stops once it passes the cap, so no failure count overflows it.
int64_t DoublingBackoff(int nFailures, int64_t nCap) {
    // With the 30 s base a third failure doubles twice, 30 to 60 to 120, before the cap is
    // applied. A count of 0 or 1 gives the base itself.
    int64_t nDelay = ORV_BACKOFF_BASE_SECONDS;
    for (int i = 1; i < nFailures && nDelay < nCap; i++) nDelay *= 2;
    return std::min(nDelay, nCap);
}

// One more failure of the address; its next dial waits the peer backoff. Requires csDialState.
void BackOffPeer(const std::string& strAddress, int64_t nNow) {
    // The subscript creates a missing count as 0, so a first failure yields 1 and the shortest
    // wait. setDialedOk is left alone: a peer reached once stays in the preferred group however
    // often it fails later.
    const int n = ++mapDialFailures[strAddress];
    mapDialRetryAt[strAddress] = nNow + PeerBackoffSeconds(n);
}

// An address without an entry is due at once, and so is one whose retry time equals nNow. Requires
// csDialState, as it reads mapDialRetryAt without locking.
bool RetryTimeHasCome(const std::string& strAddress, int64_t nNow) {
    auto it = mapDialRetryAt.find(strAddress);
    return it == mapDialRetryAt.end() || it->second <= nNow;
}

// Waits in one-second steps; false when the node is shutting down.
bool WaitSeconds(int nSeconds) {
    // Short steps let a stop request end a long pause early instead of holding up the shutdown for
    // all of nSeconds.
    for (int i = 0; i < nSeconds; i++) {
        if (!SleepUnlessStopped(1000)) return false;
    }
    return !fStopRequested;
}

// The dial thread: one attempt at one discovered peer.
void DialDiscoveredPeer(const std::string& strAddress, const OrvResolution& resolution) {
    // Blocks for the length of the attempt, which is why it has a thread to itself. A null result
    // is passed on as it is and counts as a failure.
    CPeer* pPeer = ConnectNodeOrvVia(strAddress, resolution.strMeetingNode, resolution.encKey);
    RecordDialOutcome(strAddress, pPeer, NowSeconds());
}

// Publishes the node's descriptor on each relay in turn and asks the same relay for it, until one
// returns it verified: proof that others can find this node.
void CheckSelfResolve() {
    const std::string strOwnAddress = OwnOrvAddress();
    OrvKey32 ownKey;
    if (strOwnAddress.empty() || !ParseOrvAddress(strOwnAddress, ownKey)) return;
    for (const std::string& strUrl : vNostrRelays) {
        if (fStopRequested) return;
        bool fFound = false;
        // A return inside this lambda ends the attempt at this relay alone; fFound stays false and
        // the loop moves to the next one.
        RunLoggingExceptions("orv self-test", [&] {
            RelayConnection& conn = GetRelayConnection(strUrl);
            RelayConnectionLock lock(conn);
            if (!EnsureRelayConnected(conn, strUrl)) return;
            NostrTransport transport = MakeRelayTransport(conn);
            PublishDescriptor(transport);
            // Gives the relay a moment to take in the descriptor before it is asked for it on the
            // same connection.
            SleepMillis(ORV_SELF_RESOLVE_PAUSE_MS);
            std::string strMeetingNode, strEncHex;
            // Starts as a failure, so the connection is kept only if ResolveOnRelay reports a
            // clean end.
            NostrExchangeEnd end = NostrExchangeEnd::ReceiveFailed;
            const bool fResolved = ResolveOnRelay(transport, ownKey, strMeetingNode, strEncHex, &end);
            // Kept for the discovery passes unless the exchange left it broken or with answers unread.
            lock.SetKeep(end == NostrExchangeEnd::EndOfStored);
            if (!fResolved) return;
            LOG_RATE_LIMITED("nostr", "Nostr: .orv self-resolve OK via %s (meeting_node=%s, enc=%s...)\n",
                             strUrl.c_str(), strMeetingNode.c_str(), strEncHex.substr(0, 16).c_str());
            fFound = true;
        });
        if (fFound) return;
    }
}

// Step 1 of a cycle: a discovery pass over every relay not in backoff.
void SeedFromRelays() {
    for (const std::string& strUrl : vNostrRelays) {
        if (fStopRequested) return;
        if (RelayInBackoff(strUrl, NowSeconds())) continue;
        bool fConnected = false;
        // The outcome is recorded only if the pass ran to its end; one cut short by an exception
        // leaves the relay's backoff as it was.
        if (RunLoggingExceptions("SeedFromRelay", [&] { fConnected = SeedFromRelay(strUrl); }))
            RecordRelayPass(strUrl, fConnected, NowSeconds());
    }
}

}  // namespace

int64_t RelayBackoffSeconds(int nFailures) {
    return DoublingBackoff(nFailures, ORV_RELAY_BACKOFF_MAX_SECONDS);
}

int64_t PeerBackoffSeconds(int nFailures) {
    return DoublingBackoff(nFailures, ORV_PEER_BACKOFF_MAX_SECONDS);
}

// Splits the free slots between preferred and random dials. Below the maximum, about three in ten
// are random but at least one: 7 slots give 21 / 10 = 2 random and 5 preferred, 6 slots give 1 and
// 5, and a single slot goes to the random draw. With no free slot the total keeps its initial
// value, which the caller tests.
CDialBudget DiscoveryDialBudget(int nPeers) {
    const int nSlots = ORV_DISCOVERY_TARGET_PEERS - nPeers;
    CDialBudget budget;
    if (nSlots >= ORV_DISCOVERY_MAX_DIALS) {
        budget.nTotal = ORV_DISCOVERY_MAX_DIALS;
        budget.nRandom = 3;
    } else if (nSlots >= 1) {
        budget.nTotal = nSlots;
        budget.nRandom = 3 * nSlots >= 20 ? 3 * nSlots / 10 : 1;
    }
    budget.nPreferred = budget.nTotal - budget.nRandom;
    return budget;
}

bool RelayInBackoff(const std::string& strUrl, int64_t nNow) {
    LOCK(csRelayBackoff);
    auto it = mapRelayBackoff.find(strUrl);
    // The comparison is strict, so a relay is tried again in the very second its retry time is
    // reached.
    return it != mapRelayBackoff.end() && it->second.nRetryAt > nNow;
}

void RecordRelayPass(const std::string& strUrl, bool fConnected, int64_t nNow) {
    LOCK(csRelayBackoff);
    if (!fConnected) {
        // Creates the entry on a first failure. A third failure in a row at time 1000 sets the
        // retry time to 1120, unless the cap is below 120 s.
        CRelayBackoff& backoff = mapRelayBackoff[strUrl];
        ++backoff.nFailures;
        const int64_t nDelay = RelayBackoffSeconds(backoff.nFailures);
        backoff.nRetryAt = nNow + nDelay;
        LOG_RATE_LIMITED("nostr", "Nostr: %s unreachable (%d in a row), not retrying for %ds\n",
                         strUrl.c_str(), backoff.nFailures, static_cast<int>(nDelay));
        return;
    }
    auto it = mapRelayBackoff.find(strUrl);
    if (it == mapRelayBackoff.end()) return;
    if (it->second.nFailures > 0)
        LOG_RATE_LIMITED("nostr", "Nostr: %s answering again after %d failure(s)\n", strUrl.c_str(),
                         it->second.nFailures);
    // Dropping the whole entry forgets the count too, so the next failure starts again from the
    // shortest delay.
    mapRelayBackoff.erase(it);
}

// Picks the addresses to dial in this cycle, preferred ones first and random ones after. It also
// purges stale entries from mapDiscoveredPeers, even when no slot is free and the result is empty.
std::vector<std::string> ChooseDiscoveredPeers(int nPeers, int64_t nNow) {
    const int64_t nCutoff = nNow - ORV_DISCOVERED_PEER_FRESH_SECONDS;
    std::vector<std::pair<std::string, int64_t>> vFresh;
    size_t nTotal = 0;
    {
        // Released at the end of this block, before csDialState is taken below, so the two locks
        // are not nested here.
        LOCK(csDiscoveredPeers);
        // Taken before the purge, so that subtracting the fresh peers gives the number of stale
        // ones for the log.
        nTotal = mapDiscoveredPeers.size();
        for (auto it = mapDiscoveredPeers.begin(); it != mapDiscoveredPeers.end();) {
            if (it->second >= nCutoff) {
                vFresh.emplace_back(it->first, it->second);
                ++it;
            } else {
                it = mapDiscoveredPeers.erase(it);
            }
        }
    }
    if (!vFresh.empty())
        LOG_RATE_LIMITED("nostr", "Nostr: %d fresh peers, %d stale (of %d total)\n",
                         static_cast<int>(vFresh.size()), static_cast<int>(nTotal - vFresh.size()),
                         static_cast<int>(nTotal));
    // Newest first; equal times keep the address order, so the choice is the same on every run.
    std::stable_sort(vFresh.begin(), vFresh.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });

    const CDialBudget budget = DiscoveryDialBudget(nPeers);
    std::vector<std::string> vChosen;
    if (budget.nTotal <= 0) return vChosen;

    LOCK(csDialState);
    // Preferred: peers reached before, then peers never tried, then the rest by fewest failures.
    std::vector<std::string> vReached, vUntried;
    // Holds the failure count beside the address. The sort on it is stable, so peers with equal
    // counts stay newest first, as the other two groups already are.
    std::vector<std::pair<int, std::string>> vFailing;
    for (const auto& [strAddress, nSeen] : vFresh) {
        if (setDialedOk.count(strAddress)) {
            vReached.push_back(strAddress);
        } else if (auto it = mapDialFailures.find(strAddress); it == mapDialFailures.end()) {
            vUntried.push_back(strAddress);
        } else {
            vFailing.emplace_back(it->second, strAddress);
        }
    }
    std::stable_sort(vFailing.begin(), vFailing.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> vCandidates = std::move(vReached);
    vCandidates.insert(vCandidates.end(), vUntried.begin(), vUntried.end());
    for (auto& [nFailures, strAddress] : vFailing) vCandidates.push_back(std::move(strAddress));

    for (const std::string& strAddress : vCandidates) {
        if (static_cast<int>(vChosen.size()) >= budget.nPreferred || nPeers > ORV_DISCOVERY_TARGET_PEERS - 1)
            break;
        // A candidate still waiting out its backoff is passed over without using up a preferred
        // slot; the next in line gets it.
        if (RetryTimeHasCome(strAddress, nNow)) vChosen.push_back(strAddress);
    }

    // Random: a fair draw among the fresh peers left whose time has come.
    std::vector<std::string> vEligible;
    for (const auto& [strAddress, nSeen] : vFresh) {
        // Preferred candidates that missed the cut take part in the draw as well; leaving out
        // those already chosen keeps an address from being dialled twice.
        if (std::find(vChosen.begin(), vChosen.end(), strAddress) == vChosen.end() &&
            RetryTimeHasCome(strAddress, nNow))
            vEligible.push_back(strAddress);
    }
    // Random draws do not make up for unfilled preferred slots, so fewer than budget.nTotal
    // addresses may come back.
    const size_t nDraws = std::min(vEligible.size(), static_cast<size_t>(budget.nRandom));
    for (size_t k = 0; k < nDraws; k++) {
        // Peers already connected count along with those chosen, so that even if every dial
        // succeeds the total stays within ORV_DISCOVERY_TARGET_PEERS.
        if (nPeers + static_cast<int>(vChosen.size()) > ORV_DISCOVERY_TARGET_PEERS - 1 ||
            static_cast<int>(vChosen.size()) >= budget.nTotal)
            break;
        // A partial shuffle: draw k takes from positions k to the end and swaps its pick to the
        // front, so no address is drawn twice. With 5 eligible peers, the second draw picks among
        // positions 1 to 4.
        const size_t j = k + static_cast<size_t>(RandomBelow(vEligible.size() - k));
        std::swap(vEligible[k], vEligible[j]);
        vChosen.push_back(vEligible[k]);
    }
    return vChosen;
}

// Pairs the chosen addresses with their resolutions, in the order of choice. An address that did
// not resolve is charged a failure just like a failed dial, so it waits longer before it is chosen
// again.
std::vector<std::pair<std::string, OrvResolution>> RecordResolutions(
    const std::vector<std::string>& vChosen, const std::map<std::string, OrvResolution>& mapResolved,
    int64_t nNow) {
    std::vector<std::pair<std::string, OrvResolution>> vDial;
    LOCK(csDialState);
    for (const std::string& strAddress : vChosen) {
        auto it = mapResolved.find(strAddress);
        ChurnResolveResult(it != mapResolved.end());
        if (it != mapResolved.end())
            vDial.emplace_back(strAddress, it->second);
        else
            BackOffPeer(strAddress, nNow);
    }
    return vDial;
}

// Called from the dial threads, several of which may finish together, hence the lock. Success
// wipes the failure count and retry time and moves the address into the group that is preferred
// from then on.
void RecordDialOutcome(const std::string& strAddress, CPeer* pPeer, int64_t nNow) {
    LOCK(csDialState);
    if (!pPeer) {
        BackOffPeer(strAddress, nNow);
        return;
    }
    KeepDialledLink(pPeer);
    mapDialRetryAt.erase(strAddress);
    mapDialFailures.erase(strAddress);
    setDialedOk.insert(strAddress);
}

void ConnectDiscoveredOrvPeers() {
    const std::vector<std::string> vChosen =
        ChooseDiscoveredPeers(static_cast<int>(PeerCount()), NowSeconds());
    if (vChosen.empty()) return;

    // One attempt is counted per chosen address, matching the one result per address that
    // RecordResolutions reports.
    for (size_t i = 0; i < vChosen.size(); i++) ChurnResolveAttempt();
    std::map<std::string, OrvResolution> mapResolved;
    OrvResolveMany(vChosen, mapResolved);

    for (auto& [strAddress, resolution] : RecordResolutions(vChosen, mapResolved, NowSeconds())) {
        // A peer whose thread cannot be started is simply not dialled this cycle.
        StartFunctionThread([strAddress = std::move(strAddress), resolution = std::move(resolution)] {
            DialDiscoveredPeer(strAddress, resolution);
        });
    }
    // The result can be ignored, as ThreadNostrSeed checks fStopRequested right after this
    // returns.
    WaitSeconds(ORV_DISCOVERY_DIAL_PAUSE_SECONDS);
}

// Does nothing unless the node is in operator mode with its pool server running. Both
// ThreadNostrSeed and ThreadOrvPoolAnnouncer call it.
void AnnounceOwnPool() {
    if (nMineMode != MINE_OPERATOR) return;
    const nethooks::PoolServerStatus status = nethooks::CurrentPoolServerStatus();
    if (!status.fRunning) return;
    PoolAnnouncement announcement;
    announcement.strAddress = OwnOrvAddress();
    announcement.strName = strPoolName;
    announcement.strDashboardUrl = strPoolDashboardUrl;
    announcement.dFeePercent = dPoolFeePercent;
    announcement.nMiners = status.nMiners;
    announcement.nBlocks = status.nBlocks;
    announcement.dHashrate = status.dHashrate;
    // An announcement without an address or a pool name is not published.
    if (announcement.strAddress.empty() || announcement.strName.empty()) return;
    OrvPublishPoolAnnouncement(announcement);
}

void ThreadNostrSeed() {
    LOG_RATE_LIMITED("nostr", "ThreadNostrSeed started\n");
    if (!EnsureOrvIdentity()) {
        LOG_RATE_LIMITED("nostr", "Nostr: failed to initialize secp256k1 key\n");
        return;
    }
    std::string strPubkeyHex;
    {
        // The key is copied to text under the lock, and logging happens after it is released.
        LOCK(csOrvIdentity);
        strPubkeyHex = HexStr(orvIdentity.pubkey);
    }
    LOG_RATE_LIMITED("nostr", "Nostr: node pubkey = %s\n", strPubkeyHex.c_str());
    LOG_RATE_LIMITED("nostr", "Nostr: node .orv address = %s\n", OwnOrvAddress().c_str());

    // Waits a limited time for a meeting node to be registered, then carries on even without one.
    for (int i = 0; i < ORV_SEED_MEETING_NODE_WAIT_SECONDS && GetRegisteredMeetingNode().empty(); i++) {
        if (!SleepUnlessStopped(1000)) return;
    }
    // The loop above may end without having slept, so a stop request has to be looked for here
    // too.
    if (fStopRequested) return;
    CheckSelfResolve();

    while (!fStopRequested) {
        SeedFromRelays();
        if (fStopRequested) return;
        // Exceptions are contained step by step, so a failed dial round does not prevent the
        // announcement or end the thread.
        RunLoggingExceptions("ConnectDiscoveredOrvPeers", ConnectDiscoveredOrvPeers);
        if (fStopRequested) return;
        RunLoggingExceptions("OrvPublishPoolAnnouncement", AnnounceOwnPool);
        // The peer count is read afresh after the dials, so a node that has just found its first
        // peer already takes the pause for connected nodes.
        if (!WaitSeconds(PeerCount() == 0 ? ORV_DISCOVERY_CYCLE_PAUSE_ALONE_SECONDS
                                          : ORV_DISCOVERY_CYCLE_PAUSE_SECONDS))
            return;
    }
}

void ThreadOrvPoolAnnouncer() {
    LOG_RATE_LIMITED("pool", "ThreadOrvPoolAnnouncer started\n");
    while (!fStopRequested) {
        // Announces at once on starting, then after each wait; an exception costs one announcement
        // and not the thread.
        RunLoggingExceptions("OrvPublishPoolAnnouncement", AnnounceOwnPool);
        if (!WaitSeconds(ORV_POOL_ANNOUNCE_SECONDS)) return;
    }
}

// Forgets all relay and peer backoff and which peers were reached. The locks are taken one after
// the other, and mapDiscoveredPeers is left untouched.
void ResetDiscoveryDialState() {
    {
        LOCK(csRelayBackoff);
        mapRelayBackoff.clear();
    }
    LOCK(csDialState);
    setDialedOk.clear();
    mapDialFailures.clear();
    mapDialRetryAt.clear();
}
