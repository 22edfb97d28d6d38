// Block connection rate: a 500-block development chain with signed transactions is built once, then
// replayed through ProcessBlock into an empty data directory. Prints blocks connected per second and the
// share of the replay spent in RandomX hashing (verification hashes counted during the replay times the
// mean light-mode hash time measured beside it). Prints figures only.
//
//     build/bench/chain_bench [--blocks=N]
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "consensus/chainparams.h"
#include "consensus/difficulty.h"
#include "consensus/key.h"
#include "consensus/randomx_pow.h"
#include "consensus/script.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "storage/blockstore.h"
#include "storage/db.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string MakeTempDir() {
    char templ[] = "/tmp/orvbench.XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return templ;
}

// Points the node at a fresh devnet data directory and loads the (empty) chain.
void OpenStore(const std::string& strDir) {
    ResetSettings();
    strDataDir = strDir;
    fDevnet = true;
    nCheckBlocks = 1;
    SelectParams(true);
    ::mkdir((strDir + "/devnet").c_str(), 0755);
    LOCK(csChain);
    ResetChainState();
    if (!LoadBlockIndex(true)) {
        std::fprintf(stderr, "LoadBlockIndex failed\n");
        std::exit(1);
    }
}

void CloseStore() {
    LOCK(csChain);
    DBFlush(true);
    ResetChainState();
}

CTransaction Spend(const std::vector<std::pair<CTransaction, uint32_t>>& vPrev, const CKey& key,
                   const std::vector<CTxOut>& vout) {
    CTransaction tx;
    for (const auto& [txPrev, n] : vPrev) tx.vin.emplace_back(COutPoint(txPrev.GetHash(), n));
    tx.vout = vout;
    for (unsigned int i = 0; i < vPrev.size(); ++i) {
        std::vector<unsigned char> vchSig;
        key.Sign(SignatureHash(vPrev[i].first.vout[vPrev[i].second].scriptPubKey, tx, i, SIGHASH_ALL),
                 vchSig);
        vchSig.push_back(SIGHASH_ALL);
        tx.vin[i].scriptSig = CScript() << vchSig;
    }
    return tx;
}

// Mines nBlocks on the store's genesis block: from height 101 on, each block splits the coinbase of the
// block 100 below into four outputs and spends the four outputs of the previous block's split.
std::vector<CBlock> BuildChain(int nBlocks, const CKey& key) {
    std::vector<CBlock> vBlocks;
    const CScript script = PayToKeyScript(key.GetPubKey());
    std::vector<CTransaction> vSplits;  // per height (index 0 unused)
    vSplits.resize(nBlocks + 1);
    for (int nHeight = 1; nHeight <= nBlocks; ++nHeight) {
        LOCK(csChain);
        CBlock block;
        CTransaction txCoinbase;
        txCoinbase.vin.emplace_back(COutPoint(), CScript() << int64_t{nHeight} << int64_t{4242});
        txCoinbase.vout.emplace_back(BlockReward(nHeight, 0), script);
        block.vtx.push_back(txCoinbase);
        if (nHeight > 100) {
            const CTransaction& txMature = vBlocks[nHeight - 101].vtx[0];
            const int64_t nQuarter = txMature.vout[0].nValue / 4;
            CTransaction txSplit = Spend({{txMature, 0}}, key,
                                         {CTxOut(nQuarter, script), CTxOut(nQuarter, script),
                                          CTxOut(nQuarter, script), CTxOut(nQuarter, script)});
            block.vtx.push_back(txSplit);
            vSplits[nHeight] = txSplit;
            if (!vSplits[nHeight - 1].IsNull()) {
                for (uint32_t n = 0; n < 4; ++n)
                    block.vtx.push_back(
                        Spend({{vSplits[nHeight - 1], n}}, key, {CTxOut(nQuarter - 1000, script)}));
            }
        }
        block.hashPrevBlock = hashBestChain;
        block.nTime = pindexBest->nTime + 125;
        block.nBits = GetNextWorkRequired(pindexBest);
        block.hashMerkleRoot = block.ComputeMerkleTree();
        while (!HashMeetsTarget(RandomXHash(block.HeaderBytes().data(), 80), block.nBits)) ++block.nNonce;
        if (!ProcessBlock(nullptr, std::make_unique<CBlock>(block))) {
            std::fprintf(stderr, "block %d refused while building\n", nHeight);
            std::exit(1);
        }
        vBlocks.push_back(block);
    }
    return vBlocks;
}

}  // namespace

int main(int argc, char* argv[]) {
    int nBlocks = 500;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--blocks=", 9) == 0) nBlocks = std::max(101, std::atoi(argv[i] + 9));

    // The log goes to the first data directory; keep the console quiet.
    std::fflush(stdout);
    const int nStdout = ::dup(STDOUT_FILENO);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

    const std::string strBuildDir = MakeTempDir();
    OpenStore(strBuildDir);
    CKey key;
    key.MakeNewKey();
    const std::vector<CBlock> vBlocks = BuildChain(nBlocks, key);
    size_t nTransactions = 0;
    for (const CBlock& block : vBlocks) nTransactions += block.vtx.size();
    CloseStore();

    const std::string strReplayDir = MakeTempDir();
    OpenStore(strReplayDir);
    const uint64_t nHashesBefore = RandomXVerifyCount();
    const Clock::time_point start = Clock::now();
    for (const CBlock& block : vBlocks) {
        LOCK(csChain);
        if (!ProcessBlock(nullptr, std::make_unique<CBlock>(block))) {
            std::fprintf(stderr, "replay refused a block\n");
            return 1;
        }
    }
    const double dReplay = SecondsSince(start);
    const uint64_t nReplayHashes = RandomXVerifyCount() - nHashesBefore;
    const int nHeight = nBestChainHeight;
    CloseStore();

    // Mean cost of one verification hash, on distinct headers.
    const int nSample = 100;
    std::vector<unsigned char> vchHeader = vBlocks.back().HeaderBytes();
    const Clock::time_point startHash = Clock::now();
    for (int i = 0; i < nSample; ++i) {
        vchHeader[76] = static_cast<unsigned char>(i);
        RandomXHash(vchHeader.data(), vchHeader.size());
    }
    const double dHash = SecondsSince(startHash) / nSample;

    std::fflush(stdout);
    ::dup2(nStdout, STDOUT_FILENO);
    std::printf("chain_bench: replayed %zu blocks (%zu transactions) to height %d in %.2f s\n",
                vBlocks.size(), nTransactions, nHeight, dReplay);
    std::printf("chain_bench: %.1f blocks connected per second\n",
                static_cast<double>(vBlocks.size()) / dReplay);
    std::printf("chain_bench: %llu RandomX verification hashes, %.1f ms each, %.1f%% of the replay time\n",
                static_cast<unsigned long long>(nReplayHashes), dHash * 1000.0,
                100.0 * static_cast<double>(nReplayHashes) * dHash / dReplay);

    std::error_code ec;
    std::filesystem::remove_all(strBuildDir, ec);
    std::filesystem::remove_all(strReplayDir, ec);
    return 0;
}
