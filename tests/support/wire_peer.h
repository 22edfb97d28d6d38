// A peer of a running node played by a test or a benchmark over plain TCP on 127.0.0.1: it connects
// from a chosen loopback source address, learns the network's message start from the node's own
// "version", answers with a "version" of its own (any clock it likes), and sends and reads framed
// messages with deadlines. Writes never block past their deadline, so a peer the node stops reading
// from gives up instead of hanging. Also the resident memory of a process, read from /proc.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/serialize.h"
#include "runtime/uint256.h"

namespace orvtest {

struct WireMessage {
    std::string strCommand;
    std::vector<unsigned char> vchPayload;
};

class WirePeer {
public:
    WirePeer() = default;
    ~WirePeer();
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;
    WirePeer(WirePeer&& other) noexcept;
    WirePeer& operator=(WirePeer&& other) noexcept;

    // Connects to 127.0.0.1:nPort from strSourceIp (any 127.x.y.z) and waits up to nTimeoutMs for the
    // node's "version", whose message start every later message uses. False when the node refused or
    // closed the link, or sent something else first.
    bool Connect(uint16_t nPort, const std::string& strSourceIp, int nTimeoutMs);
    // Connect, then our own "version" carrying nPeerTime as our clock and height 0.
    bool Handshake(uint16_t nPort, const std::string& strSourceIp, int64_t nPeerTime, int nTimeoutMs);

    // Frames one message behind whatever is still unsent and writes for up to nTimeoutMs. False when
    // bytes are left unsent (the node stopped reading: they stay queued, whole messages in order, for
    // Flush or the next Send) or the link failed (then it is closed).
    bool Send(const std::string& strCommand, const std::vector<unsigned char>& vchPayload, int nTimeoutMs);
    bool Flush(int nTimeoutMs);
    size_t Unsent() const { return vchOut_.size(); }
    // The next whole message within nTimeoutMs; false on time-out, end of stream or a malformed header.
    bool Read(WireMessage& msg, int nTimeoutMs);
    // Reads until a message with strCommand arrives (others are dropped) or nTimeoutMs passes.
    bool ReadUntil(const std::string& strCommand, WireMessage& msg, int nTimeoutMs);
    // Reads and throws away whatever has arrived, without waiting; false once the link has ended.
    bool Drain();
    // True when the node has closed the link (or it failed), waiting up to nTimeoutMs for that.
    bool ClosedByNode(int nTimeoutMs);

    bool Connected() const { return hSock_ >= 0; }
    void Close();
    // The node's "version": its clock and its height.
    int64_t NodeTime() const { return nNodeTime_; }
    int32_t NodeHeight() const { return nNodeHeight_; }

private:
    bool FillTo(size_t nBytes, std::chrono::steady_clock::time_point deadline);

    int hSock_ = -1;
    std::array<unsigned char, 4> start_{};
    std::vector<unsigned char> vchIn_;
    std::vector<unsigned char> vchOut_;
    int64_t nNodeTime_ = 0;
    int32_t nNodeHeight_ = -1;
};

// Payloads of the messages the tests send.
std::vector<unsigned char> VersionPayload(int64_t nPeerTime, int32_t nHeight);
// One inventory entry per hash, all of nType (1 transaction, 2 block).
std::vector<unsigned char> InvPayload(int32_t nType, const std::vector<uint256>& vHashes);
// "getblocks" from the genesis block on (an empty locator) to the end of the node's best chain.
std::vector<unsigned char> GetBlocksFromGenesisPayload();
// The hashes of an "inv" or "getdata" payload with the given type.
std::vector<uint256> HashesOfInv(const std::vector<unsigned char>& vchPayload, int32_t nType);

// A process's resident set in bytes, from /proc/PID/status; 0 when it cannot be read.
size_t ResidentBytes(pid_t pid);

}  // namespace orvtest
