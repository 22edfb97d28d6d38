/*
 * Plays the other end of a node's TCP link with a non-blocking socket and two byte queues, one for
 * each direction. Connect learns the message start from the node's first bytes, and Send and Read
 * use it to frame and check what follows, so Connect has to come first. Send appends whole frames
 * to the outgoing queue and Flush writes as much as the socket takes; Read fills the incoming
 * queue through FillTo and cuts one message off its front. Time limits become a single deadline at
 * the start of a call, which the inner waits share. The free functions build and parse payloads
 * for these messages.
 */
#include "support/wire_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "runtime/peeraddress.h"

namespace orvtest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t HEADER_SIZE = 20;  // message start, 12-byte command, payload size
constexpr size_t COMMAND_SIZE = 12;
// Equals 33554432 bytes (32 MiB); Read rejects a larger announced size before buffering the
// payload.
constexpr uint32_t MAX_PAYLOAD = 0x2000000;
constexpr int STREAM_TYPE = 0;

// Rounds down and stops at 0, which makes poll return at once; a negative value would make it wait
// without limit. The cap keeps the result inside int.
int MillisLeft(Clock::time_point deadline) {
    const auto n = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return n <= 0 ? 0 : static_cast<int>(std::min<int64_t>(n, 1 << 30));
}

// Waits for nEvents on h until the deadline; false on time-out or error.
bool PollFor(int h, short nEvents, Clock::time_point deadline) {
    for (;;) {
        pollfd pfd{h, nEvents, 0};
        const int r = ::poll(&pfd, 1, MillisLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        // Also true when poll reports only an error or hang-up; the caller's next socket call then
        // brings out the cause.
        return r > 0;
    }
}

std::vector<unsigned char> Bytes(const CDataStream& ss) {
    return {ss.begin(), ss.end()};
}

}  // namespace

WirePeer::~WirePeer() {
    Close();
}

// The default member initialisers have already set hSock_ to -1 here, so the Close inside the
// assignment has no descriptor to close.
WirePeer::WirePeer(WirePeer&& other) noexcept {
    *this = std::move(other);
}

WirePeer& WirePeer::operator=(WirePeer&& other) noexcept {
    if (this != &other) {
        Close();
        // Leaves other with -1, so its destructor does not close the descriptor that now belongs
        // here.
        hSock_ = std::exchange(other.hSock_, -1);
        start_ = other.start_;
        vchIn_ = std::move(other.vchIn_);
        vchOut_ = std::move(other.vchOut_);
        nNodeTime_ = other.nNodeTime_;
        nNodeHeight_ = other.nNodeHeight_;
    }
    return *this;
}

// Drops both queues, so bytes of an old link cannot run into the next one. The message start and
// the node's time and height stay readable.
void WirePeer::Close() {
    if (hSock_ >= 0) ::close(hSock_);
    hSock_ = -1;
    vchIn_.clear();
    vchOut_.clear();
}

bool WirePeer::Connect(uint16_t nPort, const std::string& strSourceIp, int nTimeoutMs) {
    Close();
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    hSock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (hSock_ < 0) return false;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, strSourceIp.c_str(), &source.sin_addr) != 1 ||
        ::bind(hSock_, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0) {
        Close();
        return false;
    }
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_port = htons(nPort);
    node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally reports EINPROGRESS; the result is known once the socket
    // turns writable, and SO_ERROR then tells success from refusal.
    if (::connect(hSock_, reinterpret_cast<const sockaddr*>(&node), sizeof(node)) != 0 &&
        errno != EINPROGRESS) {
        Close();
        return false;
    }
    int nError = 0;
    socklen_t nLen = sizeof(nError);
    if (!PollFor(hSock_, POLLOUT, deadline) ||
        ::getsockopt(hSock_, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0 || nError != 0) {
        Close();
        return false;
    }

    // The node speaks first; its first four bytes are the network's message start.
    if (!FillTo(HEADER_SIZE, deadline)) {
        Close();
        return false;
    }
    // Copied before Read, which compares against start_. The header stays in vchIn_, so Read
    // parses this same message from its beginning.
    std::memcpy(start_.data(), vchIn_.data(), start_.size());
    WireMessage msg;
    if (!Read(msg, MillisLeft(deadline)) || msg.strCommand != "version") {
        Close();
        return false;
    }
    try {
        CDataStream ss(msg.vchPayload, STREAM_TYPE);
        int32_t nVersion = 0;
        uint64_t nServices = 0;
        CPeerAddress addrMe;
        ss >> nVersion >> nServices >> nNodeTime_ >> addrMe;
        // An older form without a height leaves nNodeHeight_ as it was, -1 on a fresh peer.
        if (!ss.empty()) ss >> nNodeHeight_;
    } catch (const std::exception&) {
        Close();
        return false;
    }
    return true;
}

// Returns once our "version" is written; whatever the node answers is left for the caller to read.
bool WirePeer::Handshake(uint16_t nPort, const std::string& strSourceIp, int64_t nPeerTime, int nTimeoutMs) {
    return Connect(nPort, strSourceIp, nTimeoutMs) &&
           Send("version", VersionPayload(nPeerTime, 0), nTimeoutMs);
}

bool WirePeer::Flush(int nTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    size_t nDone = 0;
    bool fFailed = false;
    while (nDone < vchOut_.size()) {
        const ssize_t r =
            ::send(hSock_, vchOut_.data() + nDone, vchOut_.size() - nDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            nDone += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (PollFor(hSock_, POLLOUT, deadline)) continue;
            break;
        }
        fFailed = true;
        break;
    }
    // Only sent bytes go. If 50 bytes of a 120-byte frame were written, the other 70 stay in
    // front, and the next Send queues its frame behind them.
    vchOut_.erase(vchOut_.begin(), vchOut_.begin() + static_cast<std::ptrdiff_t>(nDone));
    if (fFailed) Close();
    // Close empties vchOut_ as well, so the descriptor test is what tells a failed link from a
    // finished write.
    return vchOut_.empty() && hSock_ >= 0;
}

bool WirePeer::Send(const std::string& strCommand, const std::vector<unsigned char>& vchPayload,
                    int nTimeoutMs) {
    if (hSock_ < 0) return false;
    unsigned char header[HEADER_SIZE] = {};
    std::memcpy(header, start_.data(), start_.size());
    // The zeroed header pads a short command; one longer than 12 bytes is cut.
    std::memcpy(header + start_.size(), strCommand.data(), std::min(strCommand.size(), COMMAND_SIZE));
    const uint32_t nSize = static_cast<uint32_t>(vchPayload.size());
    // Little-endian: a size of 300 (0x012C) is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) header[16 + i] = static_cast<unsigned char>(nSize >> (8 * i));
    vchOut_.insert(vchOut_.end(), header, header + HEADER_SIZE);
    vchOut_.insert(vchOut_.end(), vchPayload.begin(), vchPayload.end());
    return Flush(nTimeoutMs);
}

// May take in more than nBytes; the surplus stays in vchIn_ for the next message. On time-out the
// bytes received so far are kept too, so a later Read resumes where this one stopped.
bool WirePeer::FillTo(size_t nBytes, Clock::time_point deadline) {
    while (vchIn_.size() < nBytes) {
        unsigned char buf[65536];
        const ssize_t r = ::recv(hSock_, buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0) {
            vchIn_.insert(vchIn_.end(), buf, buf + r);
            continue;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && PollFor(hSock_, POLLIN, deadline)) continue;
        return false;
    }
    return true;
}

bool WirePeer::Read(WireMessage& msg, int nTimeoutMs) {
    if (hSock_ < 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    if (!FillTo(HEADER_SIZE, deadline)) return false;
    if (std::memcmp(vchIn_.data(), start_.data(), start_.size()) != 0) return false;
    uint32_t nSize = 0;
    for (int i = 0; i < 4; ++i) nSize |= static_cast<uint32_t>(vchIn_[16 + i]) << (8 * i);
    if (nSize > MAX_PAYLOAD || !FillTo(HEADER_SIZE + nSize, deadline)) return false;
    const char* pCommand = reinterpret_cast<const char*>(vchIn_.data() + start_.size());
    // A command that fills all 12 bytes has no terminator, hence the bounded length.
    msg.strCommand.assign(pCommand, strnlen(pCommand, COMMAND_SIZE));
    msg.vchPayload.assign(vchIn_.begin() + HEADER_SIZE, vchIn_.begin() + HEADER_SIZE + nSize);
    vchIn_.erase(vchIn_.begin(), vchIn_.begin() + HEADER_SIZE + nSize);
    return true;
}

bool WirePeer::ReadUntil(const std::string& strCommand, WireMessage& msg, int nTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (Read(msg, MillisLeft(deadline))) {
        if (msg.strCommand == strCommand) return true;
    }
    return false;
}

// Bypasses vchIn_ and ignores message bounds, so a Read after it may start in the middle of a
// message.
bool WirePeer::Drain() {
    if (hSock_ < 0) return false;
    for (;;) {
        unsigned char buf[65536];
        const ssize_t r = ::recv(hSock_, buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool WirePeer::ClosedByNode(int nTimeoutMs) {
    if (hSock_ < 0) return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // Pending data has to be drained first, since it would hide the end of the stream behind it.
    // The first check runs even with a zero time-out.
    do {
        if (!Drain()) return true;
    } while (PollFor(hSock_, POLLIN, deadline));
    return false;
}

std::vector<unsigned char> VersionPayload(int64_t nPeerTime, int32_t nHeight) {
    CDataStream ss(STREAM_TYPE);
    // Same field order as Connect reads from the node. The explicit types fix the width of each
    // number on the wire.
    ss << int32_t{STREAM_VERSION} << uint64_t{1} << nPeerTime << CPeerAddress::FromBytes(127, 0, 0, 1, 0)
       << nHeight;
    return Bytes(ss);
}

std::vector<unsigned char> InvPayload(int32_t nType, const std::vector<uint256>& vHashes) {
    std::vector<std::pair<int32_t, uint256>> vInv;
    vInv.reserve(vHashes.size());
    for (const uint256& hash : vHashes) vInv.emplace_back(nType, hash);
    CDataStream ss(STREAM_TYPE);
    ss << vInv;
    return Bytes(ss);
}

std::vector<unsigned char> GetBlocksFromGenesisPayload() {
    CDataStream ss(STREAM_TYPE);
    ss << int32_t{STREAM_VERSION} << std::vector<uint256>() << uint256();
    return Bytes(ss);
}

std::vector<uint256> HashesOfInv(const std::vector<unsigned char>& vchPayload, int32_t nType) {
    std::vector<std::pair<int32_t, uint256>> vInv;
    try {
        CDataStream ss(vchPayload, STREAM_TYPE);
        ss >> vInv;
    } catch (const std::exception&) {
        // A malformed payload gives an empty list, the same result as one with no entry of nType.
        return {};
    }
    std::vector<uint256> vHashes;
    for (const auto& [nItemType, hash] : vInv)
        if (nItemType == nType) vHashes.push_back(hash);
    return vHashes;
}

size_t ResidentBytes(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    while (std::getline(file, strLine)) {
        // For "VmRSS:    1234 kB", stoull skips the blanks and stops at the unit, giving 1234 *
        // 1024 = 1263616.
        if (strLine.rfind("VmRSS:", 0) == 0) return std::stoull(strLine.substr(6)) * 1024;
    }
    return 0;
}

}  // namespace orvtest
