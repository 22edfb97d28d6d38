// The node diagnostics report: a multi-line health text of uptime, chain height against the peers,
// peer counts, block arrivals, the proof-of-work mode, the socket census by creation site, the overlay
// churn and a table of the connected peers. Defines no globals and keeps no state: each report reads
// the chain, the peer list, the socket registry, the miner count and the churn statistics afresh. Run
// by the socket thread (through nethooks::BuildDiagnosticsReport, net/netthreads.h), which also logs it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "net/churn.h"
#include "runtime/sockets.h"

// One listed peer as the report shows it.
struct CPeerDiagnostics {
    std::string strAddress;  // the peer's address text
    bool fInbound = false;
    int nHeight = -1;
    int64_t nLastRecvTime = 0;   // 0 = never
    int64_t nLastSendTime = 0;   // 0 = never
    uint64_t nUnsent = 0;        // 0 as well when its send stream was busy
    std::string strMeetingNode;  // empty for plain TCP peers
};

// Everything one report says, read at one moment.
struct CDiagnosticsSnapshot {
    int64_t nNow = 0;
    int64_t nNetworkStartTime = 0;  // 0 when the network never started
    int nBestHeight = -1;
    int nMedianPeerHeight = -1;  // -1 when no peer has said where it is
    int nPeersWatched = 0;
    uint64_t nBlocksReceived = 0;
    uint64_t nOrphanBlocksReceived = 0;
    bool fRandomXFast = false;
    int nMinerThreads = 0;
    SocketAccounting sockets;
    std::array<uint64_t, SOCKET_SITE_COUNT> vLiveUnconnected{};
    COrvChurnStats churn;
    std::vector<CPeerDiagnostics> vPeers;  // every peer of vPeers, in its order
};

// Reads the inputs of a report. Takes csChain alone for the best height; then csPeers once for the peer
// counts, the median height and the peer table, try-locking each peer's csSend (a busy stream counts
// as 0 unsent bytes, so the caller never waits for a peer); then the socket registry twice (counters,
// then the getpeername walk), the miner count and the churn statistics, each alone. Call with no lock
// held, from the socket thread: it is the only thread that destroys peers.
CDiagnosticsSnapshot TakeDiagnosticsSnapshot();

// The report text of a snapshot, every line ending in "\n". Never fails.
std::string FormatDiagnosticsReport(const CDiagnosticsSnapshot& snapshot);

// FormatDiagnosticsReport(TakeDiagnosticsSnapshot()), under the same rules.
std::string BuildDiagnosticsReport();
