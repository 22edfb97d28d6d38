// Coin selection: which available wallet transactions a payment spends.
#include <algorithm>
#include <limits>
#include <random>
#include <utility>

#include "chain/chainstate.h"
#include "runtime/util.h"
#include "wallet/wallet.h"
#include "wallet/walletdb.h"

namespace {

constexpr int SUBSET_SEARCH_ROUNDS = 1000;

// The coin flips of the subset search need no secrecy, only variety between runs.
bool CoinFlip() {
    thread_local std::minstd_rand rng(std::random_device{}());
    return (rng() & 1) != 0;
}

struct CCoin {
    int64_t nValue;
    CWalletTransaction* pwtx;
    uint256 hash;
};

// Randomised search for the subset of vCoins (sorted largest first) whose total reaches nTarget with
// the least excess. Starts from all coins, which the caller has checked reach the target; stops early
// on an exact total. Returns the inclusion marks of the best subset and its total.
std::vector<char> BestSubset(const std::vector<CCoin>& vCoins, int64_t nTotalAll, int64_t nTarget,
                             int64_t& nBestRet) {
    std::vector<char> vfBest(vCoins.size(), true);
    nBestRet = nTotalAll;
    std::vector<char> vfIncluded;
    for (int nRound = 0; nRound < SUBSET_SEARCH_ROUNDS && nBestRet != nTarget; ++nRound) {
        vfIncluded.assign(vCoins.size(), false);
        int64_t nTotal = 0;
        bool fReached = false;
        for (int nPass = 0; nPass < 2 && !fReached; ++nPass) {
            for (size_t i = 0; i < vCoins.size(); ++i) {
                if (nPass == 0 ? !CoinFlip() : vfIncluded[i]) continue;
                nTotal += vCoins[i].nValue;
                vfIncluded[i] = true;
                if (nTotal >= nTarget) {
                    fReached = true;
                    if (nTotal < nBestRet) {
                        nBestRet = nTotal;
                        vfBest = vfIncluded;
                    }
                    // Try the remaining coins in this coin's place.
                    nTotal -= vCoins[i].nValue;
                    vfIncluded[i] = false;
                }
            }
        }
    }
    return vfBest;
}

bool ByHash(const CWalletTransaction* a, const CWalletTransaction* b) {
    return a->GetHash() < b->GetHash();
}

}  // namespace

bool SelectCoins(int64_t nTargetValue, std::vector<CWalletTransaction*>& vSelectedRet) {
    vSelectedRet.clear();
    LOCK(csChain);
    LOCK(walletTxLock);

    std::vector<CCoin> vSmaller;
    int64_t nTotalSmaller = 0;
    CCoin coinLarger{std::numeric_limits<int64_t>::max(), nullptr, uint256()};

    for (auto& [hash, wtx] : mapWalletTx) {
        if (!IsAvailable(wtx)) continue;
        const int64_t n = WalletCredit(wtx);
        if (n <= 0) continue;
        if (n == nTargetValue) {
            vSelectedRet.push_back(&wtx);
            return true;
        }
        if (n < nTargetValue) {
            vSmaller.push_back({n, &wtx, hash});
            nTotalSmaller += n;
        } else if (n < coinLarger.nValue) {
            coinLarger = {n, &wtx, hash};
        }
    }

    if (nTotalSmaller < nTargetValue) {
        if (coinLarger.pwtx == nullptr) return false;
        vSelectedRet.push_back(coinLarger.pwtx);
        return true;
    }

    // Largest first; equal values by hash, so a run is reproducible apart from the coin flips.
    std::sort(vSmaller.begin(), vSmaller.end(), [](const CCoin& a, const CCoin& b) {
        return a.nValue != b.nValue ? a.nValue > b.nValue : a.hash < b.hash;
    });
    int64_t nBest = 0;
    const std::vector<char> vfBest = BestSubset(vSmaller, nTotalSmaller, nTargetValue, nBest);

    if (coinLarger.pwtx != nullptr && coinLarger.nValue <= nBest) {
        vSelectedRet.push_back(coinLarger.pwtx);
        return true;
    }

    std::string strChosen;
    for (size_t i = 0; i < vSmaller.size(); ++i) {
        if (!vfBest[i]) continue;
        vSelectedRet.push_back(vSmaller[i].pwtx);
        strChosen += FormatAmount(vSmaller[i].nValue) + " ";
    }
    // A payment without inputs can never be valid (a target of zero or less would otherwise pick
    // nothing and still report success).
    if (vSelectedRet.empty()) return false;
    LOG_CATEGORY("net", "SelectCoins() best subset: %stotal %s\n", strChosen.c_str(),
                 FormatAmount(nBest).c_str());
    std::sort(vSelectedRet.begin(), vSelectedRet.end(), ByHash);
    return true;
}

int64_t PaymentMinimumFee(size_t nBytes) {
    if (nBytes < PAYMENT_FEE_FREE_SIZE) return 0;
    return static_cast<int64_t>(nBytes / 1000 + 1) * UNITS_PER_CENT;
}
