#include "support/peer_attacks.h"

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "consensus/transaction.h"
#include "runtime/util.h"

namespace orvtest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t INV_TX = 1;
constexpr int32_t INV_BLOCK = 2;
// As many entries as the node takes in one "inv".
constexpr size_t INV_FLOOD_ITEMS = 50'000;
// How often one "getdata" of the flood lists its block.
constexpr size_t GETDATA_FLOOD_REPEATS = 10'000;
// Each write of a flood waits at most this long, so that a stop is seen soon.
constexpr int kFloodWriteMs = 100;

double MillisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

PeerAttack::PeerAttack(Body body)
    : thread_([this, body = std::move(body)](std::stop_token stop) { body(stop, *pCounts_); }) {}

void PeerAttack::Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

std::unique_ptr<PeerAttack> StartGetDataFlood(uint16_t nPort, const uint256& hashBlock,
                                              const std::string& strSourceIp) {
    return std::make_unique<PeerAttack>([=](std::stop_token stop, AttackCounts& counts) {
        WirePeer peer;
        if (!peer.Handshake(nPort, strSourceIp, NowSeconds(), kPeerWaitMs)) {
            ++counts.nLinksRefused;
            return;
        }
        ++counts.nLinksUp;
        const std::vector<unsigned char> vchRequest =
            InvPayload(INV_BLOCK, std::vector<uint256>(GETDATA_FLOOD_REPEATS, hashBlock));
        while (!stop.stop_requested() && peer.Connected()) {
            // Whole requests only: while the node does not take what is queued, nothing is added.
            if (peer.Unsent() > 0) {
                peer.Flush(kFloodWriteMs);
                continue;
            }
            peer.Send("getdata", vchRequest, kFloodWriteMs);
            ++counts.nMessages;
            counts.nItems += GETDATA_FLOOD_REPEATS;
        }
    });
}

std::unique_ptr<PeerAttack> StartInvFlood(uint16_t nPort, const std::string& strSourceIp) {
    return std::make_unique<PeerAttack>([=](std::stop_token stop, AttackCounts& counts) {
        WirePeer peer;
        if (!peer.Handshake(nPort, strSourceIp, NowSeconds(), kPeerWaitMs)) {
            ++counts.nLinksRefused;
            return;
        }
        ++counts.nLinksUp;
        std::mt19937_64 rng(std::random_device{}());
        std::vector<uint256> vHashes(INV_FLOOD_ITEMS);
        while (!stop.stop_requested() && peer.Connected()) {
            peer.Drain();
            if (peer.Unsent() > 0) {
                peer.Flush(kFloodWriteMs);
                continue;
            }
            for (uint256& hash : vHashes) {
                for (size_t i = 0; i < hash.size(); i += 8) {
                    const uint64_t n = rng();
                    std::memcpy(hash.data() + i, &n, 8);
                }
            }
            peer.Send("inv", InvPayload(INV_TX, vHashes), kFloodWriteMs);
            ++counts.nMessages;
            counts.nItems += vHashes.size();
        }
    });
}

std::unique_ptr<PeerAttack> StartClockCrowd(uint16_t nPort, int nLinks, int nFirstHost,
                                            int64_t nOffsetSeconds) {
    return std::make_unique<PeerAttack>([=](std::stop_token stop, AttackCounts& counts) {
        std::vector<WirePeer> vPeers;
        vPeers.reserve(static_cast<size_t>(nLinks));
        for (int i = 0; i < nLinks && !stop.stop_requested(); ++i) {
            const std::string strSource = "127.0.0." + std::to_string(nFirstHost + i);
            WirePeer peer;
            // A node that is full closes the link before its "version": counted as refused.
            if (peer.Handshake(nPort, strSource, NowSeconds() + nOffsetSeconds, 2'000)) {
                ++counts.nLinksUp;
                ++counts.nMessages;
                vPeers.push_back(std::move(peer));
            } else {
                ++counts.nLinksRefused;
            }
        }
        while (!stop.stop_requested()) {
            for (WirePeer& peer : vPeers) peer.Drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

std::vector<unsigned char> OversizeTransaction(size_t nBytes, uint256& hashTx) {
    CTransaction tx;
    CTxIn in;
    in.prevout.hash = uint256(0x5eedULL);
    in.prevout.n = 0;
    const unsigned char chTrue = 0x51;
    in.scriptSig = CScript(&chTrue, &chTrue + 1);
    tx.vin.push_back(in);
    // Pay-to-key-hash outputs of one unit each, to distinct key hashes.
    for (uint32_t n = 0; SerializedLength(tx, STREAM_NET) < nBytes; ++n) {
        // OP_DUP OP_HASH160 <20 bytes> OP_EQUALVERIFY OP_CHECKSIG, the key hash counting up.
        std::array<unsigned char, 25> script{0x76, 0xa9, 0x14};
        for (int i = 0; i < 4; ++i) script[3 + i] = static_cast<unsigned char>(n >> (8 * i));
        script[23] = 0x88;
        script[24] = 0xac;
        tx.vout.emplace_back(1, CScript(script.data(), script.data() + script.size()));
    }
    hashTx = tx.GetHash();
    CDataStream ss(0);
    ss << tx;
    return {ss.begin(), ss.end()};
}

bool CleanPeer::Start(uint16_t nPort, const std::string& strSourceIp, int nIntervalMs) {
    if (!peer_.Handshake(nPort, strSourceIp, NowSeconds(), kPeerWaitMs)) return false;
    if (!peer_.Send("getblocks", GetBlocksFromGenesisPayload(), kPeerWaitMs)) return false;
    // The node announces its chain in one or more "inv" messages; its height says how many to expect.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPeerWaitMs);
    while (static_cast<int>(vHashes_.size()) < peer_.NodeHeight() && Clock::now() < deadline) {
        WireMessage msg;
        if (!peer_.ReadUntil("inv", msg, kPeerWaitMs)) return false;
        for (const uint256& hash : HashesOfInv(msg.vchPayload, INV_BLOCK)) vHashes_.push_back(hash);
    }
    if (vHashes_.empty() || static_cast<int>(vHashes_.size()) < peer_.NodeHeight()) return false;
    thread_ = std::jthread([this, nIntervalMs](std::stop_token stop) { Run(stop, nIntervalMs); });
    return true;
}

void CleanPeer::Stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    peer_.Close();
}

void CleanPeer::Run(std::stop_token stop, int nIntervalMs) {
    const uint256 hashAsked = vHashes_.back();
    while (!stop.stop_requested()) {
        const auto start = Clock::now();
        double nAnswerMs = -1;
        if (peer_.Send("getdata", InvPayload(INV_BLOCK, {hashAsked}), kPeerWaitMs)) {
            WireMessage msg;
            while (peer_.Read(msg, static_cast<int>(kPeerWaitMs - MillisSince(start)))) {
                if (msg.strCommand == "inv") {
                    std::lock_guard lock(cs_);
                    for (const uint256& hash : HashesOfInv(msg.vchPayload, INV_TX))
                        setTxAnnounced_.insert(hash);
                } else if (msg.strCommand == "block") {
                    nAnswerMs = MillisSince(start);
                    break;
                }
            }
        }
        {
            std::lock_guard lock(cs_);
            vAnswerMs_.push_back(nAnswerMs);
        }
        if (!peer_.Connected()) return;
        const auto next = start + std::chrono::milliseconds(nIntervalMs);
        while (!stop.stop_requested() && Clock::now() < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<double> CleanPeer::TakeAnswerTimes() {
    std::lock_guard lock(cs_);
    return std::exchange(vAnswerMs_, {});
}

bool CleanPeer::TransactionAnnounced(const uint256& hashTx) const {
    std::lock_guard lock(cs_);
    return setTxAnnounced_.count(hashTx) > 0;
}

}  // namespace orvtest
