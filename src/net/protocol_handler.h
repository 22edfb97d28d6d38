// The meaning of every peer message (ProcessMessage) and the per-peer send pass of the message thread
// (SendPeerUpdates): the version handshake, the descriptor exchange, inventory announcements and
// requests, block and transaction relay with orphan transactions, reviews, and orders paid to wallet
// keys. Owns the asked-for-blocks flag and the reuse-key map, both guarded by csChain, and the seams to
// the market (reviews) and, for tests, to the wallet's side of orders. Runs on the message thread (and in
// tests on the caller's thread) with csChain held or taken here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "runtime/seam.h"
#include "runtime/serialize.h"
#include "runtime/uint256.h"
#include "wallet/wallettx.h"

class CPeer;
class CTxDB;

// "orvpeers" from one peer is merged at most once per this many seconds.
constexpr int64_t PEER_LIST_INTERVAL = 60;
// A peer that has been sent nothing for longer than this gets a "ping", so that neither side's
// inactivity rule drops an idle link.
constexpr int64_t KEEPALIVE_SECONDS = 600;
// Inventory vectors are sent in messages of at most this many items, far below the message size limit
// even for a long chain's announcement. An "inv" or "getdata" listing more is refused unread, so one
// message never costs more lookups than the node itself would ever ask of a peer.
constexpr size_t MAX_INV_PER_MESSAGE = 50000;
// While a peer has more than this many bytes queued for it and not yet taken, the node serves none of
// its further "getdata" items and reads none of its further messages (they wait in its receive
// buffer): a peer that asks for blocks and does not read them cannot make the node queue copies
// without end. A few largest blocks' worth, so that a reading peer is always kept busy.
constexpr size_t MAX_PEER_SEND_BACKLOG = 4 * 1024 * 1024;
// Most peer addresses that may hold an unconsumed order key at once. Every key handed out is stored in
// wallet.dat for good, and an inbound overlay peer carries a fresh random address on every connection,
// so without a bound a peer reconnecting in a loop could grow the wallet without end. While the map is
// full, "checkorder" from an address without a key is refused; "submitorder" frees entries.
constexpr size_t MAX_ORDER_KEYS = 100;

// Set when the first full-node peer's "version" is handled, which asks that peer for the blocks after
// our tip; later catch-up comes from announcements and orphan handling.
extern bool fAskedForBlocks;  // guarded by csChain
// Peer IPv4 value -> public key handed to that address by "checkorder" and not yet consumed by its
// "submitorder"; at most MAX_ORDER_KEYS entries.
extern std::map<uint32_t, std::vector<unsigned char>> mapReuseKey;  // guarded by csChain

// Whether the node already has the item: a transaction in the memory pool or the transaction index, a
// block in the block index or among the orphan blocks. Products are never held; reviews, tables and
// unknown types always count as held, so they are never requested. Requires csChain; takes csMemPool.
bool HaveInventory(CTxDB& txdb, const CInv& inv);

// Whether the peer's further messages must wait: items of its "getdata" are still unserved, or more than
// MAX_PEER_SEND_BACKLOG bytes wait for it in ssSend. Requires csChain; takes the peer's csSend.
bool IsSendBacklogged(CPeer* pPeer);

// Handles one received message. False refuses it: a second "version", version 0, anything before
// "version", or an order the node refuses (each peer answer is sent first). Malformed payloads throw
// from the stream reads. Requires csChain; takes the peer's csRecv, csSend and csInv as needed.
bool ProcessMessage(CPeer* pPeer, const std::string& strCommand, CDataStream& vRecv);

// The send pass of one peer: after "version", the waiting "getdata" items as far as the peer's backlog
// allows, a "ping" when nothing was sent for KEEPALIVE_SECONDS, then the queued announcements ("inv")
// and the requests that have come due ("getdata"). Always true.
// Called by the message thread with csChain and then the peer's csSend held; takes csChain.
bool SendPeerUpdates(CPeer* pPeer);

// Tests: clears the asked-for-blocks flag and the reuse-key map. Takes csChain.
void ResetProtocolState();

namespace nethooks {

// ---- Installed by the market ----

// Reads one review from vRecv (consuming exactly its bytes) and files it. hashRet receives the review's
// hash once the review has been read; it stays null when nothing was read. True when the review was
// stored and may be relayed. Malformed bytes throw from the stream read. A seam (runtime/seam.h) the
// market installs (InstallMarketSeams, market/review.h). Default: reads nothing, refuses.
extern CSeam<bool(CDataStream& vRecv, uint256& hashRet)> AcceptReview;

// ---- The wallet's side of "checkorder" and "submitorder" ----
// Seams for tests, which install a stand-in wallet; production installs nothing and the defaults are
// the wallet's own functions. Each runs with csChain held.

// A fresh key stored in the wallet; returns its public key. Throws when no key can be stored (the
// handler logs "checkorder : " and the reason, and refuses). Default: GenerateNewKey (wallet/keystore.h).
extern CSeam<std::vector<unsigned char>()> GenerateNewKey;
// Offers the order and its supporting transactions to the memory pool with input checks; true when the
// order itself was accepted. Default: AcceptWalletTransaction with input checks (wallet/wallet.h).
extern CSeam<bool(const CWalletTransaction& wtx, CTxDB& txdb)> AcceptWalletTransaction;
// Records the accepted order in wallet.dat; false when it could not be stored. Default: AddToWallet.
extern CSeam<bool(const CWalletTransaction& wtx)> AddToWallet;
// Relays the order and its supporting transactions to the peers. Default: RelayWalletTx.
extern CSeam<void(const CWalletTransaction& wtx, CTxDB& txdb)> RelayWalletTx;

}  // namespace nethooks
