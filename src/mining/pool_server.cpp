/*
 * Runs the pool's stratum service: one event-loop thread owns the connected miners, the current
 * job and the round's shares, so these need no lock. Accept threads turn relay pairings into
 * sockets that reach the loop through a locked queue, and each pass takes new sockets in, keeps
 * the job fresh, eases stalled miners' difficulty, then reads and answers requests. A valid
 * submission counts as a share, and one that also meets the block target goes to the chain, whose
 * acceptance books the payout and starts a new round. Other threads see the results through a
 * locked statistics snapshot. The server thread loads the saved payouts before it starts the
 * payout thread.
 */
#include "mining/pool_server.h"

#include <errno.h>
#include <poll.h>
#include <sodium.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "consensus/address.h"
#include "consensus/difficulty.h"
#include "consensus/randomx_pow.h"
#include "consensus/script.h"
#include "mining/blocktemplate.h"
#include "mining/payouts.h"
#include "mining/stratum.h"
#include "net/discoveryhooks.h"
#include "net/nostrseed.h"
#include "net/orvaccept.h"
#include "net/orvroute.h"
#include "overlay/identity.h"
#include "overlay/rendezvous.h"
#include "runtime/bignum.h"
#include "runtime/hex.h"
#include "runtime/neverdestroyed.h"
#include "runtime/options.h"
#include "runtime/sockets.h"
#include "runtime/util.h"
#include "wallet/keypool.h"

using json = nlohmann::json;

namespace {

// Goes into both the job id and the coinbase, so two jobs built on the same tip still differ. It
// is incremented before use, so the first job is number 1.
std::atomic<uint32_t> nJobCounter{0};
// Gives each connection its own number, which MinerSpecificBlock puts in the coinbase. A miner
// that reconnects gets a new one and so a new search space.
std::atomic<int32_t> nMinerIdCounter{0};

CRecursiveMutex csPoolAcceptQueue{LockRank::PoolAcceptQueue, "csPoolAcceptQueue"};
NeverDestroyed<std::vector<int>> acceptQueueHolder;
std::vector<int>& vPoolAcceptQueue = acceptQueueHolder.Get();  // guarded by csPoolAcceptQueue

CRecursiveMutex csPoolStats{LockRank::PoolStats, "csPoolStats"};
// Replaced as a whole by RefreshStats, so a reader gets a miner count, block count and hash rate
// from the same moment.
CPoolStatsSnapshot poolStats;  // guarded by csPoolStats

// Swaps the queue out under the lock, so the accept threads wait only for the swap. The caller
// becomes the owner of the returned descriptors and must take in or close each one.
std::vector<int> TakeAcceptQueue() {
    LOCK(csPoolAcceptQueue);
    std::vector<int> v;
    v.swap(vPoolAcceptQueue);
    return v;
}

// Either flag is enough: fStopRequested ends the whole program, fPoolRunning the pool alone.
bool PoolStopped() {
    return fStopRequested || !fPoolRunning;
}

// Sleeps nSeconds in 1-second steps; false once shut-down is requested or the pool stops.
bool WaitWhilePoolRuns(int nSeconds) {
    // A wait of 30 is up to 30 sleeps with a check before each, so a stop is noticed after about a
    // second instead of after the full wait. The check at the end covers a stop during the last
    // sleep.
    for (int i = 0; i < nSeconds; ++i) {
        if (PoolStopped()) return false;
        SleepUnlessStopped(1000);
    }
    return !PoolStopped();
}

}  // namespace

CPoolStatsSnapshot PoolStats() {
    LOCK(csPoolStats);
    return poolStats;
}

// Sends the whole line or returns false, continuing after partial sends. It does not close the
// socket or mark the miner.
bool SendStratumLine(int hSocket, const json& value) {
    // dump() escapes line breaks inside strings, so the appended one is the only one and marks the
    // end of the message.
    const std::string strLine = value.dump() + "\n";
    size_t nSent = 0;
    while (nSent < strLine.size()) {
        // MSG_NOSIGNAL makes a send to a closed connection return an error; without it SIGPIPE
        // would end the process.
        const ssize_t n = ::send(hSocket, strLine.data() + nSent, strLine.size() - nSent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A full send buffer gets one second to make room. Past that the send is given up,
                // because this runs on the event loop and every other miner is waiting.
                pollfd pfd{hSocket, POLLOUT, 0};
                if (::poll(&pfd, 1, 1000) > 0) continue;
            }
            return false;
        }
        nSent += static_cast<size_t>(n);
    }
    return true;
}

// Appends the miner's id to the coinbase script, which changes the merkle root, so two miners
// trying the same nonce hash different headers. SendJob and HandleSubmit both call it with the
// same template and id, which is what lets the pool rebuild exactly the header it handed out. The
// template must already hold a coinbase with one input.
CBlock MinerSpecificBlock(const CBlock& templateBlock, int32_t nMinerId) {
    CBlock block = templateBlock;
    block.vtx[0].vin[0].scriptSig << CBigNum(nMinerId).ToScriptBytes();
    block.hashMerkleRoot = block.ComputeMerkleTree();
    return block;
}

// A RandomX VM over the dataset for the event loop's share checks, made once the dataset exists.
struct CPoolServer::CFastVerifier {
    CRandomXVM vm;
};

// By default the payout key comes from the wallet's key pool, and fnHashHeader stays empty so that
// HashHeader does real RandomX work. The refresh timer starts now, not at zero, which would make
// the first job look long overdue.
CPoolServer::CPoolServer() : fnPayoutKey([] { return GetKeyFromPool(); }), nLastJobTime_(NowSeconds()) {}

// Harmless after an explicit CloseAll, which leaves the list empty.
CPoolServer::~CPoolServer() {
    CloseAll();
}

// Picks the hash in order: an installed replacement, the pool's own fast VM, then the shared
// RandomXHash. The dataset may not exist yet when the server starts, so the VM is made on the
// first share after fast mode is on, and shares before that take the last way.
uint256 CPoolServer::HashHeader(const unsigned char* pHeader) {
    if (fnHashHeader) return fnHashHeader(pHeader);
    if (!pFast_ && IsRandomXFastMode()) {
        CRandomXVM vm = RandomXCreateVM();
        // A VM that turns out not to be fast is discarded, and the next share tries again.
        if (vm && vm.IsFast()) pFast_ = std::make_unique<CFastVerifier>(CFastVerifier{std::move(vm)});
    }
    if (pFast_) return RandomXHashWith(pFast_->vm, pHeader, BLOCK_HEADER_SIZE);
    return RandomXHash(pHeader, BLOCK_HEADER_SIZE);
}

// Builds a new block template on the best tip and makes it the current job. csChain is held
// throughout, so height, difficulty, median time and chosen transactions all belong to the same
// tip. Without a tip it returns false before touching job_, so a job that was valid stays usable.
// It sends nothing; the callers follow it with Broadcast.
bool CPoolServer::RebuildJob() {
    LOCK(csChain);
    const CBlockIndex* pprev = pindexBest;
    if (!pprev) {
        LOG_RATE_LIMITED("pool", "RebuildJob: no chain tip (pindexBest is null)\n");
        return false;
    }
    const uint32_t nBits = GetNextWorkRequired(pprev);
    const std::vector<unsigned char> vchKey = fnPayoutKey();
    const uint32_t nJob = ++nJobCounter;
    const int nHeight = pprev->nHeight + 1;

    CBlock block;
    CTransaction coinbase;
    // The job number keeps the coinbase different when a job is rebuilt at the same height and
    // difficulty. MinerSpecificBlock later appends the miner's id to this same script.
    coinbase.vin.emplace_back(COutPoint(), CScript() << int64_t{nHeight} << int64_t{nBits} << int64_t{nJob},
                              0xFFFFFFFF);
    // The pool's coinbase pays the subsidy alone.
    coinbase.vout.emplace_back(BlockReward(nHeight, 0), PayToKeyScript(vchKey));
    // The coinbase must be the first transaction: the selection below adds to the block after it,
    // and MinerSpecificBlock edits vtx[0].
    block.vtx.push_back(std::move(coinbase));
    // The solo miner's selection, which keeps the block within the size and signature-operation caps.
    int64_t nFees = 0;
    SelectTemplateTransactions(block, nFees);

    block.nVersion = 1;
    block.hashPrevBlock = pprev->BlockHash();
    block.hashMerkleRoot = block.ComputeMerkleTree();
    // A block's time must be later than the median of the blocks before it, even if the network
    // clock is behind. With a median of 1000 and a network time of 990 the block gets 1001; with a
    // network time of 1200 it gets 1200.
    block.nTime = static_cast<uint32_t>(std::max<int64_t>(pprev->MedianPastTime() + 1, NetworkTime()));
    block.nBits = nBits;
    // Only a starting value; HandleSubmit puts the miner's nonce in its place.
    block.nNonce = 1;

    // There is one current job, so from here on submissions for the previous id are answered as
    // stale.
    job_.block = std::move(block);
    job_.strJobId = LittleEndianHex32(nJob);
    // The compact form is expanded once here so that HandleSubmit can compare hashes with it
    // directly.
    job_.blockTarget = CBigNum::FromCompactTarget(nBits).ToUint256();
    job_.nHeight = nHeight;
    job_.fValid = true;
    return true;
}

// A notification, hence the null id. It goes out before the job that uses the new difficulty, so
// callers send this first and SendJob second.
void CPoolServer::SendDifficulty(CPoolMiner& miner) {
    if (!SendStratumLine(miner.hSocket, {{"id", nullptr},
                                         {"method", "mining.set_difficulty"},
                                         {"params", json::array({miner.dDifficulty})}}))
        LOG_RATE_LIMITED("worker", "[pool->worker] set_difficulty send FAILED for %s\n",
                         miner.Name().c_str());
}

// Sends the miner its own complete header together with its share target, instead of the parts to
// build one. The miner may vary nothing but the nonce: the pool rebuilds the rest from its
// template, so a change to the time, for instance, would give a hash the pool does not reproduce.
// fClean tells the miner to abandon earlier work. Nothing is sent while there is no valid job.
void CPoolServer::SendJob(CPoolMiner& miner, bool fClean) {
    if (!job_.fValid) return;
    const CBlock block = MinerSpecificBlock(job_.block, miner.nId);
    const json params =
        json::array({job_.strJobId, HexStr(block.HeaderBytes()), block.hashPrevBlock.ToHex(),
                     HexStr(std::span<const unsigned char>(miner.shareTarget.begin(), 32)), fClean});
    if (!SendStratumLine(miner.hSocket, {{"id", nullptr}, {"method", "mining.notify"}, {"params", params}}))
        LOG_RATE_LIMITED("worker", "[pool->worker] job send FAILED for %s -- miner will be dropped\n",
                         miner.strAddress.empty() ? "(not yet authorized)" : miner.strAddress.c_str());
}

// Miners that have not authorized are skipped; HandleAuthorize sends them the current job when
// they do.
void CPoolServer::Broadcast(bool fClean) {
    if (!job_.fValid) return;
    int nSent = 0;
    for (auto& pMiner : vMiners_) {
        if (!pMiner->fAuthorized || pMiner->fDrop) continue;
        SendJob(*pMiner, fClean);
        ++nSent;
    }
    LOG_RATE_LIMITED("pool", "[pool] job %s broadcast to %d miner(s)\n", job_.strJobId.c_str(), nSent);
}

void CPoolServer::Reply(CPoolMiner& miner, const json& id, const json& result, const std::string& strError,
                        const char* pszMethod) {
    // An empty error text becomes JSON null, which is how a stratum client recognises success.
    const json error = strError.empty() ? json(nullptr) : json(strError);
    if (!SendStratumLine(miner.hSocket, {{"id", id}, {"result", result}, {"error", error}}))
        LOG_RATE_LIMITED("worker", "[pool->worker] reply send FAILED for %s (method=%s)\n",
                         miner.Name().c_str(), pszMethod);
}

// Takes ownership of the socket: it is either closed here, when the pool is full, or belongs to
// the new miner entry until RemoveDropped or CloseAll closes it.
void CPoolServer::Intake(int hSocket) {
    if (vMiners_.size() >= POOL_MAX_MINERS) {
        LOG_RATE_LIMITED("worker", "[pool] refusing miner fd=%d -- already at %zu connections\n", hSocket,
                         vMiners_.size());
        CloseSocket(hSocket);
        return;
    }
    auto pMiner = std::make_unique<CPoolMiner>();
    pMiner->hSocket = hSocket;
    pMiner->nConnectedAt = NowSeconds();
    pMiner->nId = ++nMinerIdCounter;
    pMiner->dDifficulty = POOL_INITIAL_DIFFICULTY;
    // dDifficulty and shareTarget describe the same limit in two forms. Wherever one is set the
    // other must follow, or the miner would be told one difficulty and judged by another.
    pMiner->shareTarget = ShareTargetFromDifficulty(pMiner->dDifficulty);
    vMiners_.push_back(std::move(pMiner));
    LOG_RATE_LIMITED("worker", "[pool] miner fd=%d entered event loop -- awaiting subscribe/authorize\n",
                     hSocket);
}

// Accepts any address, even an invalid one: the reply is true and shares are counted, but
// SplitPoolBlock forfeits the amount. A later authorize on the same connection changes where new
// shares go, while shares already counted stay with the earlier address. The reply goes first,
// then the difficulty, then the job.
void CPoolServer::HandleAuthorize(CPoolMiner& miner, const json& id, const json& params) {
    miner.strAddress = params.is_array() && !params.empty() && params[0].is_string()
                           ? params[0].get<std::string>()
                           : std::string();
    miner.strWorker = params.is_array() && params.size() > 1 && params[1].is_string()
                          ? params[1].get<std::string>()
                          : "worker";
    miner.fAuthorized = true;
    miner.nLastActivity = NowSeconds();
    uint160 hashKey;
    const bool fValid = !miner.strAddress.empty() && KeyHashFromAddress(miner.strAddress, hashKey);
    LOG_RATE_LIMITED("worker", "[worker->pool] authorize address=%s worker=%s addr_valid=%s\n",
                     miner.strAddress.c_str(), miner.strWorker.c_str(), fValid ? "yes" : "NO");
    if (!fValid)
        LOG_RATE_LIMITED(
            "worker",
            "[pool] WARNING: address '%s' is invalid -- miner will hash but shares cannot be paid "
            "out\n",
            miner.strAddress.c_str());
    Reply(miner, id, true, "", "mining.authorize");
    miner.dDifficulty = POOL_INITIAL_DIFFICULTY;
    miner.shareTarget = ShareTargetFromDifficulty(miner.dDifficulty);
    // Starts the difficulty window. Until this is set StallCheck leaves the miner alone, since it
    // reads 0 as not started.
    miner.nWindowStart = NowSeconds();
    miner.nWindowShares = 0;
    LOG_RATE_LIMITED("worker", "[pool->worker] initial difficulty=%.4f for %s\n", miner.dDifficulty,
                     miner.Name().c_str());
    SendDifficulty(miner);
    // Without a job nothing is lost: fAuthorized is already set, so the Broadcast after the next
    // successful RebuildJob includes this miner.
    if (job_.fValid) {
        LOG_RATE_LIMITED("worker", "[pool->worker] sending job %s to %s\n", job_.strJobId.c_str(),
                         miner.Name().c_str());
        SendJob(miner, true);
    } else {
        LOG_RATE_LIMITED("worker",
                         "[pool->worker] no job available yet for %s -- will be sent one as soon as the pool "
                         "builds it\n",
                         miner.Name().c_str());
    }
}

// Clears the share map and its total together, because the payout divides one by the other and
// they must always add up. Session and lifetime counts are kept.
void CPoolServer::EndRound() {
    mapRoundShares_.clear();
    nRoundTotal_ = 0;
    for (auto& pMiner : vMiners_) pMiner->nRoundShares = 0;
}

// Hands a block that met the network target to the chain and sorts the outcome three ways: the
// best height rose, the block was processed without raising it, or it was refused. A refusal
// leaves the job valid, so miners go on with it; only the first outcome leads to a payout.
void CPoolServer::SubmitBlockCandidate(CPoolMiner& miner, const CBlock& block) {
    LOG_RATE_LIMITED("worker", "[pool] BLOCK CANDIDATE from %s height=%d nNonce=%u -- submitting\n",
                     miner.Name().c_str(), job_.nHeight, block.nNonce);
    // Copied because RebuildJob below replaces job_, while the log lines after it still need the
    // height of the block just found.
    const int nHeight = job_.nHeight;
    bool fAccepted = false;
    {
        // Held across both height readings, so no other thread can add a block in between and a
        // rise can be put down to this submission. It is released before the payout is booked,
        // which takes its own mutex and writes a file.
        LOCK(csChain);
        const int nBefore = nBestChainHeight;
        const bool fProcessed = ProcessBlock(nullptr, std::make_unique<CBlock>(block));
        if (fProcessed && nBestChainHeight > nBefore) {
            LOG_RATE_LIMITED("worker", "[pool] BLOCK ACCEPTED height=%d by %s\n", nHeight,
                             miner.Name().c_str());
            ++nBlocksFound_;
            job_.fValid = false;
            fAccepted = true;
        } else if (fProcessed) {
            LOG_RATE_LIMITED(
                "worker", "[pool] BLOCK ORPHANED height=%d by %s -- pool was behind chain tip, no payout\n",
                nHeight, miner.Name().c_str());
            // The job is only marked unusable here; JobUpkeep builds the next one on a later pass.
            job_.fValid = false;
        } else {
            LOG_RATE_LIMITED("worker", "[pool] BLOCK REJECTED height=%d (ProcessBlock returned false)\n",
                             nHeight);
        }
    }
    if (!fAccepted) return;
    // Must come before EndRound, which empties the map it reads. With 30 shares for one address
    // and 10 for another, the total is 40 and they get three quarters and one quarter of the
    // miners' part.
    AddPoolBlockPayout(nHeight, mapRoundShares_, nRoundTotal_);
    EndRound();
    // The new job is made at once instead of waiting for the next pass. JobUpkeep then meets the
    // new height with a valid job and does not end the round or broadcast a second time.
    if (RebuildJob()) {
        LOG_RATE_LIMITED("pool", "[pool] new job %s built after block %d\n", job_.strJobId.c_str(), nHeight);
        Broadcast(true);
    } else {
        LOG_RATE_LIMITED("pool", "[pool] WARNING: RebuildJob() failed after block %d -- miners will wait\n",
                         nHeight);
    }
}

// Checks a submission from cheapest to dearest, so that unauthorized, malformed and stale ones are
// turned away before the costly RandomX hash. The first parameter is not read: credit goes to the
// address given at authorize.
void CPoolServer::HandleSubmit(CPoolMiner& miner, const json& id, const json& params) {
    if (!miner.fAuthorized) {
        LOG_RATE_LIMITED("worker", "[worker->pool] submit from unauthorized miner (fd=%d)\n", miner.hSocket);
        return Reply(miner, id, false, "not authorised", "mining.submit");
    }
    if (!params.is_array() || params.size() < 3 || !params[1].is_string() || !params[2].is_string()) {
        LOG_RATE_LIMITED("worker", "[worker->pool] submit bad params from %s\n", miner.Name().c_str());
        return Reply(miner, id, false, "bad params", "mining.submit");
    }
    if (!job_.fValid) {
        LOG_RATE_LIMITED("worker", "[worker->pool] submit from %s but pool has no current job\n",
                         miner.Name().c_str());
        return Reply(miner, id, false, "stale job", "mining.submit");
    }
    const std::string strJobId = params[1].get<std::string>();
    if (strJobId != job_.strJobId) {
        LOG_RATE_LIMITED("worker", "[worker->pool] submit stale job from %s (submitted=%s current=%s)\n",
                         miner.Name().c_str(), strJobId.c_str(), job_.strJobId.c_str());
        return Reply(miner, id, false, "stale job", "mining.submit");
    }
    const std::string strNonce = params[2].get<std::string>();
    uint32_t nNonce = 0;
    if (!ParseNonceText(strNonce, nNonce)) {
        LOG_RATE_LIMITED("worker", "[worker->pool] submit bad nonce from %s: '%s'\n", miner.Name().c_str(),
                         strNonce.c_str());
        return Reply(miner, id, false, "bad nonce", "mining.submit");
    }
    // Only the nonce is taken from the miner. Everything else comes from the pool's own template,
    // so a miner cannot alter the coinbase or the transactions.
    CBlock block = MinerSpecificBlock(job_.block, miner.nId);
    block.nNonce = nNonce;
    const std::vector<unsigned char> vchHeader = block.HeaderBytes();
    const uint256 hash = HashHeader(vchHeader.data());
    // A hash equal to the target still counts as a share.
    if (hash > miner.shareTarget) {
        LOG_RATE_LIMITED("worker", "[worker->pool] high-hash from %s nonce=%u (difficulty=%.4f)\n",
                         miner.Name().c_str(), nNonce, miner.dDifficulty);
        return Reply(miner, id, false, "high-hash", "mining.submit");
    }

    const int64_t nNow = NowSeconds();
    ++miner.nSessionShares;
    ++miner.nRoundShares;
    ++miner.nTotalShares;
    ++miner.nWindowShares;
    miner.nLastActivity = nNow;
    // The map entry and the total grow together, so the map's values always add up to
    // nRoundTotal_.
    ++mapRoundShares_[miner.strAddress];
    ++nRoundTotal_;
    // A rate needs the gap between two shares, so the first share only records its time. On the
    // second the stored rate is still 0, which tells NextHashrate that there is no earlier figure
    // to continue from.
    if (miner.nLastShareAt != 0)
        miner.dHashrate =
            NextHashrate(miner.dHashrate, miner.dHashrate == 0, miner.dDifficulty, nNow - miner.nLastShareAt);
    miner.nLastShareAt = nNow;
    LOG_RATE_LIMITED("worker",
                     "[worker->pool] valid share from %s nonce=%u job=%s difficulty=%.4f (session: %llu)\n",
                     miner.Name().c_str(), nNonce, job_.strJobId.c_str(), miner.dDifficulty,
                     static_cast<unsigned long long>(miner.nSessionShares));
    // The answer goes out before any new difficulty or job and before block processing, which can
    // take much longer.
    Reply(miner, id, true, "", "mining.submit");

    // Once enough shares are in, their count and the elapsed time give the real pace: 20 shares in
    // 100 seconds would be 5 seconds a share. RetargetDifficulty compares this with the aim. The
    // window restarts even if nothing changes, so each decision rests on fresh shares.
    if (miner.nWindowShares >= POOL_RETARGET_SHARES) {
        const CRetarget r =
            RetargetDifficulty(miner.dDifficulty, nNow - miner.nWindowStart, miner.nWindowShares);
        if (r.fChange) {
            miner.dDifficulty = r.dNew;
            miner.shareTarget = ShareTargetFromDifficulty(r.dNew);
            LOG_RATE_LIMITED("worker",
                             "[pool] vardiff: %s new difficulty=%.4f (%.1fs/share actual vs %ds target)\n",
                             miner.Name().c_str(), r.dNew, r.dSecondsPerShare, POOL_SHARE_TARGET_SECONDS);
            SendDifficulty(miner);
            // Same job id with the new share target; the false flag lets the miner keep its
            // current work.
            SendJob(miner, false);
        }
        miner.nWindowStart = nNow;
        miner.nWindowShares = 0;
    }

    // Comes last because an accepted block pays out and clears the round and replaces the job: the
    // winning share must already be counted to be paid with this block.
    if (hash <= job_.blockTarget) SubmitBlockCandidate(miner, block);
}

// Handles one request. Text that does not parse or a method that is not a string costs only that
// line, while excessive nesting or a value that is not an object costs the connection. A missing
// id is answered with null, and a missing method becomes an empty name that ends in the unknown
// method reply.
void CPoolServer::HandleLine(CPoolMiner& miner, const std::string& strLine) {
    // Looks at the raw text, before the parser builds any nested values from it.
    if (JsonNestingTooDeep(strLine)) {
        LOG_RATE_LIMITED("worker", "[worker] JSON too deeply nested from %s\n", miner.Name().c_str());
        miner.fDrop = true;
        return;
    }
    json request;
    try {
        request = json::parse(strLine);
    } catch (const json::exception&) {
        LOG_RATE_LIMITED("worker", "[worker] JSON parse error from %s: %.80s\n", miner.Name().c_str(),
                         strLine.c_str());
        return;
    }
    // Caught in ReadMiner, which logs it and drops the miner.
    if (!request.is_object()) throw std::runtime_error("request is not a JSON object");
    const auto itMethod = request.find("method");
    if (itMethod != request.end() && !itMethod->is_string()) {
        LOG_RATE_LIMITED("worker", "[worker] malformed request from %s: %.80s\n", miner.Name().c_str(),
                         strLine.c_str());
        return;
    }
    const json id = request.contains("id") ? request["id"] : json(nullptr);
    const std::string strMethod = itMethod != request.end() ? itMethod->get<std::string>() : "";
    const json params = request.contains("params") ? request["params"] : json(nullptr);

    if (strMethod == "mining.subscribe") {
        // The session id is just the socket number, so it is distinct among open connections but
        // can return once a socket is closed.
        const std::string strSid = LittleEndianHex32(static_cast<uint32_t>(miner.hSocket));
        LOG_RATE_LIMITED("worker", "[worker->pool] subscribe from fd=%d sid=%s\n", miner.hSocket,
                         strSid.c_str());
        Reply(miner, id,
              json::array(
                  {json::array({json::array({"mining.notify", strSid})}), strSid, POOL_EXTRANONCE2_SIZE}),
              "", "mining.subscribe");
    } else if (strMethod == "mining.authorize") {
        HandleAuthorize(miner, id, params);
    } else if (strMethod == "mining.extranonce.subscribe") {
        Reply(miner, id, true, "", "mining.extranonce.subscribe");
    } else if (strMethod == "mining.get_transactions") {
        Reply(miner, id, json::array(), "", "mining.get_transactions");
    } else if (strMethod == "mining.submit") {
        HandleSubmit(miner, id, params);
    } else {
        LOG_RATE_LIMITED("worker", "[worker->pool] unknown method '%s' from %s\n", strMethod.c_str(),
                         miner.Name().c_str());
        Reply(miner, id, nullptr, "unknown method", strMethod.c_str());
    }
}

// Lowers the difficulty of miners that found no share in a whole window. HandleSubmit adjusts only
// when shares arrive, so a miner whose difficulty is far too high would otherwise stay stuck. One
// share in the window is enough to be left out here.
void CPoolServer::StallCheck(int64_t nNow) {
    for (auto& pMiner : vMiners_) {
        CPoolMiner& miner = *pMiner;
        if (!miner.fAuthorized || miner.fDrop || miner.nWindowShares != 0 || miner.nWindowStart == 0)
            continue;
        const int64_t nElapsed = nNow - miner.nWindowStart;
        if (nElapsed < POOL_STALL_SECONDS) continue;
        if (miner.dDifficulty > POOL_MIN_DIFFICULTY) {
            miner.dDifficulty = StallDifficulty(miner.dDifficulty);
            miner.shareTarget = ShareTargetFromDifficulty(miner.dDifficulty);
            // Gives the lower difficulty a full period of its own before the next cut.
            miner.nWindowStart = nNow;
            LOG_RATE_LIMITED(
                "worker",
                "[pool] vardiff STALL: %s sent zero shares in %llds -- forcing difficulty down to "
                "%.6f (no share data to retarget from normally)\n",
                miner.Name().c_str(), static_cast<long long>(nElapsed), miner.dDifficulty);
            SendDifficulty(miner);
            SendJob(miner, false);
        } else {
            LOG_RATE_LIMITED("worker",
                             "[pool] vardiff STALL: %s still at zero shares after %llds at floor difficulty "
                             "%.6f -- likely a hashrate/connectivity problem, not a difficulty problem\n",
                             miner.Name().c_str(), static_cast<long long>(nElapsed), miner.dDifficulty);
            // Restarting the window limits this message to once per stall period instead of once
            // per pass.
            miner.nWindowStart = nNow;
        }
    }
}

// Keeps a job available, called once per pass. It has three cases: the height moved, a valid job
// has grown old, or there is no job and building is tried at intervals. Rebuilding on an unchanged
// tip leaves the round's shares alone.
void CPoolServer::JobUpkeep(int64_t nNow) {
    int nHeight = -1;
    bool fHaveTip = false;
    {
        // Held only to read the two values; sending to miners happens without it, and RebuildJob
        // takes it again itself.
        LOCK(csChain);
        fHaveTip = pindexBest != nullptr;
        nHeight = nBestChainHeight;
    }
    if (fHaveTip && nHeight != nLastSeenHeight_) {
        // The payout thread sees the new height on its own and pays what matured.
        if (!job_.fValid) {
            EndRound();
            if (RebuildJob()) {
                LOG_RATE_LIMITED("pool",
                                 "[pool] new block height=%d -- job %s ready, %zu miner(s) connected\n",
                                 nHeight, job_.strJobId.c_str(), vMiners_.size());
                Broadcast(true);
            } else {
                LOG_RATE_LIMITED("pool",
                                 "[pool] new block height=%d but RebuildJob() failed -- miners will wait\n",
                                 nHeight);
            }
        } else {
            LOG_RATE_LIMITED(
                "pool", "[pool] new block height=%d -- job already broadcast by submit handler\n", nHeight);
        }
        nLastJobTime_ = nNow;
        nLastSeenHeight_ = nHeight;
        if (job_.fValid) {
            nNoJobSince_ = 0;
            fStuckLogged_ = false;
        } else {
            nNoJobSince_ = nNow;
            if (nNow - nLastRebuildTry_ > POOL_JOB_RETRY_SECONDS) {
                if (RebuildJob()) {
                    LOG_RATE_LIMITED("pool", "[pool] job built after %llds without one\n", 0LL);
                    Broadcast(false);
                    nNoJobSince_ = 0;
                    fStuckLogged_ = false;
                } else {
                    nLastRebuildTry_ = nNow;
                }
            }
        }
        return;
    }
    if (job_.fValid) {
        // Renews the time and the transactions on the same tip. The timer is reset even if the
        // rebuild fails, so the next try waits a full interval while the old job stays in use.
        if (nNow - nLastJobTime_ > POOL_JOB_REFRESH_SECONDS) {
            if (RebuildJob()) Broadcast(false);
            nLastJobTime_ = nNow;
        }
        return;
    }
    // Zero means a job exists, so the first pass without one starts the clock that the stuck
    // message measures.
    if (nNoJobSince_ == 0) nNoJobSince_ = nNow;
    // The difference must exceed the limit, so in whole seconds the next try comes one second
    // after it. With a limit of 10 that is 11 seconds, which is why the message below adds 1.
    if (nNow - nLastRebuildTry_ <= POOL_JOB_RETRY_SECONDS) return;
    if (RebuildJob()) {
        LOG_RATE_LIMITED("pool", "[pool] job built after %llds without one\n",
                         static_cast<long long>(nNow - nNoJobSince_));
        Broadcast(false);
        nNoJobSince_ = 0;
        fStuckLogged_ = false;
        return;
    }
    nLastRebuildTry_ = nNow;
    // Logged once per outage; the flag is cleared when a job is built.
    if (!fStuckLogged_ && nNow - nNoJobSince_ > POOL_STUCK_SECONDS) {
        fStuckLogged_ = true;
        LOG_RATE_LIMITED("pool",
                         "[pool] STUCK: no job for %llds -- %s. Miners are waiting. Will keep retrying every "
                         "%llds.\n",
                         static_cast<long long>(nNow - nNoJobSince_),
                         fHaveTip ? "RebuildJob() keeps failing (check above for why)"
                                  : "no chain tip yet (node still syncing)",
                         static_cast<long long>(POOL_JOB_RETRY_SECONDS + 1));
    }
}

// Does a single receive per pass, so a miner that sends a lot cannot keep the loop from the
// others. A chunk may carry several lines or part of one, so bytes collect in strBuffer and lines
// are taken from there. It never erases the miner, only sets fDrop.
void CPoolServer::ReadMiner(CPoolMiner& miner) {
    char buf[POOL_RECV_CHUNK];
    const ssize_t n = ::recv(miner.hSocket, buf, sizeof(buf), MSG_DONTWAIT);
    bool fEnd = false;
    if (n == 0) {
        // The end is only noted here, so lines that arrived before the connection closed, perhaps
        // a last share, are still handled before the drop.
        fEnd = true;
    } else if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fEnd = true;
    } else if (!AppendReceived(miner.strBuffer, buf, static_cast<size_t>(n))) {
        miner.fDrop = true;
        return;
    }
    std::string strLine;
    while (!miner.fDrop && TakeLine(miner.strBuffer, strLine)) {
        // An exception costs this miner its connection and goes no further; otherwise it would
        // leave RunPass and end the pool for everyone.
        try {
            HandleLine(miner, strLine);
        } catch (const std::exception& e) {
            LOG_RATE_LIMITED("worker", "[pool] dropping miner %s -- exception handling line: %s\n",
                             miner.Name().c_str(), e.what());
            miner.fDrop = true;
        } catch (...) {
            LOG_RATE_LIMITED("worker", "[pool] dropping miner %s -- unknown exception handling line\n",
                             miner.Name().c_str());
            miner.fDrop = true;
        }
    }
    if (fEnd) miner.fDrop = true;
}

// While the loop runs, miners are closed and erased here alone. Other code just sets fDrop,
// because it may be in the middle of walking vMiners_ or hold a reference to the entry.
void CPoolServer::RemoveDropped() {
    for (auto it = vMiners_.begin(); it != vMiners_.end();) {
        CPoolMiner& miner = **it;
        if (!miner.fDrop) {
            ++it;
            continue;
        }
        LOG_RATE_LIMITED("worker",
                         "[pool] miner %s disconnected (session shares: %llu, round shares: %llu)\n",
                         miner.fAuthorized ? miner.strWorker.c_str() : "(never authorized)",
                         static_cast<unsigned long long>(miner.nSessionShares),
                         static_cast<unsigned long long>(miner.nRoundShares));
        CloseSocket(miner.hSocket);
        it = vMiners_.erase(it);
    }
}

// Gathers the figures before taking the lock, so status readers wait only for the copy. Miners
// that have not authorized are not counted.
void CPoolServer::RefreshStats() {
    CPoolStatsSnapshot stats;
    for (const auto& pMiner : vMiners_) {
        if (!pMiner->fAuthorized) continue;
        ++stats.nMiners;
        if (pMiner->nLastActivity != 0) stats.dHashrate += pMiner->dHashrate;
    }
    stats.nBlocks = nBlocksFound_;
    LOCK(csPoolStats);
    poolStats = stats;
}

// One turn of the event loop. New sockets are taken in first so that they are polled in the same
// pass, and dropped miners are removed after the reading. The poll timeout bounds an idle pass,
// and with it the delay before upkeep or a stop is noticed.
void CPoolServer::RunPass() {
    for (const int hSocket : TakeAcceptQueue()) Intake(hSocket);
    JobUpkeep(NowSeconds());
    StallCheck(NowSeconds());

    if (vMiners_.empty()) {
        SleepMillis(POOL_SELECT_MS);
    } else {
        std::vector<pollfd> vPoll;
        vPoll.reserve(vMiners_.size());
        for (const auto& pMiner : vMiners_) vPoll.push_back({pMiner->hSocket, POLLIN, 0});
        const int r = ::poll(vPoll.data(), vPoll.size(), POOL_SELECT_MS);
        if (r > 0) {
            for (size_t i = 0; i < vPoll.size(); ++i) {
                // Index i must mean the same miner in both lists, so nothing called from ReadMiner
                // may add or erase entries. Any event counts, not just readable data: on a hang-up
                // or error the receive reports the end.
                if (vPoll[i].revents == 0 || vMiners_[i]->fDrop) continue;
                ReadMiner(*vMiners_[i]);
            }
        }
    }
    RemoveDropped();
    const int64_t nNow = NowSeconds();
    if (nNow - nLastStatsRefresh_ > 1) {
        RefreshStats();
        nLastStatsRefresh_ = nNow;
    }
}

void CPoolServer::CloseAll() {
    for (auto& pMiner : vMiners_) CloseSocket(pMiner->hSocket);
    vMiners_.clear();
}

// Called from other threads. The queue owns the socket until the next RunPass takes it, or until
// the server thread closes what is left at the end.
void EnqueuePoolMiner(int hSocket, const std::string& strRelay) {
    LOG_RATE_LIMITED("worker", "[pool] miner arrived via relay %s -- pushing to event loop\n",
                     strRelay.c_str());
    LOCK(csPoolAcceptQueue);
    vPoolAcceptQueue.push_back(hSocket);
}

// Serves one relay until the pool stops: registers, waits for someone to be paired, sets up the
// encrypted connection and passes it on, then registers again. Each registration yields at most
// one connection.
void AcceptOneFn(const std::string& strRelay) {
    std::string strHost;
    uint16_t nPort = 0;
    if (strRelay.rfind(':') == std::string::npos || !RvSplitHostPort(strRelay, strHost, nPort)) {
        LOG_RATE_LIMITED("pool", "[pool] AcceptOneFn: bad relay address '%s'\n", strRelay.c_str());
        return;
    }
    OrvKey32 pubkey{};
    OrvKey32 encSecret{};
    {
        // The keys are copied so that the identity lock is not held during the long waits below.
        // The secret's copy is wiped when the loop ends.
        LOCK(csOrvIdentity);
        if (!EnsureOrvIdentity()) return;
        pubkey = orvIdentity.pubkey;
        encSecret = orvIdentity.encSecret;
    }
    LOG_RATE_LIMITED("pool", "[pool] accept thread started for relay %s\n", strRelay.c_str());
    while (!PoolStopped()) {
        // The handle owns the waiting socket, so each continue below closes it before the next
        // registration.
        CSocketHandle hWaiting(RvServiceRegister(strHost, nPort, pubkey));
        if (PoolStopped()) break;
        if (!hWaiting.IsValid()) {
            LOG_RATE_LIMITED("pool",
                             "[pool] relay %s: RvServiceRegister failed -- backing off 30s before retry\n",
                             strRelay.c_str());
            WaitWhilePoolRuns(30);
            continue;
        }
        // The relay keeps one registration per key and the peer accept thread registers the same one, so a
        // registration may be replaced silently; it is renewed like the peer side's.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(nOrvPairWaitSeconds.load());
        bool fReadable = false;
        // Waits in slices of 200 ms, so a stop is noticed quickly even when the full waiting time
        // is long.
        while (!PoolStopped() && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{hWaiting.Get(), POLLIN, 0};
            const int r = ::poll(&pfd, 1, 200);
            // A poll error also ends the wait; RvWaitForPair then meets the broken socket and the
            // loop registers anew.
            if (r > 0 || (r < 0 && errno != EINTR)) {
                fReadable = true;
                break;
            }
        }
        if (PoolStopped()) break;
        if (!fReadable || !RvWaitForPair(hWaiting.Get(), RV_CONNECT_TIMEOUT_SECONDS)) continue;
        // Release gives the socket up to OrvServiceWrap, so hWaiting no longer closes it.
        CSocketHandle hApp(OrvServiceWrap(hWaiting.Release(), encSecret));
        if (!hApp.IsValid()) {
            LOG_RATE_LIMITED(
                "pool",
                "[pool] relay %s: OrvServiceWrap failed (echan handshake) -- miner dropped, will "
                "accept next\n",
                strRelay.c_str());
            continue;
        }
        // A peer of the node may have dialled this registration: its first bytes decide.
        RouteOverlayConnectionDetached(std::move(hApp), strRelay);
    }
    sodium_memzero(encSecret.data(), encSecret.size());
    LOG_RATE_LIMITED("pool", "[pool] accept thread stopped for relay %s\n", strRelay.c_str());
}

// Waits for the node's identity, which every registration needs, then looks at the relay list once
// a minute and starts one accept thread for each relay it has not seen before.
void AcceptLoopFn() {
    LOG_RATE_LIMITED("pool", "[pool] AcceptLoopFn started -- miners can connect via %s\n",
                     OwnOrvAddress().c_str());
    int nPolls = 0;
    for (;;) {
        if (PoolStopped()) return;
        {
            // The lock ends with this block, before the sleep, so other users of the identity are
            // not held up for two seconds.
            LOCK(csOrvIdentity);
            if (EnsureOrvIdentity()) break;
        }
        if (nPolls == 0) LOG_RATE_LIMITED("pool", "[pool] waiting for .orv identity...\n");
        ++nPolls;
        SleepUnlessStopped(2000);
    }
    LOG_RATE_LIMITED("pool", "[pool] .orv identity ready after %ds\n", 2 * nPolls);
    // Relays that already have a thread. A relay is added only after its thread started, so a
    // failed start is tried again on the next round.
    std::set<std::string> setStarted;
    while (!PoolStopped()) {
        const std::vector<std::string> vRelays = nethooks::ListRendezvousRelays();
        if (vRelays.empty())
            LOG_RATE_LIMITED("pool", "[pool] no relays available -- miners cannot connect yet\n");
        for (const std::string& strRelay : vRelays) {
            if (setStarted.count(strRelay)) continue;
            try {
                // The address is captured by value because the thread is detached and outlives
                // both vRelays and this loop turn.
                std::thread([strRelay] {
                    RunLoggingExceptions("AcceptOneFn", [&] { AcceptOneFn(strRelay); });
                }).detach();
                setStarted.insert(strRelay);
                LOG_RATE_LIMITED("pool", "[pool] accept thread spawned for relay %s (%zu total)\n",
                                 strRelay.c_str(), setStarted.size());
            } catch (const std::system_error&) {
                LOG_RATE_LIMITED("pool", "[pool] failed to spawn accept thread for %s\n", strRelay.c_str());
            }
        }
        WaitWhilePoolRuns(60);
    }
}

void InstallPoolSeams() {
    nethooks::AcceptPoolConnection.Install([](int hSocket, const std::string& strRelay) {
        // Returning false leaves the socket untouched with the caller; after true it belongs to
        // the pool.
        if (!fPoolRunning) return false;
        EnqueuePoolMiner(hSocket, strRelay);
        return true;
    });
    nethooks::CurrentPoolServerStatus.Install([] {
        const CPoolStatsSnapshot stats = PoolStats();
        nethooks::PoolServerStatus status;
        // The running flag is read live, while the other figures come from the last snapshot.
        status.fRunning = fPoolRunning;
        status.nMiners = stats.nMiners;
        status.nBlocks = stats.nBlocks;
        status.dHashrate = stats.dHashrate;
        return status;
    });
}

// The server's whole life: seeds a first job, loads the owed payouts, starts the helper threads,
// runs passes until a stop, then closes every socket. The helpers are detached and end by
// themselves when they see the stop flags.
void ThreadRPCServer() {
    fPoolRunning = true;
    LOG_RATE_LIMITED("pool", "[pool] ============================================\n");
    LOG_RATE_LIMITED("pool", "[pool] Pool server starting\n");
    LOG_RATE_LIMITED("pool", "[pool] .orv address: %s\n", OwnOrvAddress().c_str());
    LOG_RATE_LIMITED("pool", "[pool] fee: %.2f%%\n", dPoolFeePercent);
    {
        CPoolServer server;
        if (server.RebuildJob())
            LOG_RATE_LIMITED("pool", "[pool] initial job %s seeded at height %d\n",
                             server.Job().strJobId.c_str(), server.Job().nHeight);
        else
            LOG_RATE_LIMITED("pool", "[pool] no chain tip yet -- job will build on first block\n");
        // Must precede the payout thread and the first pass: loading replaces the list, so an
        // entry added earlier would be lost from memory.
        LoadPendingPayouts();
        const auto start = [](const char* pszName, void (*pfn)()) {
            try {
                std::thread([pszName, pfn] { RunLoggingExceptions(pszName, pfn); }).detach();
            } catch (const std::system_error&) {
                WriteLog("Error: _beginthread(%s) failed\n", pszName);
            }
        };
        start("AcceptLoopFn", AcceptLoopFn);
        start("ThreadOrvPoolAnnouncer", ThreadOrvPoolAnnouncer);
        // Raised before the thread exists, so shut-down cannot read 0 while the thread is
        // starting. A failed start takes the count back.
        ++nPoolThreadsInChain;
        try {
            std::thread([] {
                RunLoggingExceptions("ThreadPoolPayouts", ThreadPoolPayouts);
                --nPoolThreadsInChain;
            }).detach();
        } catch (const std::system_error&) {
            --nPoolThreadsInChain;
            WriteLog("Error: _beginthread(%s) failed\n", "ThreadPoolPayouts");
        }
        while (!fStopRequested && fPoolRunning) server.RunPass();
        server.CloseAll();
    }
    // Sockets queued after the last pass never became miners, so CloseAll did not see them.
    for (const int hSocket : TakeAcceptQueue()) CloseSocket(hSocket);
    LOG_RATE_LIMITED("pool", "[pool] pool server stopped\n");
    LOG_RATE_LIMITED("pool", "[pool] ============================================\n");
    fPoolRunning = false;
}

// True means only that the server thread was started, not that a job or a connection exists. The
// flag is raised before the thread so that the hooks installed above already take connections,
// which wait in the queue for the first pass.
bool StartPoolServer() {
    InstallPoolSeams();
    fPoolRunning = true;
    // Counted before the thread exists, so a stop that comes at once still waits for it.
    ++nPoolThreadsInChain;
    try {
        std::thread([] {
            RunLoggingExceptions("ThreadRPCServer", ThreadRPCServer);
            // Repeated here because an exception would leave ThreadRPCServer before its own last
            // line, and the helper threads would keep running.
            fPoolRunning = false;
            // Comes last: once the count reaches 0, shut-down may close the databases.
            --nPoolThreadsInChain;
        }).detach();
    } catch (const std::system_error&) {
        // Undoes both steps taken before the thread, or shut-down would wait for a thread that
        // never ran.
        --nPoolThreadsInChain;
        fPoolRunning = false;
        return false;
    }
    return true;
}
