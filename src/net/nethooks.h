// The operations the protocol handlers need from code the peer network cannot link: the wallet (orders
// from peers), the peer cache (the descriptor exchange) and the market (reviews). Start-up installs the
// real ones; until then each slot keeps a safe default (no key, refuse, nothing kept). Transactions
// that may concern the wallet go through the chain's listener (chainhooks::AddToWalletIfRelevant), not
// through here. The slots share one small mutex, taken alone and only to copy a slot; the hooks run on
// the caller's thread, which is the message thread holding csChain.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/serialize.h"
#include "runtime/uint256.h"
#include "wallet/wallettx.h"  // the order record only; the net library does not link the wallet

class CTxDB;

// What "checkorder" and "submitorder" ask of the wallet. A member left empty keeps its default.
struct COrderHooks {
    // A fresh key stored in the wallet; returns its public key, or an empty vector when no key can be
    // stored. Default: empty (orders are refused).
    std::function<std::vector<unsigned char>()> GenerateNewKey;
    // Offers the order and its supporting transactions to the memory pool with input checks; true when
    // the order itself was accepted. Default: refuse.
    std::function<bool(const CWalletTransaction& wtx, CTxDB& txdb)> AcceptWalletTransaction;
    // Records the accepted order in wallet.dat; false when it could not be stored. Default: false.
    std::function<bool(const CWalletTransaction& wtx)> AddToWallet;
    // Relays the order and its supporting transactions to the peers. Default: nothing.
    std::function<void(const CWalletTransaction& wtx, CTxDB& txdb)> RelayWalletTx;
};

// The descriptor exchange of the peer cache. A member left empty keeps its default.
struct CPeerListHooks {
    // The descriptor texts to send a peer in "orvpeers". Default: none (nothing is sent).
    std::function<std::vector<std::string>()> BuildPeerList;
    // Merges a received list into the peer cache and returns how many descriptors it kept. Default: 0.
    std::function<int(const std::vector<std::string>& vDescriptors)> MergePeerList;
};

// Reads one review from vRecv (consuming exactly its bytes) and files it. hashRet receives the review's
// hash once the review has been read; it stays null when nothing was read. True when the review was
// stored and may be relayed. Malformed bytes throw from the stream read. Default: reads nothing, refuses.
using ReviewAcceptor = std::function<bool(CDataStream& vRecv, uint256& hashRet)>;

// Install hooks; they replace the earlier ones as a whole. Empty members, and an empty acceptor,
// restore the defaults, so an object built with no members undoes an installation.
void SetOrderHooks(COrderHooks hooks);
void SetPeerListHooks(CPeerListHooks hooks);
void SetReviewAcceptor(ReviewAcceptor acceptor);

// The installed hooks with every empty member replaced by its default, so callers may call each one.
COrderHooks CurrentOrderHooks();
CPeerListHooks CurrentPeerListHooks();
ReviewAcceptor CurrentReviewAcceptor();
