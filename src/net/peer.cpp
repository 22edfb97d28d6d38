#include "net/peer.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "chain/chainstate.h"
#include "consensus/block.h"
#include "consensus/chainparams.h"
#include "net/net.h"
#include "runtime/hex.h"
#include "runtime/sockets.h"
#include "runtime/util.h"

namespace {

// The one place a peer's socket is closed outside the socket thread's disconnect.
void ClosePeerSocket(int hSocket) {
    if (hSocket >= 0) CloseSocket(hSocket);
}

int BestHeightUnderChainLock() {
    LOCK(csChain);
    return nBestChainHeight;
}

CPeerAddress SyntheticPeerAddress(const std::array<unsigned char, 5>& k) {
    const unsigned char abIPv4[4] = {10, k[0], k[1], k[2]};
    const unsigned char abPort[2] = {k[3], k[4]};
    uint32_t nIPv4 = 0;
    uint16_t nPort = 0;
    std::memcpy(&nIPv4, abIPv4, sizeof(nIPv4));
    std::memcpy(&nPort, abPort, sizeof(nPort));
    return CPeerAddress(nIPv4, nPort, nLocalServiceBits);
}

}  // namespace

std::string InvLogText(const CInv& inv) {
    if (inv.IsKnownType()) return inv.ToString();
    return StrFormat("type=%d %s", inv.nType, ShortHex(inv.hash, 14).c_str());
}

CPeer::CPeer(int hSockIn, const CPeerAddress& addrIn, bool fInboundIn)
    : CPeer(hSockIn, addrIn, fInboundIn, BestHeightUnderChainLock()) {}

CPeer::CPeer(int hSockIn, const CPeerAddress& addrIn, bool fInboundIn, int nBestHeight)
    : hSock(hSockIn),
      ssSend(0, PROTOCOL_VERSION),
      ssRecv(0, PROTOCOL_VERSION),
      addrPeer(addrIn),
      fInboundLink(fInboundIn),
      nConnectedAt(NowSeconds()),
      nSendDrainedAt(NowSeconds()) {
    // An inbound peer gets our network-adjusted clock; a dialled one our own.
    const int64_t nTime = fInboundLink ? NetworkTime() : NowSeconds();
    SendPeerMessage("version", int32_t{PROTOCOL_VERSION}, nLocalServiceBits, nTime, addrPeer,
                    static_cast<int32_t>(nBestHeight));
}

CPeer::~CPeer() {
    ClosePeerSocket(hSock.exchange(-1));
}

int CPeer::EffectiveHolds() const {
    return std::max(nHolds.load(), 0) + (NowSeconds() < nHoldUntil.load() ? 1 : 0);
}

void CPeer::BeginPeerMessage(const std::string& strCommand) {
    CUniqueLock lock(csSend);
    if (nOpenMessageStart != NO_OPEN_MESSAGE) AbortPeerMessage();
    // The stream was empty until now: bytes that wait to be sent are judged from the moment they came.
    if (ssSend.empty()) nSendDrainedAt = NowSeconds();
    nOpenMessageStart = ssSend.size();
    ssSend << CMessageHeader(strCommand, 0);
    lockOpenMessage = std::move(lock);
    LOG_CATEGORY("net", "sending: %-12s ", strCommand.substr(0, MESSAGE_COMMAND_SIZE).c_str());
}

bool CPeer::EndPeerMessage() {
    LOCK(csSend);
    if (nOpenMessageStart == NO_OPEN_MESSAGE) return false;

    const size_t nPayload = ssSend.size() - nOpenMessageStart - MESSAGE_HEADER_SIZE;
    if (nPayload > MAX_MESSAGE_SIZE) {
        LogError("EndPeerMessage() : payload of %zu bytes is above the message size limit", nPayload);
        AbortPeerMessage();
        return false;
    }

    // The size field is the header's last four bytes, little-endian.
    const size_t nSizeField = nOpenMessageStart + MESSAGE_START_SIZE + MESSAGE_COMMAND_SIZE;
    for (size_t i = 0; i < 4; ++i) ssSend[nSizeField + i] = static_cast<unsigned char>(nPayload >> (8 * i));
    LOG_CATEGORY("net", "(%d bytes)  \n", static_cast<int>(nPayload));

    nOpenMessageStart = NO_OPEN_MESSAGE;
    lockOpenMessage.unlock();
    return true;
}

void CPeer::AbortPeerMessage() {
    LOCK(csSend);
    if (nOpenMessageStart == NO_OPEN_MESSAGE) return;
    ssSend.resize(nOpenMessageStart);
    nOpenMessageStart = NO_OPEN_MESSAGE;
    lockOpenMessage.unlock();
    LOG_CATEGORY("net", "(aborted)\n");
}

bool CPeer::MarkInventoryKnown(const CInv& inv) {
    LOCK(csInv);
    if (setInvSeen.contains(inv)) return false;
    if (setInvSeen.size() >= MAX_PEER_INV_SEEN) {
        // The entry after the new one goes: which one matters little, since a forgotten item is at most
        // announced once more.
        auto it = setInvSeen.upper_bound(inv);
        setInvSeen.erase(it != setInvSeen.end() ? it : setInvSeen.begin());
    }
    setInvSeen.insert(inv);
    return true;
}

void CPeer::QueueInventory(const CInv& inv) {
    LOCK(csInv);
    if (!setInvSeen.contains(inv)) vInvQueued.push_back(inv);
}

void CPeer::ScheduleRequest(const CInv& inv) {
    // Once per item and peer: an item announced again (in one "inv" or many) neither queues a second
    // request nor pushes the item's next request further out for every peer.
    if (setRequestScheduled.size() >= MAX_PEER_REQUESTS || !setRequestScheduled.insert(inv).second) return;
    MakeRoomInRequestTimes();
    int64_t& nRequestTime = mapRequestTimes[inv];
    LOG_CATEGORY("net", "askfor %s  %lld\n", InvLogText(inv).c_str(), static_cast<long long>(nRequestTime));

    // Due a second ago, so the next send pass asks at once; never equal to an earlier key.
    int64_t nNow = (NowSeconds() - 1) * 1000000;
    nLastRequestTime = std::max(nNow, nLastRequestTime + 1);
    nNow = nLastRequestTime;

    nRequestTime = std::max(nRequestTime + REQUEST_RETRY_MICROS, nNow);
    mapRequestSchedule.insert(mapRequestSchedule.upper_bound(nRequestTime), {nRequestTime, inv});
}

CChainLocator::CChainLocator(const CBlockIndex* pindex) {
    int nStep = 1;
    while (pindex != nullptr) {
        vHave.push_back(pindex->BlockHash());
        for (int i = 0; pindex != nullptr && i < nStep; ++i) pindex = pindex->pprev;
        if (vHave.size() > 10) nStep *= 2;
    }
    vHave.push_back(Params().hashGenesisBlock);
}

void RequestBlocksFrom(CPeer* pPeer, const CBlockIndex* pindexBegin, const uint256& hashEnd) {
    LOCK(csChain);
    if (pindexBegin == pPeer->pLastLocatorStart && hashEnd == pPeer->hashLastLocatorStop) return;
    pPeer->pLastLocatorStart = pindexBegin;
    pPeer->hashLastLocatorStop = hashEnd;
    pPeer->SendPeerMessage("getblocks", CChainLocator(pindexBegin), hashEnd);
}

CPeerAddress OverlayPeerAddress(std::span<const unsigned char> vchIdentityKey) {
    if (vchIdentityKey.size() < 5)
        throw std::invalid_argument("OverlayPeerAddress() : identity key shorter than 5 bytes");
    std::array<unsigned char, 5> k;
    std::copy_n(vchIdentityKey.begin(), 5, k.begin());
    return SyntheticPeerAddress(k);
}

CPeerAddress RandomOverlayPeerAddress() {
    std::array<unsigned char, 5> k;
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1)
        throw std::runtime_error("RandomOverlayPeerAddress() : RAND_bytes failed");
    return SyntheticPeerAddress(k);
}

std::string OverlayPeerIdentity(std::span<const unsigned char, 32> vchIdentityKey) {
    return "orv:" + HexStr(vchIdentityKey);
}

std::string PlainPeerIdentity(const CPeerAddress& addr) {
    return "ip:" + addr.ToStringIP();
}
