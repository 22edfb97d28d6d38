// One connected peer (CPeer): its socket, send and receive streams, hold count, inventory state and
// request schedule; composing messages into its send stream; the block request behind "getblocks"
// (RequestBlocksFrom, CChainLocator); and the synthetic addresses of overlay peers. Each peer's
// csSend, csRecv, csInv and csPendingReplies guard its own fields as marked. Peers are created by the
// socket, overlay accept and overlay connect threads, served by the socket and message threads, and
// destroyed only by the socket thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/protocol.h"
#include "runtime/peeraddress.h"
#include "runtime/serialize.h"
#include "runtime/sync.h"
#include "runtime/uint256.h"

class CBlockIndex;

// Bounds on what one peer's announcements make the node remember. A full setInvSeen forgets an entry
// for each new one (forgetting costs at most one repeated announcement); a full request schedule takes
// no new items from that peer until its due requests have gone out. Both hold one largest "inv"
// (MAX_INV_PER_MESSAGE items, net/protocol_handler.h).
constexpr size_t MAX_PEER_INV_SEEN = 50000;
constexpr size_t MAX_PEER_REQUESTS = 50000;

// Log text of an item: CInv::ToString for the known types, else the type number and the hash prefix.
// Never throws, so a log line cannot change what a caller does depending on /debug.
std::string InvLogText(const CInv& inv);

// Called with the rest of a "reply" message's payload; pArg is whatever was registered with it.
using PeerReplyCallback = void (*)(void* pArg, CDataStream& vRecv);

class CPeer {
public:
    // nOpenMessageStart while no message is being composed.
    static constexpr size_t NO_OPEN_MESSAGE = SIZE_MAX;

    std::atomic<uint64_t> nServiceBits{0};  // announced in the peer's "version"
    std::atomic<int> hSock;                 // -1 once closed
    CDataStream ssSend;                     // guarded by csSend; the read position is the next byte to send
    CDataStream ssRecv;                     // guarded by csRecv; bytes not yet cut into messages
    CRecursiveMutex csSend{LockRank::PeerSend, "csSend"};  // also held from BeginPeerMessage to End/Abort
    CRecursiveMutex csRecv{LockRank::PeerRecv, "csRecv"};
    // Guarded by csSend; header offset from the read position, as wide as the stream so it cannot wrap.
    size_t nOpenMessageStart = NO_OPEN_MESSAGE;
    CPeerAddress addrPeer;             // often synthetic; fixed at construction
    std::atomic<int> nPeerVersion{0};  // 0 until "version" arrives
    bool fHeaderOnlyPeer = false;      // guarded by csChain; blocks travel without transactions
    bool fInboundLink;
    // A link the node keeps open: its dialler keeps its hold for as long as the peer is connected, and
    // the socket thread releases that hold when it removes the peer.
    bool fKeptLink = false;
    std::atomic<bool> fCloseRequested{false};  // the socket thread is to disconnect the peer
    std::atomic<int> nHolds{0};                // users keeping a pointer outside csPeers
    std::atomic<int64_t> nHoldUntil{0};        // counts as held until this time
    int64_t nReadyToCloseSince = 0;            // socket thread only
    std::map<uint256, std::pair<PeerReplyCallback, void*>> mapPendingReplies;  // guarded by csPendingReplies
    CRecursiveMutex csPendingReplies{LockRank::PendingReplies, "csPendingReplies"};
    std::set<CInv> setInvSeen;     // guarded by csInv; inventory the peer is known to have
    std::set<CInv> setInvOffered;  // guarded by csInv; blocks queued by "getblocks" since the last pass
    std::vector<CInv> vInvQueued;  // guarded by csInv; waiting to be announced
    CRecursiveMutex csInv{LockRank::PeerInv, "csInv"};
    std::multimap<int64_t, CInv> mapRequestSchedule;  // guarded by csChain; due time (microseconds) -> item
    std::set<CInv> setRequestScheduled;  // guarded by csChain; the items of mapRequestSchedule, at most once
    // Guarded by csChain; "getdata" items not served yet because the peer had not taken what was already
    // queued for it; served by the send pass as the peer reads.
    std::deque<CInv> vGetDataPending;
    // Set by the message thread while it leaves the peer's messages unread because the peer has not taken
    // what was queued for it (IsSendBacklogged); the socket thread then keeps reading and disconnects the
    // peer past MAX_PEER_RECV_BYTES, where it would otherwise pause reading (net/netthreads.h).
    std::atomic<bool> fRequestsPaused{false};
    int64_t nLastPeerListTime = 0;                   // guarded by csChain
    const CBlockIndex* pLastLocatorStart = nullptr;  // guarded by csChain
    uint256 hashLastLocatorStop;                     // guarded by csChain
    std::atomic<int64_t> nConnectedAt;
    std::atomic<int64_t> nLastSendTime{0};
    std::atomic<int64_t> nLastRecvTime{0};
    // Last time ssSend was found or made empty, or was empty as a message began in it.
    std::atomic<int64_t> nSendDrainedAt;
    int64_t nPartialSince = 0;      // guarded by csRecv; first sight of the incomplete message, 0 = none
    uint32_t nPartialSize = 0;      // guarded by csRecv
    std::string strPartialCommand;  // guarded by csRecv
    // Both set by the creator before the peer is listed: "inbound" or the peer's .orv address, and the
    // rendezvous relay ("HOST:PORT") the connection came through.
    std::string strOverlayAddress;
    std::string strMeetingNode;
    // Who is at the other end as far as the node can tell, set by the creator before the peer is listed:
    // OverlayPeerIdentity of the key of an overlay peer the node dialled (only the holder of that key's
    // encryption secret can open the channel), PlainPeerIdentity of a plain peer's address, and empty
    // for a peer that reached us through a rendezvous relay, since a dialler proves nothing about who it
    // is. Duplicate links, FindPeerByIP and the clock samples compare it whole, never the synthetic
    // address, which carries only 40 bits of a key.
    std::string strPeerIdentity;
    std::atomic<int> nPeerHeight{-1};  // best height from "version"; -1 = unknown

    // Takes ownership of hSockIn and queues "version". The creator then sets strOverlayAddress,
    // strMeetingNode and strPeerIdentity, adds its hold and lists the peer in vPeers. Takes csChain (for
    // the best height), so it must not be called with csPeers held.
    CPeer(int hSockIn, const CPeerAddress& addrIn, bool fInboundIn);
    // The same with the best height given, for a creator that must not wait for csChain.
    CPeer(int hSockIn, const CPeerAddress& addrIn, bool fInboundIn, int nBestHeight);
    // Closes the socket if still open. Both streams wipe their buffers.
    ~CPeer();
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    // max(nHolds, 0), plus one while now < nHoldUntil.
    int EffectiveHolds() const;
    bool IsReadyToClose() const { return fCloseRequested || EffectiveHolds() <= 0; }
    void AddHold() { ++nHolds; }
    void ReleaseHold() { --nHolds; }

    // Opens a message in ssSend: header with the command (cut to 12 characters) and size 0. Takes csSend
    // and keeps it until EndPeerMessage or AbortPeerMessage; a message this thread left open is aborted
    // first.
    void BeginPeerMessage(const std::string& strCommand);
    // Patches the payload size into the open header and releases csSend. A payload above
    // MAX_MESSAGE_SIZE would make the peer disconnect us: such a message is aborted instead (logged
    // error) and false returned. False too when no message is open.
    bool EndPeerMessage();
    // Drops the open message from ssSend and releases csSend; nothing when no message is open.
    void AbortPeerMessage();

    // One message from the command and the payload values, serialized in order. A value that fails to
    // serialize aborts the message and its exception propagates. Returns EndPeerMessage's result.
    template <typename... Args>
    bool SendPeerMessage(const std::string& strCommand, const Args&... args) {
        BeginPeerMessage(strCommand);
        try {
            ((ssSend << args), ...);
        } catch (...) {
            AbortPeerMessage();
            throw;
        }
        return EndPeerMessage();
    }

    // Under csInv: the peer has inv. True when it was not known yet. At most MAX_PEER_INV_SEEN are kept.
    bool MarkInventoryKnown(const CInv& inv);
    // Under csInv: queues inv for the next announcement unless the peer is known to have it.
    void QueueInventory(const CInv& inv);

    // Schedules a "getdata" for inv: at once unless some peer was asked for it within the last 120 s,
    // else 120 s after that request. Keys are strictly increasing across all peers. Nothing happens
    // while inv is already in this peer's schedule or the schedule holds MAX_PEER_REQUESTS items.
    // Requires csChain.
    void ScheduleRequest(const CInv& inv);

private:
    // Owns one level of csSend while a message is open. Touched only by the thread holding csSend.
    CUniqueLock<CRecursiveMutex> lockOpenMessage;
};

// The blocks a node has, densest near the tip: for a "getblocks" the receiver finds the first hash it
// knows on its best chain and answers with what follows.
class CChainLocator {
public:
    std::vector<uint256> vHave;

    CChainLocator() = default;
    // From pindex back to the genesis block: ten single steps, then doubling steps, then the genesis
    // hash. From null, the genesis hash alone. Requires csChain.
    explicit CChainLocator(const CBlockIndex* pindex);

    // The stream's version (not in the hash form), then the hashes with a count prefix.
    template <typename Stream>
    void Serialize(Stream& s) const {
        if (!(s.GetType() & STREAM_HASH)) ::Serialize(s, static_cast<int32_t>(s.GetVersion()));
        ::Serialize(s, vHave);
    }
    template <typename Stream>
    void Unserialize(Stream& s) {
        if (!(s.GetType() & STREAM_HASH)) {
            int32_t nSenderVersion = 0;
            ::Unserialize(s, nSenderVersion);
        }
        ::Unserialize(s, vHave);
    }
};

// Sends pPeer "getblocks" (a locator from pindexBegin, then hashEnd) unless its last "getblocks" had the
// same start and stop. Takes csChain.
void RequestBlocksFrom(CPeer* pPeer, const CBlockIndex* pindexBegin, const uint256& hashEnd);

// The synthetic address of a peer dialled through the overlay: 10.k0.k1.k2, port bytes k3 k4, from the
// first five bytes of its 32-byte identity key. Fewer than five bytes throw std::invalid_argument.
CPeerAddress OverlayPeerAddress(std::span<const unsigned char> vchIdentityKey);
// The same layout from five random bytes, for a peer that reached us through the overlay. Throws
// std::runtime_error when no random bytes can be had.
CPeerAddress RandomOverlayPeerAddress();

// CPeer::strPeerIdentity of an overlay peer with this 32-byte identity key: "orv:" and the key in hex.
std::string OverlayPeerIdentity(std::span<const unsigned char, 32> vchIdentityKey);
// CPeer::strPeerIdentity of a plain peer: "ip:" and its IPv4 address (the port is not part of it).
std::string PlainPeerIdentity(const CPeerAddress& addr);
