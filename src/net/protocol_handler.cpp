#include "net/protocol_handler.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "chain/orphans.h"
#include "consensus/block.h"
#include "consensus/script.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/peercache.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "storage/blockstore.h"
#include "storage/txdb.h"
#include "wallet/keystore.h"
#include "wallet/wallet.h"

bool fAskedForBlocks = false;
std::map<uint32_t, std::vector<unsigned char>> mapReuseKey;

namespace {

// The review seam's default while the market is not part of the build.
bool RefuseReview(CDataStream&, uint256&) {
    return false;
}
// What the order seams call by default: the wallet.
bool AcceptOrderPayment(const CWalletTransaction& wtx, CTxDB& txdb) {
    return AcceptWalletTransaction(wtx, txdb, true);
}
void RelayOrderPayment(const CWalletTransaction& wtx, CTxDB& txdb) {
    RelayWalletTx(wtx, txdb);
}

}  // namespace

namespace nethooks {
CSeam<bool(CDataStream&, uint256&)> AcceptReview(RefuseReview);
CSeam<std::vector<unsigned char>()> GenerateNewKey(::GenerateNewKey);
CSeam<bool(const CWalletTransaction&, CTxDB&)> AcceptWalletTransaction(AcceptOrderPayment);
CSeam<bool(const CWalletTransaction&)> AddToWallet(::AddToWallet);
CSeam<void(const CWalletTransaction&, CTxDB&)> RelayWalletTx(RelayOrderPayment);
}  // namespace nethooks

namespace {

// Reply results of "checkorder" and "submitorder".
constexpr int32_t REPLY_ACCEPTED = 0;
constexpr int32_t REPLY_REFUSED = 1;

// A copy of the payload that can be cut back to the bytes one record occupied once it has been read:
// what is relayed or kept is then exactly the record, never padding a peer appended to it.
class CPayloadCopy {
public:
    explicit CPayloadCopy(const CDataStream& vRecv) : ssCopy(vRecv), nSizeBefore(vRecv.size()) {}

    // The bytes consumed from vRecv since the copy was taken.
    const CDataStream& RecordBytes(const CDataStream& vRecv) {
        ssCopy.resize(nSizeBefore - vRecv.size());
        return ssCopy;
    }

private:
    CDataStream ssCopy;
    size_t nSizeBefore;
};

std::vector<unsigned char> StreamBytes(const CDataStream& ss) {
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

// An inventory vector as one or more messages, each within MAX_INV_PER_MESSAGE items.
void SendInventoryVector(CPeer* pPeer, const std::string& strCommand, const std::vector<CInv>& vInv) {
    for (size_t nStart = 0; nStart < vInv.size(); nStart += MAX_INV_PER_MESSAGE) {
        const size_t nEnd = std::min(vInv.size(), nStart + MAX_INV_PER_MESSAGE);
        const std::vector<CInv> vPart(vInv.begin() + static_cast<std::ptrdiff_t>(nStart),
                                      vInv.begin() + static_cast<std::ptrdiff_t>(nEnd));
        pPeer->SendPeerMessage(strCommand, vPart);
    }
}

// A message whose payload is stored bytes, sent unchanged.
void SendRawPayload(CPeer* pPeer, const std::string& strCommand, const CDataStream& ssPayload) {
    pPeer->BeginPeerMessage(strCommand);
    try {
        pPeer->ssSend.write(std::span<const unsigned char>(ssPayload.data(), ssPayload.size()));
    } catch (...) {
        pPeer->AbortPeerMessage();
        throw;
    }
    pPeer->EndPeerMessage();
}

void LogReceived(const std::string& strCommand, const CDataStream& vRecv) {
    if (!LogAcceptCategory("net")) return;
    std::string strLine =
        StrFormat("received: %-12s (%d bytes)  ", strCommand.c_str(), static_cast<int>(vRecv.size()));
    const size_t nShown = std::min<size_t>(vRecv.size(), 25);
    for (size_t i = 0; i < nShown; ++i) strLine += StrFormat("%02x ", vRecv[i]);
    WriteLog("%s\n", strLine.c_str());
}

// ---- Handshake and descriptors ----

bool ProcessVersion(CPeer* pPeer, CDataStream& vRecv) {
    if (pPeer->nPeerVersion != 0) return false;

    // Everything is read before anything is taken over, so that a truncated "version" leaves the peer
    // as it was and a complete one can still follow.
    int32_t nVersion = 0;
    uint64_t nServices = 0;
    int64_t nPeerTime = 0;
    CPeerAddress addrMe;
    vRecv >> nVersion >> nServices >> nPeerTime >> addrMe;
    if (nVersion == 0) return false;
    int32_t nHeight = -1;
    if (!vRecv.empty()) vRecv >> nHeight;

    pPeer->nServiceBits = nServices;
    pPeer->nPeerHeight = nHeight;
    pPeer->fHeaderOnlyPeer = (nServices & NODE_NETWORK) == 0;
    const int nStreamVersion = std::min<int>(nVersion, PROTOCOL_VERSION);
    const int nHeaderOnly = pPeer->fHeaderOnlyPeer ? STREAM_HEADER_ONLY : 0;
    {
        LOCK(pPeer->csSend);
        pPeer->ssSend.SetVersion(nStreamVersion);
        pPeer->ssSend.SetType(pPeer->ssSend.GetType() | nHeaderOnly);
    }
    {
        LOCK(pPeer->csRecv);
        pPeer->ssRecv.SetVersion(nStreamVersion);
        pPeer->ssRecv.SetType(pPeer->ssRecv.GetType() | nHeaderOnly);
    }
    pPeer->nPeerVersion = nVersion;

    // Counted by who the peer is, not by its synthetic address: a fresh link must not add a sample.
    AddPeerClockSample(pPeer->strPeerIdentity, pPeer->addrPeer.nIPv4, nPeerTime);

    if (!fAskedForBlocks && !pPeer->fHeaderOnlyPeer) {
        fAskedForBlocks = true;
        RequestBlocksFrom(pPeer, pindexBest, uint256());
    }

    const std::vector<std::string> vDescriptors = BuildPeerList();
    if (!vDescriptors.empty()) pPeer->SendPeerMessage("orvpeers", vDescriptors);

    LOG_CATEGORY("net", "version addrMe = %s, peer height = %d\n", addrMe.ToString().c_str(),
                 pPeer->nPeerHeight.load());
    return true;
}

// False when the message was ignored unread (sent too soon after the last accepted list).
bool ProcessPeerList(CPeer* pPeer, CDataStream& vRecv) {
    const int64_t nNow = NowSeconds();
    if (nNow - pPeer->nLastPeerListTime < PEER_LIST_INTERVAL) {
        LOG_CATEGORY("net", "orvpeers: ignoring, %s is sending them too fast\n",
                     pPeer->addrPeer.ToString().c_str());
        return false;
    }
    pPeer->nLastPeerListTime = nNow;
    std::vector<std::string> vDescriptors;
    vRecv >> vDescriptors;
    const int nKept = MergePeerList(vDescriptors);
    LOG_RATE_LIMITED("net", "orvpeers: kept %d of %zu descriptor(s) from %s\n", nKept, vDescriptors.size(),
                     pPeer->addrPeer.ToString().c_str());
    return true;
}

// ---- Inventory ----

// The items of an "inv" or "getdata", each once, in the order first listed: a repeated item would only
// repeat the lookups and the serving. False, with the rest left unread, for a list longer than
// MAX_INV_PER_MESSAGE. Stream shortfalls throw.
bool ReadInventoryList(CPeer* pPeer, const char* pszCommand, CDataStream& vRecv, std::vector<CInv>& vInvRet) {
    const uint64_t nCount = ReadCountPrefix(vRecv);
    if (nCount > MAX_INV_PER_MESSAGE) {
        LOG_RATE_LIMITED("net", "%s from %s refused: %llu items, more than %zu\n", pszCommand,
                         pPeer->addrPeer.ToString().c_str(), static_cast<unsigned long long>(nCount),
                         MAX_INV_PER_MESSAGE);
        return false;
    }
    std::set<CInv> setListed;
    for (uint64_t i = 0; i < nCount; ++i) {
        CInv inv;
        vRecv >> inv;
        if (setListed.insert(inv).second) vInvRet.push_back(inv);
    }
    return true;
}

bool ProcessInv(CPeer* pPeer, CDataStream& vRecv) {
    std::vector<CInv> vInv;
    if (!ReadInventoryList(pPeer, "inv", vRecv, vInv)) return false;
    CTxDB txdb("r");
    for (const CInv& inv : vInv) {
        if (fStopRequested) return true;
        pPeer->MarkInventoryKnown(inv);
        const bool fHave = HaveInventory(txdb, inv);
        LOG_CATEGORY("net", "  got inventory: %s  %s\n", InvLogText(inv).c_str(), fHave ? "have" : "new");
        if (!fHave) {
            pPeer->ScheduleRequest(inv);
        } else if (inv.nType == MSG_BLOCK) {
            // A known orphan: ask this peer for the blocks between our tip and the orphan chain's root.
            const auto it = mapBlockOrphans.find(inv.hash);
            if (it != mapBlockOrphans.end())
                RequestBlocksFrom(pPeer, pindexBest, OrphanChainRoot(*it->second));
        }
    }
    return true;
}

// Bytes queued for the peer and not yet taken by it. Takes the peer's csSend.
size_t UnsentBytes(CPeer* pPeer) {
    LOCK(pPeer->csSend);
    return pPeer->ssSend.size();
}

// One "getdata" item: a block from the index, or a payload from the relay cache; anything else is
// skipped silently. Requires csChain.
void ServeItem(CPeer* pPeer, const CInv& inv) {
    LOG_CATEGORY("net", "received getdata for: %s\n", InvLogText(inv).c_str());
    if (inv.nType == MSG_BLOCK) {
        const auto it = mapBlockIndex.find(inv.hash);
        if (it == mapBlockIndex.end()) return;
        CBlock block;
        if (ReadBlockFromDisk(block, it->second.get(), !pPeer->fHeaderOnlyPeer))
            pPeer->SendPeerMessage("block", block);
    } else if (inv.IsKnownType()) {
        std::optional<CDataStream> ssPayload;
        {
            LOCK(csRelayCache);
            const auto it = mapRelayCache.find(inv);
            if (it != mapRelayCache.end()) ssPayload.emplace(it->second);
        }
        if (ssPayload) SendRawPayload(pPeer, inv.GetCommand(), *ssPayload);
    }
}

// Serves the waiting "getdata" items in order while the peer's unsent bytes stay within
// MAX_PEER_SEND_BACKLOG; the rest wait for the send passes to come. Requires csChain.
void ServeGetData(CPeer* pPeer) {
    std::deque<CInv>& vPending = pPeer->vGetDataPending;
    while (!vPending.empty() && !fStopRequested && UnsentBytes(pPeer) <= MAX_PEER_SEND_BACKLOG) {
        const CInv inv = vPending.front();
        vPending.pop_front();
        ServeItem(pPeer, inv);
    }
}

bool ProcessGetData(CPeer* pPeer, CDataStream& vRecv) {
    std::vector<CInv> vInv;
    if (!ReadInventoryList(pPeer, "getdata", vRecv, vInv)) return false;
    pPeer->vGetDataPending.insert(pPeer->vGetDataPending.end(), vInv.begin(), vInv.end());
    ServeGetData(pPeer);
    return true;
}

void ProcessGetBlocks(CPeer* pPeer, CDataStream& vRecv) {
    CChainLocator locator;
    uint256 hashStop;
    vRecv >> locator >> hashStop;

    // The first locator entry on our best chain; a peer that shares nothing with us gets everything
    // after the genesis block.
    const CBlockIndex* pindex = pindexGenesis;
    for (const uint256& hash : locator.vHave) {
        const auto it = mapBlockIndex.find(hash);
        if (it != mapBlockIndex.end() && it->second->IsOnBestChain(pindexBest)) {
            pindex = it->second.get();
            break;
        }
    }
    if (pindex != nullptr) pindex = pindex->pnextBest;

    LOG_CATEGORY("net", "getblocks %d to %s\n", pindex != nullptr ? pindex->nHeight : -1,
                 ShortHex(hashStop, 14).c_str());
    LOCK(pPeer->csInv);
    for (; pindex != nullptr; pindex = pindex->pnextBest) {
        const uint256 hash = pindex->BlockHash();
        if (hash == hashStop) {
            LOG_CATEGORY("net", "  getblocks stopping at %d %s\n", pindex->nHeight,
                         ShortHex(hash, 14).c_str());
            break;
        }
        // Asked for explicitly, so announced even where the peer was thought to have it.
        const CInv inv(MSG_BLOCK, hash);
        if (pPeer->setInvOffered.insert(inv).second) {
            pPeer->setInvSeen.erase(inv);
            pPeer->vInvQueued.push_back(inv);
        }
    }
}

// ---- Transactions, reviews and blocks ----

// Accepts the transactions of the orphan pool that the transactions of vWork (which grows while it is
// walked) make complete, relaying each, then drops every one of them from the orphan pool.
void AcceptOrphansOf(std::vector<uint256> vWork, CTxDB& txdb) {
    for (size_t i = 0; i < vWork.size(); ++i) {
        // Copies: accepting a transaction must not depend on the orphan pool's own storage.
        std::vector<std::vector<unsigned char>> vOrphans;
        const auto range = mapTxOrphansByPrev.equal_range(vWork[i]);
        for (auto it = range.first; it != range.second; ++it) vOrphans.push_back(*it->second);

        for (const std::vector<unsigned char>& vchOrphan : vOrphans) {
            const CDataStream ssOrphan(vchOrphan, 0, PROTOCOL_VERSION);
            CDataStream ssRead(ssOrphan);
            CTransaction tx;
            ssRead >> tx;
            const uint256 hash = tx.GetHash();
            bool fMissingInputs = false;
            if (!AcceptTransaction(tx, txdb, true, &fMissingInputs)) {
                // Only an orphan still missing an input may pass later; any other failure is final, and
                // the orphan must not cost its script work again with every parent that arrives.
                if (!fMissingInputs) EraseOrphanTx(hash);
                continue;
            }
            LOG_CATEGORY("net", "   accepted orphan tx %s\n", ShortHex(hash, 6).c_str());
            AddToWalletIfRelevant(tx, nullptr);
            const CInv inv(MSG_TX, hash);
            RelayToPeers(inv, ssOrphan);
            mapRequestTimes.erase(inv);
            vWork.push_back(hash);
        }
    }
    for (const uint256& hash : vWork) EraseOrphanTx(hash);
}

void ProcessTx(CPeer* pPeer, CDataStream& vRecv) {
    CPayloadCopy payload(vRecv);
    CTransaction tx;
    vRecv >> tx;
    const CDataStream& ssTx = payload.RecordBytes(vRecv);
    const CInv inv(MSG_TX, tx.GetHash());
    pPeer->MarkInventoryKnown(inv);

    CTxDB txdb("r");
    bool fMissingInputs = false;
    if (AcceptTransaction(tx, txdb, true, &fMissingInputs)) {
        AddToWalletIfRelevant(tx, nullptr);
        RelayToPeers(inv, ssTx);
        mapRequestTimes.erase(inv);
        AcceptOrphansOf({inv.hash}, txdb);
    } else if (fMissingInputs) {
        LOG_CATEGORY("net", "storing orphan tx %s\n", ShortHex(inv.hash, 6).c_str());
        AddOrphanTx(StreamBytes(ssTx));
    }
}

// Peers never ask for reviews (HaveInventory counts them as held), so an announcement alone would never
// bring one to them: an accepted review is also sent itself to every peer past "version" that is not
// known to have it, and marked known there, which keeps the announcement from going out as well. The
// peer it came from is marked first, so it is not sent back. Requires csChain; takes csPeers, then each
// peer's csInv and csSend, one at a time.
void SendToPeersLacking(const CInv& inv, const CDataStream& ssPayload) {
    LOCK(csPeers);
    for (CPeer* pPeer : vPeers) {
        if (pPeer->nPeerVersion == 0 || pPeer->fCloseRequested) continue;
        if (!pPeer->MarkInventoryKnown(inv)) continue;
        SendRawPayload(pPeer, inv.GetCommand(), ssPayload);
    }
}

void ProcessReview(CPeer* pPeer, CDataStream& vRecv) {
    CPayloadCopy payload(vRecv);
    uint256 hashReview;
    const bool fAccepted = nethooks::AcceptReview(vRecv, hashReview);
    if (hashReview.IsNull()) return;
    const CInv inv(MSG_REVIEW, hashReview);
    pPeer->MarkInventoryKnown(inv);
    if (fAccepted) {
        const CDataStream& ssReview = payload.RecordBytes(vRecv);
        RelayToPeers(inv, ssReview);
        SendToPeersLacking(inv, ssReview);
        mapRequestTimes.erase(inv);
    }
}

void ProcessBlockMessage(CPeer* pPeer, CDataStream& vRecv) {
    auto pblock = std::make_unique<CBlock>();
    vRecv >> *pblock;
    LOG_CATEGORY("net", "received block:\n%s", pblock->ToString().c_str());
    const CInv inv(MSG_BLOCK, pblock->GetHash());
    pPeer->MarkInventoryKnown(inv);
    if (ProcessBlock(pPeer, std::move(pblock))) mapRequestTimes.erase(inv);
}

// ---- Orders ----

bool ProcessCheckOrder(CPeer* pPeer, CDataStream& vRecv) {
    uint256 hashReply;
    CWalletTransaction order;
    vRecv >> hashReply >> order;

    const uint32_t nIPv4 = pPeer->addrPeer.nIPv4;
    auto it = mapReuseKey.find(nIPv4);
    if (it == mapReuseKey.end()) {
        if (mapReuseKey.size() >= MAX_ORDER_KEYS) {
            pPeer->SendPeerMessage("reply", hashReply, REPLY_REFUSED);
            LOG_RATE_LIMITED("net", "checkorder from %s refused: %zu order keys are waiting for payment\n",
                             pPeer->addrPeer.ToString().c_str(), mapReuseKey.size());
            return false;
        }
        std::vector<unsigned char> vchPubKey;
        try {
            vchPubKey = nethooks::GenerateNewKey();
        } catch (const std::exception& e) {
            LogError("checkorder : %s", e.what());
        }
        if (vchPubKey.empty()) {
            pPeer->SendPeerMessage("reply", hashReply, REPLY_REFUSED);
            LOG_RATE_LIMITED("net", "checkorder from %s refused: no wallet key\n",
                             pPeer->addrPeer.ToString().c_str());
            return false;
        }
        it = mapReuseKey.emplace(nIPv4, std::move(vchPubKey)).first;
    }
    pPeer->SendPeerMessage("reply", hashReply, REPLY_ACCEPTED, PayToKeyScript(it->second));
    return true;
}

bool ProcessSubmitOrder(CPeer* pPeer, CDataStream& vRecv) {
    uint256 hashReply;
    CWalletTransaction wtx;
    vRecv >> hashReply >> wtx;

    CTxDB txdb("r");
    // A coinbase is never offered to the memory pool, so nothing would check it: the wallet would take
    // the peer's word for coins that exist nowhere.
    if (wtx.IsCoinbaseTx() || !nethooks::AcceptWalletTransaction(wtx, txdb)) {
        pPeer->SendPeerMessage("reply", hashReply, REPLY_REFUSED);
        return LOG_ERROR_RATE_LIMITED("submitorder AcceptWalletTransaction() failed, returning error 1");
    }
    // Only what the memory pool checked is stored, with the order's own notes and lines: the block,
    // merkle branch and flags the peer sent say nothing true, and merged into a record the wallet already
    // holds they would mark its coins spent or place it in a block it is not in.
    CWalletTransaction wtxOrder(static_cast<const CTransaction&>(wtx));
    wtxOrder.vSupportingTx = wtx.vSupportingTx;
    wtxOrder.mapNotes = wtx.mapNotes;
    wtxOrder.vOrderLines = wtx.vOrderLines;
    wtxOrder.fReceivedAtTxTime = 1;
    // The payment is in the memory pool and goes out either way; a wallet that cannot store it now
    // still records it when a block confirms it.
    if (!nethooks::AddToWallet(wtxOrder))
        LogError("submitorder AddToWallet() failed, the order is relayed unrecorded");
    nethooks::RelayWalletTx(wtx, txdb);
    mapReuseKey.erase(pPeer->addrPeer.nIPv4);
    pPeer->SendPeerMessage("reply", hashReply, REPLY_ACCEPTED);
    return true;
}

void ProcessReply(CPeer* pPeer, CDataStream& vRecv) {
    uint256 hashReply;
    vRecv >> hashReply;
    PeerReplyCallback callback = nullptr;
    void* pArg = nullptr;
    {
        LOCK(pPeer->csPendingReplies);
        const auto it = pPeer->mapPendingReplies.find(hashReply);
        if (it != pPeer->mapPendingReplies.end()) {
            std::tie(callback, pArg) = it->second;
            pPeer->mapPendingReplies.erase(it);
        }
    }
    if (callback != nullptr) callback(pArg, vRecv);
}

}  // namespace

bool HaveInventory(CTxDB& txdb, const CInv& inv) {
    switch (inv.nType) {
        case MSG_TX: {
            {
                LOCK(csMemPool);
                if (mapTransactions.count(inv.hash) != 0) return true;
            }
            return txdb.ContainsTx(inv.hash);
        }
        case MSG_BLOCK:
            return mapBlockIndex.count(inv.hash) != 0 || mapBlockOrphans.count(inv.hash) != 0;
        case MSG_PRODUCT:
            return false;
        default:
            return true;
    }
}

bool IsSendBacklogged(CPeer* pPeer) {
    return !pPeer->vGetDataPending.empty() || UnsentBytes(pPeer) > MAX_PEER_SEND_BACKLOG;
}

bool ProcessMessage(CPeer* pPeer, const std::string& strCommand, CDataStream& vRecv) {
    LogReceived(strCommand, vRecv);

    if (strCommand == "version") {
        if (!ProcessVersion(pPeer, vRecv)) return false;
    } else if (pPeer->nPeerVersion == 0) {
        return false;
    } else if (strCommand == "orvpeers") {
        if (!ProcessPeerList(pPeer, vRecv)) return true;
    } else if (strCommand == "inv") {
        if (!ProcessInv(pPeer, vRecv)) return false;
    } else if (strCommand == "getdata") {
        if (!ProcessGetData(pPeer, vRecv)) return false;
    } else if (strCommand == "getblocks") {
        ProcessGetBlocks(pPeer, vRecv);
    } else if (strCommand == "tx") {
        ProcessTx(pPeer, vRecv);
    } else if (strCommand == "review") {
        ProcessReview(pPeer, vRecv);
    } else if (strCommand == "block") {
        ProcessBlockMessage(pPeer, vRecv);
    } else if (strCommand == "checkorder") {
        if (!ProcessCheckOrder(pPeer, vRecv)) return false;
    } else if (strCommand == "submitorder") {
        if (!ProcessSubmitOrder(pPeer, vRecv)) return false;
    } else if (strCommand == "reply") {
        ProcessReply(pPeer, vRecv);
    } else if (strCommand == "ping") {
        // Its arrival alone keeps the link alive.
    } else {
        LOG_CATEGORY("net", "ProcessMessage(%s) : Ignored unknown message\n", strCommand.c_str());
        return true;
    }

    if (!vRecv.empty())
        LOG_CATEGORY("net", "ProcessMessage(%s) : %d extra bytes\n", strCommand.c_str(),
                     static_cast<int>(vRecv.size()));
    return true;
}

bool SendPeerUpdates(CPeer* pPeer) {
    if (fStopRequested) return true;
    LOCK(csChain);
    if (pPeer->nPeerVersion == 0) return true;
    const int64_t nNow = NowSeconds();

    ServeGetData(pPeer);

    {
        LOCK(pPeer->csSend);
        const int64_t nLastSend = pPeer->nLastSendTime;
        if (nLastSend != 0 && nNow - nLastSend > KEEPALIVE_SECONDS && pPeer->ssSend.empty())
            pPeer->SendPeerMessage("ping");
    }

    std::vector<CInv> vAnnounce;
    {
        LOCK(pPeer->csInv);
        for (const CInv& inv : pPeer->vInvQueued) {
            if (pPeer->MarkInventoryKnown(inv)) vAnnounce.push_back(inv);
        }
        pPeer->vInvQueued.clear();
        pPeer->setInvOffered.clear();
    }
    SendInventoryVector(pPeer, "inv", vAnnounce);

    // The database is opened only when a request has come due.
    std::vector<CInv> vAsk;
    std::optional<CTxDB> txdb;
    const int64_t nNowMicros = nNow * 1000000;
    auto& mapSchedule = pPeer->mapRequestSchedule;
    while (!mapSchedule.empty() && mapSchedule.begin()->first <= nNowMicros) {
        const CInv inv = mapSchedule.begin()->second;
        LOG_CATEGORY("net", "sending getdata: %s\n", InvLogText(inv).c_str());
        if (!txdb) txdb.emplace("r");
        if (!HaveInventory(*txdb, inv)) vAsk.push_back(inv);
        mapSchedule.erase(mapSchedule.begin());
        pPeer->setRequestScheduled.erase(inv);
    }
    SendInventoryVector(pPeer, "getdata", vAsk);
    return true;
}

void ResetProtocolState() {
    LOCK(csChain);
    fAskedForBlocks = false;
    mapReuseKey.clear();
}
