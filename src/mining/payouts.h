// Pool payouts: when a pool block is accepted its subsidy, less the operator's fee, is split among the
// round's payout addresses by share count and kept as a pending payout until the chain is 100 blocks
// past the block; then the payout thread pays each recipient through the wallet's SendMoney.
// Every owed amount stays in vPendingPayouts and in pending_payouts.json until its payment has been
// made: an amount leaves only after SendMoney succeeded for it (or the wallet already holds that very
// payment, which a restart between the payment and the file write leaves behind), so a restart at any
// moment loses nothing and pays nothing twice. A failed payment (the operator's coinbases are spendable
// only later than the chain allows, or funds are short) is tried again each time the tip moves.
// Globals: vPendingPayouts under csPendingPayouts, a small mutex taken alone (never while calling
// SendMoney). The pool server thread adds entries; the payout thread pays and removes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/seam.h"
#include "runtime/sync.h"

// A pool block's payout is due once the best height reaches the block's height plus this.
constexpr int POOL_PAYOUT_MATURITY = 100;
// Amounts below this are not paid.
constexpr int64_t POOL_PAYOUT_DUST = 1000000;
// The payout thread's sleep between looks at the tip.
constexpr int POOL_PAYOUT_IDLE_MS = 500;

struct CPendingPayout {
    int nMatureHeight = 0;
    std::map<std::string, int64_t> mapAmounts;  // payout address -> base units still owed
    bool operator==(const CPendingPayout&) const = default;
};

// The division of one pool block.
struct CPayoutSplit {
    int64_t nSubsidy = 0;
    int64_t nMiners = 0;     // what the miners share
    int64_t nFee = 0;        // what stays with the operator: nSubsidy - nMiners
    int nBelowDust = 0;      // addresses whose amount fell below POOL_PAYOUT_DUST
    int64_t nForfeited = 0;  // owed to empty or invalid addresses, kept by the operator
    CPendingPayout entry;    // matures at height + POOL_PAYOUT_MATURITY
};

// The subsidy of a block at nHeight: 50 coins halved every 210,000 blocks.
int64_t PoolBlockSubsidy(int nHeight);

// Splits the block at nHeight among mapShares (address -> share count, nTotal shares in all) with a fee of
// dFeePercent (below 0 counts as 0, above 100 as 100). Each address gets floor(shares / total * miners'
// total); invalid addresses are logged and forfeited. Requires nTotal > 0.
CPayoutSplit SplitPoolBlock(int nHeight, const std::map<std::string, uint64_t>& mapShares, uint64_t nTotal,
                            double dFeePercent);

// ---- pending_payouts.json ----

// DataDirectory() + "/pending_payouts.json".
std::string PendingPayoutsPath();
// Writes the list as a JSON array of {"amounts": {...}, "matureAtHeight": n} with two-space indentation,
// through a temporary file renamed over the old one, so a crash leaves the old file or the new one.
// False (logged "[payout] WARNING: could not write %s") when the file cannot be written.
bool WritePendingPayoutsFile(const std::string& strPath, const std::vector<CPendingPayout>& vEntries);
// Appends the entries of the file to vEntries. A missing file adds nothing and logs nothing. A damaged
// file (not JSON, an element that is not an object, a missing or non-numeric field) logs "[payout]
// WARNING: failed to parse %s: %s" and keeps what was read before the bad element; otherwise logs how
// many entries the list holds. Returns false only for a damaged file.
bool ReadPendingPayoutsFile(const std::string& strPath, std::vector<CPendingPayout>& vEntries);

// ---- The pool's book ----

extern CRecursiveMutex csPendingPayouts;
extern std::vector<CPendingPayout>& vPendingPayouts;  // guarded by csPendingPayouts

// Start of the pool server: replaces the list with the file's entries.
void LoadPendingPayouts();
// After a pool block at nHeight was accepted: splits it (dPoolFeePercent), logs the block line, appends
// the entry and saves the file. Zero shares log that there is nothing to pay.
void AddPoolBlockPayout(int nHeight, const std::map<std::string, uint64_t>& mapShares, uint64_t nTotal);

// How one payment attempt ended.
enum class PayoutResult {
    PAID,          // SendMoney succeeded
    ALREADY_PAID,  // the wallet already holds this payment (made before a restart)
    BAD_ADDRESS,   // the address does not decode: the amount is dropped
    FAILED,        // SendMoney refused (funds not yet spendable, wallet locked): tried again later
};

// One pass of the payout thread at best height nBestHeight: every entry matured at or below it is paid,
// recipient by recipient; each amount leaves the list (and the file) as soon as it is paid, and entries
// leave once nothing is owed. Failed amounts stay for the next pass, which logs each retry. Returns the
// number of amounts still owed on matured entries.
size_t PayMaturedPayouts(int nBestHeight);

// The payout thread: a pass whenever the best height changed (so every tip move retries what failed),
// until shut-down or the pool stops (fPoolRunning). Its starter counts it in nPoolThreadsInChain until it
// returns.
void ThreadPoolPayouts();

// Tests only: empties the list and the per-process payment attempt counts.
void ResetPendingPayouts();

namespace mininghooks {
// Pays nAmount to strAddress for the entry maturing at nMatureHeight. A seam for tests, which install a
// stand-in wallet; default: PAID through SendMoney (comment "Pool payout height %d"), ALREADY_PAID when
// the wallet already holds a transaction with that comment paying that amount to that address.
extern CSeam<PayoutResult(const std::string& strAddress, int64_t nAmount, int nMatureHeight)>
    PayPoolRecipient;
// The best chain height the payout thread pays against. A seam for tests; default: nBestChainHeight
// under csChain.
extern CSeam<int()> PayoutBestHeight;
}  // namespace mininghooks

// Set while the pool server runs; the accept threads, the announcer and the payout thread watch it.
extern std::atomic<bool> fPoolRunning;
// The pool server thread and the payout thread while they may still touch the chain or the wallet;
// shut-down waits for 0 (through the miners' seam) before the databases close.
extern std::atomic<int> nPoolThreadsInChain;
