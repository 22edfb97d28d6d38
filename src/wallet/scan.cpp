// Proving the wallet against the chain: the scan preconditions, the chain scan that finds the
// transactions of imported or restored keys, and the start-up repair of spent flags.
#include <algorithm>
#include <exception>

#include "chain/chainstate.h"
#include "consensus/block.h"
#include "runtime/util.h"
#include "storage/blockstore.h"
#include "storage/txdb.h"
#include "wallet/sign.h"
#include "wallet/wallet.h"
#include "wallet/walletdb.h"

namespace {

constexpr int SCAN_PROGRESS_BLOCKS = 500;

}  // namespace

bool CheckScanPreconditions(std::string& strErrorRet) {
    LOCK(csChain);
    if (pindexGenesis == nullptr || pindexBest == nullptr || hashBestChain.IsNull()) {
        strErrorRet =
            "The block index is not loaded, so the wallet scan cannot prove whether imported or restored "
            "keys own coins.";
        return false;
    }
    if (nBestChainHeight <= 0) {
        strErrorRet =
            "The local chain is only at height 0. A wallet scan would inspect only the genesis block and "
            "could "
            "incorrectly report zero transactions. Start the node and let it sync before scanning. If this "
            "happened "
            "after copying a data directory, keep wallet.dat safe and rebuild or re-download the block data "
            "instead "
            "of trusting the copied database/ environment.";
        return false;
    }
    return true;
}

// Follows pnextBest from the start block, or from genesis when given null, up to the end of the
// best chain. csChain stays held throughout, so the chain cannot be reorganised during the walk. A
// block that cannot be read is skipped but still counted in nBlocks, so the result covers the
// readable blocks only.
int ScanForWalletTransactions(const CBlockIndex* pindexStart) {
    LOCK(csChain);
    int nBlocks = 0;
    int nFound = 0;
    if (pindexStart == nullptr) pindexStart = pindexGenesis;
    for (const CBlockIndex* pindex = pindexStart; pindex != nullptr; pindex = pindex->pnextBest) {
        ++nBlocks;
        CBlock block;
        bool fRead = false;
        try {
            fRead = ReadBlockFromDisk(block, pindex, true);
        } catch (const std::exception& e) {
            LogError("ScanForWalletTransactions() : block at height %d unreadable: %s", pindex->nHeight,
                     e.what());
        }
        if (fRead) {
            for (const CTransaction& tx : block.vtx) {
                // Only outputs are tested: a transaction that spends wallet coins and pays nothing
                // back is passed over here. Spent marks come from the transaction index in
                // RescanSpentFlags.
                const bool fPaysWallet = std::any_of(tx.vout.begin(), tx.vout.end(), [](const CTxOut& txout) {
                    return IsWalletScript(txout.scriptPubKey);
                });
                if (fPaysWallet && AddToWalletIfRelevant(tx, &block)) ++nFound;
            }
        }
        // With 1,200 blocks this logs at 500 and 1,000; the summary after the loop reports the
        // rest.
        if (nBlocks % SCAN_PROGRESS_BLOCKS == 0)
            WriteLog("ScanForWalletTransactions() : %d blocks scanned, %d transaction(s) found\n", nBlocks,
                     nFound);
    }
    WriteLog("ScanForWalletTransactions() : %d block(s) scanned, %d transaction(s) added or updated\n",
             nBlocks, nFound);
    return nFound;
}

// Brings the wallet's spent flags up to what the transaction index records. Flags are only ever
// set here, never cleared, so a transaction the wallet already counts as spent stays so whatever
// the index says.
int RescanSpentFlags() {
    LOCK(csChain);
    int nExamined = 0;
    int nAlreadySpent = 0;
    int nNotIndexed = 0;
    int nCorrected = 0;
    {
        CTxDB txdb("r");
        LOCK(walletTxLock);
        for (auto& [hash, wtx] : mapWalletTx) {
            ++nExamined;
            if (wtx.fSpentFlag) {
                ++nAlreadySpent;
                continue;
            }
            CTxIndex txindex;
            // Without an index entry the chain offers no evidence of a spend, so the flag is left
            // alone.
            if (!txdb.ReadTxIndex(hash, txindex)) {
                ++nNotIndexed;
                continue;
            }
            // The smaller size keeps i valid in both vectors: with 2 spent entries and 3 outputs,
            // only outputs 0 and 1 are examined.
            const size_t nOutputs = std::min(txindex.vSpentBy.size(), wtx.vout.size());
            for (size_t i = 0; i < nOutputs; ++i) {
                // A spent output that belongs to someone else proves nothing about the wallet's
                // coins. If output 0 paid another party and is spent, while output 1 is unspent
                // change, the transaction stays unmarked.
                if (txindex.vSpentBy[i].IsNull() || !IsWalletScript(wtx.vout[i].scriptPubKey)) continue;
                wtx.fSpentFlag = true;
                WriteWalletTx(wtx);
                ++nCorrected;
                WriteLog("RescanSpentFlags() : %s was spent on chain but the wallet did not know\n",
                         ShortHex(hash, 10).c_str());
                // The flag covers the whole transaction, so the first spent wallet output settles
                // it; going on would write and count the same transaction again.
                break;
            }
        }
    }
    WriteLog("RescanSpentFlags() : examined %d, already-spent %d, not-indexed %d, corrected %d\n", nExamined,
             nAlreadySpent, nNotIndexed, nCorrected);
    if (nCorrected > 0)
        WriteLog(
            "RescanSpentFlags() : this wallet was behind the chain about what it had already spent, which is "
            "what a restored backup looks like\n");
    return nCorrected;
}
