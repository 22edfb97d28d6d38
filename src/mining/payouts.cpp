/*
 * Keeps what the pool owes its miners and pays it from the wallet. AddPoolBlockPayout splits a
 * block's subsidy by shares into an entry with the height at which it matures, and saves the list
 * to a JSON file. ThreadPoolPayouts watches the chain height and, on a change, has
 * PayMaturedPayouts pay the due entries, striking off each amount once it is settled. Adding and
 * striking off change list and file together under csPendingPayouts, which is not held while a
 * payment is made. LoadPendingPayouts replaces the list, so it belongs before the first block is
 * added.
 */
#include "mining/payouts.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <utility>

#include "chain/chainstate.h"
#include "consensus/address.h"
#include "consensus/script.h"
#include "runtime/neverdestroyed.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "wallet/wallet.h"
#include "wallet/walletdb.h"

std::atomic<bool> fPoolRunning{false};
std::atomic<int> nPoolThreadsInChain{0};

CRecursiveMutex csPendingPayouts{LockRank::PendingPayouts, "csPendingPayouts"};
namespace {
NeverDestroyed<std::vector<CPendingPayout>> pendingPayoutsHolder;
}  // namespace
std::vector<CPendingPayout>& vPendingPayouts = pendingPayoutsHolder.Get();

namespace {

// The text every payout transaction carries in its "comment" note.
std::string PayoutComment(int nMatureHeight) {
    // PayWithWallet recognises earlier payments by this exact text, so a changed wording would
    // hide payments already in the wallet and could pay them twice.
    return StrFormat("Pool payout height %d", nMatureHeight);
}

// Failed attempts per (mature height, address) in this process; only the payout thread touches it.
// Never destroyed, as the payout thread is detached.
std::map<std::pair<int, std::string>, int>& FailedAttempts() {
    static NeverDestroyed<std::map<std::pair<int, std::string>, int>> m;
    return m.Get();
}
// Matured entries already announced in this process.
std::set<int>& AnnouncedMaturities() {
    static NeverDestroyed<std::set<int>> s;
    return s.Get();
}

// Comment, script and amount must all agree before a wallet transaction counts as this payment;
// the comment alone is shared by all recipients of the same height.
PayoutResult PayWithWallet(const std::string& strAddress, int64_t nAmount, int nMatureHeight) {
    uint160 hashKey;
    if (!KeyHashFromAddress(strAddress, hashKey)) return PayoutResult::BAD_ADDRESS;
    const CScript script = PayToKeyHashScript(hashKey);
    const std::string strComment = PayoutComment(nMatureHeight);
    {
        // A payment made just before a restart, whose removal from the file was lost, is in the wallet.
        LOCK(walletTxLock);
        for (const auto& [hash, wtx] : mapWalletTx) {
            const auto it = wtx.mapNotes.find("comment");
            if (it == wtx.mapNotes.end() || it->second != strComment) continue;
            for (const CTxOut& out : wtx.vout)
                if (out.scriptPubKey == script && out.nValue == nAmount) return PayoutResult::ALREADY_PAID;
        }
    }
    CWalletTransaction wtx;
    wtx.mapNotes["comment"] = strComment;
    return SendMoney(script, nAmount, wtx) ? PayoutResult::PAID : PayoutResult::FAILED;
}

int ChainBestHeight() {
    LOCK(csChain);
    return nBestChainHeight;
}

// Removes the paid amount from the entry maturing at nMatureHeight (and the entry once it is empty),
// then saves. The list may have grown meanwhile; entries are matched by height and address.
void ForgetPaidAmount(int nMatureHeight, const std::string& strAddress) {
    // Several entries can share a height, so an entry without this address is passed over and the
    // search goes on; the first one holding it is reduced. Erasing an entry makes the iterator
    // invalid, hence the break.
    LOCK(csPendingPayouts);
    for (auto it = vPendingPayouts.begin(); it != vPendingPayouts.end(); ++it) {
        if (it->nMatureHeight != nMatureHeight) continue;
        if (it->mapAmounts.erase(strAddress) == 0) continue;
        if (it->mapAmounts.empty()) vPendingPayouts.erase(it);
        break;
    }
    WritePendingPayoutsFile(PendingPayoutsPath(), vPendingPayouts);
}

}  // namespace

int64_t PoolBlockSubsidy(int nHeight) {
    // Integer division gives the halvings: height 209999 has 0 and pays 5000000000, height 420000
    // has 2 and pays 1250000000. The cut at 63 keeps the shift below the width of int64_t; the
    // result has already reached 0 at 33 halvings.
    const int nHalvings = nHeight / 210000;
    if (nHalvings >= 63) return 0;
    return int64_t{5000000000} >> nHalvings;
}

CPayoutSplit SplitPoolBlock(int nHeight, const std::map<std::string, uint64_t>& mapShares, uint64_t nTotal,
                            double dFeePercent) {
    CPayoutSplit split;
    split.nSubsidy = PoolBlockSubsidy(nHeight);
    double dFee = dFeePercent / 100.0;
    if (!(dFee >= 0)) dFee = 0;  // also NaN
    if (dFee > 1) dFee = 1;
    // With a subsidy of 5000000000 and a fee of 25 percent, miners get 3750000000 and the operator
    // 1250000000. The fee is the remainder, so the two parts add up to the subsidy whatever the
    // rounding.
    split.nMiners = static_cast<int64_t>(static_cast<double>(split.nSubsidy) * (1.0 - dFee));
    split.nFee = split.nSubsidy - split.nMiners;
    split.entry.nMatureHeight = nHeight + POOL_PAYOUT_MATURITY;
    if (nTotal == 0) return split;
    for (const auto& [strAddress, nShares] : mapShares) {
        // Continuing that example, 1 share of 4 gives 937500000. The cast cuts fractions off, and
        // what is lost that way is not added to another amount or to nFee.
        const int64_t nAmount = static_cast<int64_t>(
            static_cast<double>(nShares) / static_cast<double>(nTotal) * static_cast<double>(split.nMiners));
        uint160 hashKey;
        // Tested before the address, so a tiny amount owed to an invalid address counts as dust
        // and not as forfeited.
        if (nAmount < POOL_PAYOUT_DUST) {
            ++split.nBelowDust;
        } else if (!strAddress.empty() && KeyHashFromAddress(strAddress, hashKey)) {
            split.entry.mapAmounts[strAddress] = nAmount;
        } else {
            LOG_RATE_LIMITED(
                "payout",
                "[payout] WARNING: %s owed to miner with invalid address '%s' -- cannot pay out, "
                "amount forfeited\n",
                FormatAmount(nAmount).c_str(), strAddress.c_str());
            split.nForfeited += nAmount;
        }
    }
    return split;
}

std::string PendingPayoutsPath() {
    return DataDirectory() + "/pending_payouts.json";
}

// Writes a temporary file and renames it over the old one, so a failed write leaves the previous
// list in place. The callers here hold csPendingPayouts, which also keeps two writers off the same
// temporary name.
bool WritePendingPayoutsFile(const std::string& strPath, const std::vector<CPendingPayout>& vEntries) {
    nlohmann::json doc = nlohmann::json::array();
    for (const CPendingPayout& entry : vEntries) {
        nlohmann::json amounts = nlohmann::json::object();
        for (const auto& [strAddress, nAmount] : entry.mapAmounts) amounts[strAddress] = nAmount;
        doc.push_back({{"amounts", amounts}, {"matureAtHeight", entry.nMatureHeight}});
    }
    const std::string strTemp = strPath + ".tmp";
    bool fOk = false;
    {
        std::ofstream file(strTemp, std::ios::binary | std::ios::trunc);
        if (file) {
            file << doc.dump(2);
            // Flushed before the state is tested, because a buffered write may fail only at this
            // point, on a full disk for example. The block closes the file before the rename.
            file.flush();
            fOk = static_cast<bool>(file);
        }
    }
    if (fOk) fOk = std::rename(strTemp.c_str(), strPath.c_str()) == 0;
    if (!fOk) {
        std::remove(strTemp.c_str());
        LOG_RATE_LIMITED("payout", "[payout] WARNING: could not write %s\n", strPath.c_str());
    }
    return fOk;
}

bool ReadPendingPayoutsFile(const std::string& strPath, std::vector<CPendingPayout>& vEntries) {
    std::ifstream file(strPath, std::ios::binary);
    if (!file) return true;
    std::stringstream ss;
    ss << file.rdbuf();
    try {
        const nlohmann::json doc = nlohmann::json::parse(ss.str());
        for (const auto& element : doc) {
            if (!element.is_object()) throw std::runtime_error("pending payout entry is not an object");
            CPendingPayout entry;
            // Whole numbers in range only: a fraction, or a value no int / int64_t holds, is damage, not
            // something to round or cut down.
            const nlohmann::json& height = element.at("matureAtHeight");
            if (!height.is_number_integer()) throw std::runtime_error("matureAtHeight is not an integer");
            // The parser stores non-negative integers as unsigned and negative ones as signed, so
            // each is compared in its own type. Read as int64_t first, 18446744073709551615 would
            // turn into -1 and slip past an upper limit.
            if (height.is_number_unsigned() ? height.get<uint64_t>() > static_cast<uint64_t>(INT_MAX)
                                            : (height.get<int64_t>() < INT_MIN || height.get<int64_t>() > INT_MAX))
                throw std::runtime_error("matureAtHeight is out of range");
            entry.nMatureHeight = static_cast<int>(height.get<int64_t>());
            for (const auto& [strAddress, amount] : element.at("amounts").items()) {
                if (!amount.is_number_integer()) throw std::runtime_error("amount is not an integer");
                if (amount.is_number_unsigned() ? amount.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                                                : amount.get<int64_t>() < 0)
                    throw std::runtime_error("amount is out of range");
                entry.mapAmounts[strAddress] = amount.get<int64_t>();
            }
            vEntries.push_back(std::move(entry));
        }
    } catch (const std::exception& e) {
        LOG_RATE_LIMITED("payout", "[payout] WARNING: failed to parse %s: %s\n", strPath.c_str(), e.what());
        return false;
    }
    LOG_RATE_LIMITED("payout", "[payout] loaded %zu pending payout(s) from disk\n", vEntries.size());
    return true;
}

void LoadPendingPayouts() {
    LOCK(csPendingPayouts);
    vPendingPayouts.clear();
    ReadPendingPayoutsFile(PendingPayoutsPath(), vPendingPayouts);
}

void AddPoolBlockPayout(int nHeight, const std::map<std::string, uint64_t>& mapShares, uint64_t nTotal) {
    if (nTotal == 0) {
        LOG_RATE_LIMITED("payout", "[payout] block %d: zero shares recorded -- nothing to pay out\n",
                         nHeight);
        return;
    }
    const CPayoutSplit split = SplitPoolBlock(nHeight, mapShares, nTotal, dPoolFeePercent);
    {
        LOCK(csPendingPayouts);
        vPendingPayouts.push_back(split.entry);
        WritePendingPayoutsFile(PendingPayoutsPath(), vPendingPayouts);
    }
    const std::string strForfeit =
        split.nForfeited > 0 ? ", " + FormatAmount(split.nForfeited) + " forfeited (bad address)" : "";
    LOG_RATE_LIMITED("payout",
                     "[payout] block %d: subsidy %s ORV, miners get %s (fee %.2f%% = %s to operator), %zu "
                     "recipients, matures height %d, %d below dust%s\n",
                     nHeight, FormatAmount(split.nSubsidy).c_str(), FormatAmount(split.nMiners).c_str(),
                     dPoolFeePercent, FormatAmount(split.nFee).c_str(), split.entry.mapAmounts.size(),
                     split.entry.nMatureHeight, split.nBelowDust, strForfeit.c_str());
}

// Pays from copies taken under the lock, so blocks can be added during the payments and
// ForgetPaidAmount can change the list without upsetting this loop. An entry is due when its
// height equals the best height or lies below it. Returns how many payments failed.
size_t PayMaturedPayouts(int nBestHeight) {
    std::vector<CPendingPayout> vDue;
    {
        LOCK(csPendingPayouts);
        for (const CPendingPayout& entry : vPendingPayouts)
            if (entry.nMatureHeight <= nBestHeight && !entry.mapAmounts.empty()) vDue.push_back(entry);
    }
    size_t nOwed = 0;
    for (const CPendingPayout& entry : vDue) {
        if (AnnouncedMaturities().insert(entry.nMatureHeight).second)
            LOG_RATE_LIMITED("payout", "[payout] block height %d matured -- queuing %zu payments\n",
                             entry.nMatureHeight, entry.mapAmounts.size());
        LOG_RATE_LIMITED("payout", "[payout] executing payments for block matured at %d (%zu miners)\n",
                         entry.nMatureHeight, entry.mapAmounts.size());
        for (const auto& [strAddress, nAmount] : entry.mapAmounts) {
            // The extra 1 stands for the payment not attempted, so a stopped run does not return 0
            // as if nothing were owed.
            if (fStopRequested) return nOwed + 1;
            const auto key = std::make_pair(entry.nMatureHeight, strAddress);
            auto& nFailed = FailedAttempts()[key];
            if (nFailed > 0)
                LOG_RATE_LIMITED("payout",
                                 "[payout] retrying payment of %s to %s for block matured at %d "
                                 "(attempt %d)\n",
                                 FormatAmount(nAmount).c_str(), strAddress.c_str(), entry.nMatureHeight,
                                 nFailed + 1);
            switch (mininghooks::PayPoolRecipient(strAddress, nAmount, entry.nMatureHeight)) {
                case PayoutResult::PAID:
                    LOG_RATE_LIMITED("payout", "[payout] paid %s to %s\n", FormatAmount(nAmount).c_str(),
                                     strAddress.c_str());
                    break;
                case PayoutResult::ALREADY_PAID:
                    LOG_RATE_LIMITED("payout", "[payout] %s to %s was already paid before a restart\n",
                                     FormatAmount(nAmount).c_str(), strAddress.c_str());
                    break;
                // Leaves the switch like a paid amount and is struck off, since the same address
                // would fail again each time.
                case PayoutResult::BAD_ADDRESS:
                    LOG_RATE_LIMITED("payout", "[payout] SKIPPED bad address '%s'\n", strAddress.c_str());
                    break;
                case PayoutResult::FAILED:
                    ++nFailed;
                    ++nOwed;
                    LOG_RATE_LIMITED(
                        "payout",
                        "[payout] FAILED to pay %s to %s (insufficient funds or wallet locked?) -- "
                        "will retry when the tip moves\n",
                        FormatAmount(nAmount).c_str(), strAddress.c_str());
                    // Continues the recipient loop, past the two lines that clear the counter and
                    // strike off the amount, so it stays owed.
                    continue;
            }
            FailedAttempts().erase(key);
            // Saved after each recipient, so a crash right after a payment costs only this one
            // removal, and PayWithWallet then finds the payment in the wallet.
            ForgetPaidAmount(entry.nMatureHeight, strAddress);
        }
    }
    return nOwed;
}

void ThreadPoolPayouts() {
    LOG_RATE_LIMITED("payout", "[payout] payout thread started\n");
    int nLastHeight = -1;
    while (!fStopRequested && fPoolRunning) {
        const int nHeight = mininghooks::PayoutBestHeight();
        if (nHeight != nLastHeight) {
            // Set before paying, so failed payments, or an exception, wait for the next height
            // change instead of being repeated at each pass.
            nLastHeight = nHeight;
            RunLoggingExceptions("ThreadPoolPayouts", [&] { PayMaturedPayouts(nHeight); });
        }
        SleepUnlessStopped(POOL_PAYOUT_IDLE_MS);
    }
    LOG_RATE_LIMITED("payout", "[payout] payout thread stopped\n");
}

// Clears memory only; the file stays. FailedAttempts and AnnouncedMaturities have no lock of their
// own, so this must not run while the payout thread does.
void ResetPendingPayouts() {
    LOCK(csPendingPayouts);
    vPendingPayouts.clear();
    FailedAttempts().clear();
    AnnouncedMaturities().clear();
}

namespace mininghooks {
// A replacement decides what stays owed: FAILED keeps the amount for another try, the other
// results strike it off.
CSeam<PayoutResult(const std::string&, int64_t, int)> PayPoolRecipient(PayWithWallet);
CSeam<int()> PayoutBestHeight(ChainBestHeight);
}  // namespace mininghooks
