// Hostile peers against a running node on 127.0.0.1, each in a thread of its own until it is stopped,
// and a clean peer that keeps asking the node for a block and times every answer. Shared by the
// integration test that holds the node to its bounds and the benchmark that prints its figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/uint256.h"
#include "support/wire_peer.h"

namespace orvtest {

// How long any one wait of these peers may take.
constexpr int kPeerWaitMs = 10'000;

// What an attack did, read while it runs or after it stopped.
struct AttackCounts {
    std::atomic<uint64_t> nMessages{0};  // messages written whole
    std::atomic<uint64_t> nItems{0};     // inventory entries in them
    std::atomic<int> nLinksUp{0};        // links past the handshake
    std::atomic<int> nLinksRefused{0};   // links the node closed or never answered
};

// One attack in its thread; the destructor stops it and closes its links.
class PeerAttack {
public:
    using Body = std::function<void(std::stop_token, AttackCounts&)>;
    explicit PeerAttack(Body body);
    ~PeerAttack() { Stop(); }
    PeerAttack(const PeerAttack&) = delete;
    PeerAttack& operator=(const PeerAttack&) = delete;

    void Stop();
    const AttackCounts& Counts() const { return *pCounts_; }

private:
    std::unique_ptr<AttackCounts> pCounts_ = std::make_unique<AttackCounts>();
    std::jthread thread_;
};

// From strSourceIp, "getdata" messages that each list hashBlock 10,000 times, again and again, reading
// nothing the node sends back.
std::unique_ptr<PeerAttack> StartGetDataFlood(uint16_t nPort, const uint256& hashBlock,
                                              const std::string& strSourceIp);
// From strSourceIp, "inv" messages of 50,000 random transaction hashes each, as fast as the node takes
// them, throwing away what it sends back.
std::unique_ptr<PeerAttack> StartInvFlood(uint16_t nPort, const std::string& strSourceIp);
// nLinks connections, the i-th from 127.0.0.(nFirstHost + i), each announcing our clock plus
// nOffsetSeconds; held open (their input thrown away) until stopped.
std::unique_ptr<PeerAttack> StartClockCrowd(uint16_t nPort, int nLinks, int nFirstHost,
                                            int64_t nOffsetSeconds);

// A "tx" payload of at least nBytes (one input spending an output that does not exist, many small
// outputs: well formed, and too large for the memory pool) and its transaction hash.
std::vector<unsigned char> OversizeTransaction(size_t nBytes, uint256& hashTx);

// The clean peer: from strSourceIp, past the handshake, it asks for hashBlock every nIntervalMs and
// records how long each "block" took to come; it also keeps every transaction hash the node announces.
class CleanPeer {
public:
    CleanPeer() = default;
    ~CleanPeer() { Stop(); }
    CleanPeer(const CleanPeer&) = delete;
    CleanPeer& operator=(const CleanPeer&) = delete;

    // Connects and learns the hashes of the node's best chain (after the genesis block); false when the
    // node did not serve it.
    bool Start(uint16_t nPort, const std::string& strSourceIp, int nIntervalMs);
    void Stop();

    // The best chain's block hashes from height 1 on, as the node announced them.
    const std::vector<uint256>& ChainHashes() const { return vHashes_; }
    // The answer times in milliseconds since the last call (and clears them); a request that got no
    // answer within kPeerWaitMs counts as -1.
    std::vector<double> TakeAnswerTimes();
    bool TransactionAnnounced(const uint256& hashTx) const;
    bool Running() const { return thread_.joinable(); }

private:
    void Run(std::stop_token stop, int nIntervalMs);

    WirePeer peer_;
    std::vector<uint256> vHashes_;
    std::jthread thread_;
    mutable std::mutex cs_;
    std::vector<double> vAnswerMs_;
    std::set<uint256> setTxAnnounced_;
};

}  // namespace orvtest
