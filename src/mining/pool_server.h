// The pool server of an operator node: ThreadRPCServer builds the job (RebuildJob), starts the accept
// threads (AcceptLoopFn, one AcceptOneFn per rendezvous relay), the pool announcer and the payout thread,
// and runs the stratum event loop (CPoolServer) that serves every miner on one thread with select.
// Miners reach the pool through the overlay: a paired and decrypted connection whose dialler speaks
// stratum is routed here (net/orvroute.h), whichever accept thread (the pool's or the peer network's)
// waited at the relay; connections that speak the peer protocol go to the peer network.
// Globals: the accept queue (csPoolAcceptQueue), the statistics (csPoolStats), fPoolRunning
// (payouts.h), the job and miner-id counters (atomic). The event loop owns the miners, the job and the
// round; only its thread touches them. Lock order: csChain -> csMemPool inside RebuildJob; the queue
// and statistics mutexes are taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "consensus/block.h"
#include "runtime/sync.h"
#include "runtime/uint256.h"

// Event loop timing.
constexpr int POOL_SELECT_MS = 50;
constexpr int64_t POOL_JOB_REFRESH_SECONDS = 59;  // a valid job is rebuilt after more than this
constexpr int64_t POOL_JOB_RETRY_SECONDS = 4;     // without a job, RebuildJob is retried after more than this
constexpr int64_t POOL_STUCK_SECONDS = 14;        // the STUCK line once, after more than this without a job

// One connected miner, owned by the event loop.
struct CPoolMiner {
    int hSocket = -1;
    bool fAuthorized = false;
    std::string strAddress;
    std::string strWorker = "worker";
    std::string strBuffer;
    int64_t nConnectedAt = 0;
    uint64_t nSessionShares = 0;
    uint64_t nRoundShares = 0;
    uint64_t nTotalShares = 0;
    int64_t nLastActivity = 0;
    int32_t nId = 0;
    double dDifficulty = 1.0;
    uint256 shareTarget;
    int64_t nWindowStart = 0;
    uint64_t nWindowShares = 0;
    int64_t nLastShareAt = 0;
    double dHashrate = 0;
    bool fDrop = false;  // removed at the end of the pass

    // The address, or "(unauth)" while it is empty.
    std::string Name() const { return strAddress.empty() ? "(unauth)" : strAddress; }
};

// The current job; replaced as a whole by RebuildJob.
struct CPoolJob {
    bool fValid = false;
    std::string strJobId;
    CBlock block;
    uint256 blockTarget;
    int nHeight = 0;
};

// What the statistics refresh publishes.
struct CPoolStatsSnapshot {
    int32_t nMiners = 0;
    int32_t nBlocks = 0;
    double dHashrate = 0;
};
CPoolStatsSnapshot PoolStats();

// Sends one JSON value as a compact line ending in "\n", completely, with MSG_NOSIGNAL.
bool SendStratumLine(int hSocket, const nlohmann::json& value);

class CPoolServer {
public:
    CPoolServer();
    ~CPoolServer();
    CPoolServer(const CPoolServer&) = delete;
    CPoolServer& operator=(const CPoolServer&) = delete;

    // The share hash of an 80-byte header. Default: a fast VM of this thread where the dataset exists,
    // else the shared light-mode verifier.
    std::function<uint256(const unsigned char*)> fnHashHeader;
    // The key each job's coinbase pays. Default: a fresh key from the wallet's key pool.
    std::function<std::vector<unsigned char>()> fnPayoutKey;

    // Builds the job on the tip (caps of the solo miner's templates). False without a tip.
    bool RebuildJob();
    // One pass of the event loop (intake, job upkeep, stall check, select and lines, drops, statistics).
    void RunPass();
    // Takes a plaintext miner socket into the loop (or refuses it when full). Also what the intake does
    // for each queued socket.
    void Intake(int hSocket);
    // Handles one complete line of a miner.
    void HandleLine(CPoolMiner& miner, const std::string& strLine);
    // The stall check at nNow.
    void StallCheck(int64_t nNow);
    // Closes and forgets every miner.
    void CloseAll();

    const std::vector<std::unique_ptr<CPoolMiner>>& Miners() const { return vMiners_; }
    const CPoolJob& Job() const { return job_; }
    const std::map<std::string, uint64_t>& RoundShares() const { return mapRoundShares_; }
    uint64_t RoundTotal() const { return nRoundTotal_; }
    int BlocksFound() const { return nBlocksFound_; }

private:
    std::vector<std::unique_ptr<CPoolMiner>> vMiners_;
    CPoolJob job_;
    std::map<std::string, uint64_t> mapRoundShares_;
    uint64_t nRoundTotal_ = 0;
    int nBlocksFound_ = 0;
    // Job upkeep state.
    int nLastSeenHeight_ = -1;
    int64_t nLastJobTime_ = 0;
    int64_t nNoJobSince_ = 0;
    int64_t nLastRebuildTry_ = 0;
    bool fStuckLogged_ = false;
    int64_t nLastStatsRefresh_ = 0;
    struct CFastVerifier;
    std::unique_ptr<CFastVerifier> pFast_;

    void SendJob(CPoolMiner& miner, bool fClean);
    void Broadcast(bool fClean);
    void Reply(CPoolMiner& miner, const nlohmann::json& id, const nlohmann::json& result,
               const std::string& strError, const char* pszMethod);
    void SendDifficulty(CPoolMiner& miner);
    void HandleAuthorize(CPoolMiner& miner, const nlohmann::json& id, const nlohmann::json& params);
    void HandleSubmit(CPoolMiner& miner, const nlohmann::json& id, const nlohmann::json& params);
    void SubmitBlockCandidate(CPoolMiner& miner, const CBlock& block);
    void EndRound();
    void JobUpkeep(int64_t nNow);
    void ReadMiner(CPoolMiner& miner);
    void RemoveDropped();
    void RefreshStats();
    uint256 HashHeader(const unsigned char* pHeader);
};

// The miner's own block: the job's template with the miner id pushed onto the coinbase script, and the
// merkle root rebuilt.
CBlock MinerSpecificBlock(const CBlock& templateBlock, int32_t nMinerId);

// Hands a plaintext miner socket to the event loop's accept queue (logs the arrival).
void EnqueuePoolMiner(int hSocket, const std::string& strRelay);

// The pool server thread (operator mode).
void ThreadRPCServer();
// Sets the pool running and starts ThreadRPCServer; false when the thread cannot be started.
bool StartPoolServer();
// Starts one accept thread per rendezvous relay, re-reading the relay list every minute.
void AcceptLoopFn();
// Registers at one relay again and again, routing each paired connection by its first bytes.
void AcceptOneFn(const std::string& strRelay);

// Installs the seams through which the peer network reaches the pool (the routed stratum connections
// and the announcement's statistics). Called by StartPoolServer; tests call it themselves.
void InstallPoolSeams();
