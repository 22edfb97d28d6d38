// The wallet's transactions: how they enter mapWalletTx (from connected blocks, loose transactions and
// chain scans), which of them are spendable coins, the balance, coin selection, building, signing and
// sending payments (with their undo), the rebroadcast of unconfirmed ones, and the start-up repairs.
// The table itself, mapWalletTx, is walletdb.h's, guarded by walletTxLock. Locks nest csChain ->
// csMemPool -> walletTxLock -> keyPoolLock -> keyMapsLock. Called by start-up, the one-shot commands,
// the chain (through the seams InstallWalletSeams installs), the message thread and the pool payout
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "consensus/script.h"
#include "consensus/transaction.h"
#include "runtime/seam.h"
#include "runtime/uint256.h"
#include "wallet/wallettx.h"

class CBlock;
class CBlockIndex;
class CTxDB;

// Confirmations a coinbase needs before the wallet spends it (the chain itself allows 100; the
// wallet keeps a margin so a short reorganisation cannot take back a payment it built).
constexpr int WALLET_COINBASE_MATURITY = 120;
// A payment of this many serialized bytes or more pays one cent per started thousand bytes.
constexpr unsigned int PAYMENT_FEE_FREE_SIZE = 10000;
// At most one rebroadcast of the wallet's unconfirmed transactions per this many seconds.
constexpr int64_t WALLET_RELAY_INTERVAL = 600;
// Ancestors of a payment that are confirmed at least this deep are not carried along with it.
constexpr int SUPPORTING_TX_DEPTH = 3;

// ---- Record state ----

// Depth of the transaction's block in the best chain: best height - block height + 1, or 0 when the
// record names no block, the block is unknown or off the best chain, or the merkle path does not
// lead from the transaction to that block's merkle root. A verified path sets fMerkleChecked so it
// is checked only once. Requires csChain.
int ConfirmationDepth(CMerkleTransaction& tx);

// 0 for a non-coinbase; for a coinbase the blocks still missing to WALLET_COINBASE_MATURITY.
// Requires csChain.
int BlocksToMaturity(CMerkleTransaction& tx);

// Final at the current best height, not yet spent by the wallet, and (for a coinbase) mature.
// Requires csChain.
bool IsAvailable(CWalletTransaction& wtx);

// Sum of the outputs whose script pays a key the wallet holds.
int64_t WalletCredit(const CTransaction& tx);

// Sum of WalletCredit over the available transactions. Takes csChain and walletTxLock.
int64_t WalletBalance();

// ---- Entering the wallet ----

// Records tx when one of its outputs pays the wallet or the wallet already knows it; with a block,
// its position there (SetMerkleBranch) comes along. True when there was nothing to record; otherwise
// AddToWallet's result. Requires csChain when pblock is given.
bool AddToWalletIfRelevant(const CTransaction& tx, const CBlock* pblock);

// Inserts a new record (stamped with the network time) or merges block data and the sent and spent
// flags into the existing one, then writes the "tx" record. An update that changes nothing writes
// nothing and returns true. False when the write fails; the in-memory entry stays. Takes walletTxLock.
bool AddToWallet(const CWalletTransaction& wtxIn);

// The "tx" record of wtx, with overwrite. False when wallet.dat refuses the write.
bool WriteWalletTx(const CWalletTransaction& wtx);

// Forgets the transaction: removes the entry and, when there was one, its "tx" record. False only
// when that record could not be erased. Takes walletTxLock.
bool EraseWalletTx(const uint256& hash);

// ---- Paying ----

// Chooses available wallet transactions whose credit covers nTargetValue: one transaction of exactly
// that credit if there is one; else the smallest single larger one when the smaller ones cannot reach
// the target or it is no larger than the best subset of smaller ones found; else that subset. The
// pointers are entries of mapWalletTx, ordered by hash, valid while the caller holds walletTxLock.
// False (vSelectedRet empty) when nothing can cover the target. Requires csChain and walletTxLock.
bool SelectCoins(int64_t nTargetValue, std::vector<CWalletTransaction*>& vSelectedRet);

// The fee a payment of nBytes serialized bytes must carry: none below PAYMENT_FEE_FREE_SIZE, else
// one cent per started thousand bytes.
int64_t PaymentMinimumFee(size_t nBytes);

// Builds and signs wtxNew paying nValue to scriptPubKey, with change back to the wallet, and raises
// the fee (nFeeRequiredRet) until it covers PaymentMinimumFee. Notes already in wtxNew.mapNotes are
// kept. Nothing is stored. False when the amount is out of range, the coins do not cover amount and
// fee, or no change key can be had (logged for a derivation failure). Takes csChain, walletTxLock.
bool CreateTransaction(const CScript& scriptPubKey, int64_t nValue, CWalletTransaction& wtxNew,
                       int64_t& nFeeRequiredRet);

// Fills wtx.vSupportingTx with its unconfirmed-enough ancestors (depth below SUPPORTING_TX_DEPTH and
// their parents), oldest first, so a peer missing them can still check the payment. Requires csChain.
void AddSupportingTransactions(CWalletTransaction& wtx);

// CreateTransaction, CommitSpend, then the memory pool; an accepted payment is relayed. A payment
// the wallet cannot record, or that the memory pool refuses, is undone completely (UndoSend). False
// with a logged error. Takes csChain.
bool SendMoney(const CScript& scriptPubKey, int64_t nValue, CWalletTransaction& wtxNew);

// Stores wtxNew and marks every wallet transaction it spends, all in one wallet.dat transaction, so
// a failure leaves the file as it was; the in-memory state is then put back too. False on failure.
// Takes csChain and walletTxLock.
bool CommitSpend(const CWalletTransaction& wtxNew);

// Reverses CommitSpend: clears the spent flag of every wallet transaction wtxNew spends and forgets
// wtxNew itself, in one wallet.dat transaction. False when wallet.dat refused (memory is undone
// anyway; the next start's RescanSpentFlags leaves the flags clear because nothing spent the coins).
// Takes csChain and walletTxLock.
bool UndoSend(const CWalletTransaction& wtxNew);

// ---- Relaying ----

namespace wallethooks {
// How a transaction reaches the peers: as transaction inventory carrying the transaction. A seam
// (runtime/seam.h), installed by the peer network (InstallNetSeams, net/net.h) before it starts; the
// default relays nothing, as a wallet without a network has no one to tell. Called with csChain held
// and no wallet lock.
extern CSeam<void(const CTransaction& tx)> RelayTransaction;
}  // namespace wallethooks
// Forgets the time of the last rebroadcast, so that the next RelayWalletTransactions relays at once, as
// after start-up (part of ResetWalletState). Takes csChain.
void ResetWalletRelayTime();

// Relays the supporting transactions and then wtx itself, each unless it is a coinbase or already in
// the transaction index. Requires csChain.
void RelayWalletTx(const CWalletTransaction& wtx, CTxDB& txdb);
void RelayWalletTx(const CWalletTransaction& wtx);

// Relays every wallet transaction, oldest received first, at most once per WALLET_RELAY_INTERVAL
// (wall clock, NowSeconds). Called by the chain whenever a new block becomes the tip. Requires csChain.
void RelayWalletTransactions();

// Offers the wallet's transactions that are not in the transaction index to the memory pool again,
// without input checks. Start-up, before the network starts. Takes csChain.
void ReacceptWalletTxs();

// Offers wtx's supporting transactions (results ignored) and then wtx to the memory pool; a coinbase
// is not offered and gives true. The result is wtx's acceptance. Requires csChain; takes csMemPool.
bool AcceptWalletTransaction(const CWalletTransaction& wtx, CTxDB& txdb, bool fCheckInputs);

// ---- Scans and repairs ----

// Whether the block index is loaded and higher than the genesis block, so that a scan can prove what
// the wallet's keys own. False with the reason in strErrorRet. Takes csChain.
bool CheckScanPreconditions(std::string& strErrorRet);

// Walks the best chain from pindexStart (null: the genesis block) to the tip and records every
// transaction paying the wallet, with its block position. Returns how many were added or updated;
// unreadable blocks are skipped (logged). Spent flags are left to RescanSpentFlags. Takes csChain.
int ScanForWalletTransactions(const CBlockIndex* pindexStart = nullptr);

// Sets the spent flag of every wallet transaction one of whose wallet outputs the transaction index
// records as spent, and writes it. Returns the number corrected. Start-up, right after wallet.dat
// is loaded. Takes csChain and walletTxLock.
int RescanSpentFlags();

// ---- Joining the chain ----

// Installs the chain's seams into the wallet (chain/chainhooks.h): connected transactions are offered
// to it (AddToWalletIfRelevant), a new tip re-relays its transactions (RelayWalletTransactions) and a
// transaction the memory pool replaced is forgotten (EraseWalletTx). Start-up calls it once the wallet
// is loaded, before RescanSpentFlags.
void InstallWalletSeams();
