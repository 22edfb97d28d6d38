/*
 * Builds the report in two steps: TakeDiagnosticsSnapshot copies the values out of the running
 * node, then FormatDiagnosticsReport turns that copy into text. Locks are taken only in the first
 * step, each for a short block, so the slower text building holds up neither the chain nor the
 * peers. The Append functions each add one section to the same string and read live state only
 * through the snapshot. A new item therefore needs a snapshot field, a read in the first step and
 * a line in the second.
 */
#include "net/diagnostics.h"

#include <algorithm>
#include <climits>

#include "chain/chainstate.h"
#include "consensus/randomx_pow.h"
#include "net/net.h"
#include "net/netthreads.h"
#include "net/peer.h"
#include "runtime/sync.h"
#include "runtime/util.h"

namespace {

// The peer table's address and relay columns are cut to this width.
constexpr size_t PEER_COLUMN_WIDTH = 28;
// RandomX memory: the fast-mode dataset or the light-mode cache, plus each miner's scratchpad.
constexpr int FAST_MODE_MEGABYTES = 2080;
constexpr int LIGHT_MODE_MEGABYTES = 256;
constexpr int MEGABYTES_PER_MINER = 2;

// Texts from outside (a peer's relay, a failed dial's meeting node from someone's descriptor) go into
// the log: a control character in one must not start a line of its own there.
std::string Printable(std::string str) {
    for (char& c : str) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the "below 0x20"
        // test; the cast keeps them, and so UTF-8 text, unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return str;
}

// The time since nTime; "never" when nTime is 0. A time ahead of nNow (the clock was set back) is 0s ago.
std::string SinceText(int64_t nNow, int64_t nTime) {
    if (nTime == 0) return FormatDuration(-1);
    // Without the floor, a time one second ahead would give -1, the very value that prints as
    // "never".
    return FormatDuration(std::max<int64_t>(nNow - nTime, 0));
}

// The report prints 64-bit counts with %lld. Capping at LLONG_MAX keeps a huge unsigned count from
// turning negative in the conversion.
long long AsLongLong(uint64_t n) {
    return static_cast<long long>(std::min<uint64_t>(n, LLONG_MAX));
}

void AppendSummary(std::string& str, const CDiagnosticsSnapshot& s) {
    str += "Orvalith node diagnostics\n";
    str += StrFormat("  uptime            %s\n", SinceText(s.nNow, s.nNetworkStartTime).c_str());
    if (s.nMedianPeerHeight < 0) {
        str += StrFormat("  height            %d  (no peer has said where it is)\n", s.nBestHeight);
    } else {
        // With a best height of 95 and a median of 100 this reads "behind by 5"; at 100 or above
        // it reads "level or ahead".
        const std::string strWhere = s.nBestHeight < s.nMedianPeerHeight
                                         ? StrFormat("behind by %d", s.nMedianPeerHeight - s.nBestHeight)
                                         : std::string("level or ahead");
        str += StrFormat("  height            %d  (peers report %d, %s)\n", s.nBestHeight,
                         s.nMedianPeerHeight, strWhere.c_str());
    }
    const int nHeld = static_cast<int>(s.vPeers.size());
    const int nInbound = static_cast<int>(std::count_if(
        s.vPeers.begin(), s.vPeers.end(), [](const CPeerDiagnostics& p) { return p.fInbound; }));
    str +=
        StrFormat("  peers held        %d  (%d inbound, %d outbound)\n", nHeld, nInbound, nHeld - nInbound);
    // The warning appears as soon as fewer peers are watched than held, for example 60 watched of
    // 64 held.
    str += StrFormat("  peers watched     %d of %d that select() can hold%s\n", s.nPeersWatched,
                     MAX_SELECT_PEERS, s.nPeersWatched < nHeld ? "   <-- NOT ALL PEERS ARE BEING READ" : "");
    // Handled apart because the percentage below divides by this count. With 200 blocks received
    // and 3 of them without a parent, the other branch prints 1.5%.
    if (s.nBlocksReceived == 0) {
        str += "  blocks received   0\n";
    } else {
        str += StrFormat(
            "  blocks received   %lld  (%lld arrived without a parent, %.1f%%)\n",
            AsLongLong(s.nBlocksReceived), AsLongLong(s.nOrphanBlocksReceived),
            100.0 * static_cast<double>(s.nOrphanBlocksReceived) / static_cast<double>(s.nBlocksReceived));
    }
    std::string strMining = ", not mining";
    if (s.nMinerThreads > 0) {
        // An estimate, not a measurement: one shared base plus a scratchpad per thread. Four
        // threads give 2080 + 2 * 4 = 2088 MB in fast mode and 256 + 8 = 264 MB in light mode.
        const int nBase = s.fRandomXFast ? FAST_MODE_MEGABYTES : LIGHT_MODE_MEGABYTES;
        strMining = StrFormat(", mining on %d thread(s), about %d MB", s.nMinerThreads,
                              nBase + MEGABYTES_PER_MINER * s.nMinerThreads);
    }
    str += StrFormat("  proof of work     %s mode%s\n",
                     s.fRandomXFast ? "fast (2 GB dataset)" : "light (256 MB cache)", strMining.c_str());
}

void AppendSockets(std::string& str, const CDiagnosticsSnapshot& s) {
    // Shared by the site rows and the TOTAL row so that their columns line up; the heading text
    // and the untagged row below repeat these widths by hand and must change with it.
    static const char* const pszRow = "  %-24s %8lld %8lld %8lld %13lld %12lld\n";
    str += "\n  sockets by where they were created\n";
    str += "  site                       opened   closed     live  close failed  live unconn\n";
    long long nOpened = 0, nClosed = 0, nFailed = 0, nUnconnected = 0;
    for (int nSite = 0; nSite < SOCKET_SITE_COUNT; ++nSite) {
        const SocketSiteCounters& site = s.sockets.vSites[nSite];
        // The sums are taken before the skip below, so TOTAL also covers sites that get no row of
        // their own.
        nOpened += AsLongLong(site.nOpened);
        nClosed += AsLongLong(site.nClosed);
        nFailed += AsLongLong(site.nCloseFailed);
        nUnconnected += AsLongLong(s.vLiveUnconnected[nSite]);
        if (site.nOpened == 0) continue;
        // The live column is derived: 12 opened and 9 closed shows 3. The capped values are
        // signed, so a site with more closes than opens shows a negative number instead of
        // wrapping round.
        str += StrFormat(pszRow, SocketSiteName(nSite), AsLongLong(site.nOpened), AsLongLong(site.nClosed),
                         AsLongLong(site.nOpened) - AsLongLong(site.nClosed), AsLongLong(site.nCloseFailed),
                         AsLongLong(s.vLiveUnconnected[nSite]));
    }
    // These closes belong to no site, so they stay out of TOTAL and do not lower its live figure.
    str += StrFormat("  %-24s %8s %8lld %8s %13s %12s\n", "closed but never tagged", "-",
                     AsLongLong(s.sockets.nClosedNeverTagged), "-", "-", "-");
    str += StrFormat(pszRow, "TOTAL", nOpened, nClosed, nOpened - nClosed, nFailed, nUnconnected);

    if (nFailed > 0) {
        str += "  close failures by code\n";
        for (int nSite = 0; nSite < SOCKET_SITE_COUNT; ++nSite) {
            const SocketSiteCounters& site = s.sockets.vSites[nSite];
            if (site.nCloseFailed == 0) continue;
            std::string strCodes;
            // Each entry is an error code and how often it occurred: code 5 once and code 9 twice
            // reads "5 x1, 9 x2".
            for (const auto& [nErrno, nCount] : site.mapCloseErrno)
                strCodes += StrFormat("%s%d x%lld", strCodes.empty() ? "" : ", ", nErrno, AsLongLong(nCount));
            str += StrFormat("  %-24s %s\n", SocketSiteName(nSite), strCodes.c_str());
        }
    }
    // A reused number means some code dropped a socket without CloseSocket: worth seeing whether or not
    // any close failed.
    for (int nSite = 0; nSite < SOCKET_SITE_COUNT; ++nSite) {
        const uint64_t nReused = s.sockets.vSites[nSite].nReused;
        if (nReused != 0)
            str += StrFormat("  handle reused while %s still claimed it: %lld\n", SocketSiteName(nSite),
                             AsLongLong(nReused));
    }
}

void AppendChurn(std::string& str, const COrvChurnStats& c) {
    str += "\n  .orv churn\n";
    str += StrFormat("  resolves          %lld attempts, %lld ok, %lld no descriptor\n",
                     static_cast<long long>(c.nResolveAttempts), static_cast<long long>(c.nResolved),
                     static_cast<long long>(c.nNoDescriptor));
    str += StrFormat("  outbound dials    %lld attempts, %lld ok, %lld failed\n",
                     static_cast<long long>(c.nDialAttempts), static_cast<long long>(c.nDialsOk),
                     static_cast<long long>(c.nDialsFailed));
    str += StrFormat("  rendezvous local  register ok/fail %lld/%lld, pair ok/drop %lld/%lld\n",
                     static_cast<long long>(c.nRegisterOk), static_cast<long long>(c.nRegisterFailed),
                     static_cast<long long>(c.nPairOk), static_cast<long long>(c.nPairDropped));
    str += StrFormat("  handshake grace   silent %lld, no recv %lld, no send %lld\n",
                     static_cast<long long>(c.nGraceSilent), static_cast<long long>(c.nGraceNoRecv),
                     static_cast<long long>(c.nGraceNoSend));
    // Both texts stay empty until their first event, and the line is then left out.
    if (!c.strLastDialFailure.empty())
        str += StrFormat("  last dial failure %s\n", Printable(c.strLastDialFailure).c_str());
    if (!c.strLastHandshake.empty())
        str += StrFormat("  last handshake    %s\n", Printable(c.strLastHandshake).c_str());
}

void AppendPeers(std::string& str, const CDiagnosticsSnapshot& s) {
    str += "\n  peer                          dir  height   last recv   last send   unsent  via\n";
    for (const CPeerDiagnostics& p : s.vPeers) {
        // The column is printed with %7d, so the 64-bit size is capped to what an int can hold.
        const int nUnsent = static_cast<int>(std::min<uint64_t>(p.nUnsent, INT_MAX));
        str +=
            StrFormat("  %-28s %-4s %6d  %10s  %10s  %7d  %s\n",
                      p.strAddress.substr(0, PEER_COLUMN_WIDTH).c_str(), p.fInbound ? "in" : "out", p.nHeight,
                      SinceText(s.nNow, p.nLastRecvTime).c_str(), SinceText(s.nNow, p.nLastSendTime).c_str(),
                      nUnsent, Printable(p.strMeetingNode.substr(0, PEER_COLUMN_WIDTH)).c_str());
    }
}

// One peer's row. Requires csPeers; takes its csSend only if it is free.
CPeerDiagnostics DescribePeer(CPeer& peer) {
    CPeerDiagnostics d;
    d.strAddress = peer.addrPeer.ToString();
    d.fInbound = peer.fInboundLink;
    d.nHeight = peer.nPeerHeight;
    d.nLastRecvTime = peer.nLastRecvTime;
    d.nLastSendTime = peer.nLastSendTime;
    {
        // The inner block gives csSend back at once. When the try fails, nUnsent keeps its default
        // of 0 and the rest of the row is still filled in.
        CTryLockGuard lockSend(peer.csSend);
        if (lockSend) d.nUnsent = peer.ssSend.size();
    }
    d.strMeetingNode = peer.strMeetingNode;
    return d;
}

}  // namespace

CDiagnosticsSnapshot TakeDiagnosticsSnapshot() {
    CDiagnosticsSnapshot s;
    s.nNow = NowSeconds();
    s.nNetworkStartTime = nNetworkStartTime;
    {
        // This block ends before csPeers is taken, so the two locks are never held together here.
        LOCK(csChain);
        s.nBestHeight = nBestChainHeight;
    }
    {
        LOCK(csPeers);
        s.nMedianPeerHeight = MedianPeerHeight();  // csPeers again, within this hold: one view of the list
        s.vPeers.reserve(vPeers.size());
        // Each row is a copy made under csPeers. No CPeer pointer leaves this block, so formatting
        // cannot touch a peer that has since been destroyed.
        for (CPeer* pPeer : vPeers) s.vPeers.push_back(DescribePeer(*pPeer));
    }
    s.nPeersWatched = nPeersWatched;
    s.nBlocksReceived = nBlocksReceived;
    s.nOrphanBlocksReceived = nOrphanBlocksReceived;
    s.fRandomXFast = IsRandomXFastMode();
    s.nMinerThreads = nethooks::MinerThreadCount();
    // The counters and the unconnected count come from two separate reads. A socket opened or
    // closed in between can make their columns disagree slightly.
    s.sockets = GetSocketAccounting();
    s.vLiveUnconnected = CountUnconnectedSockets();
    s.churn = GetOrvChurnStats();
    return s;
}

std::string FormatDiagnosticsReport(const CDiagnosticsSnapshot& snapshot) {
    std::string str;
    // The order of these calls is the order of the sections; the peer table comes last because its
    // length varies with the number of peers.
    AppendSummary(str, snapshot);
    AppendSockets(str, snapshot);
    AppendChurn(str, snapshot.churn);
    AppendPeers(str, snapshot);
    return str;
}

std::string BuildDiagnosticsReport() {
    return FormatDiagnosticsReport(TakeDiagnosticsSnapshot());
}
