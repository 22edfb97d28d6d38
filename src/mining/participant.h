// The pool participant: each mining thread in participant mode runs PoolParticipantMiner, which
// resolves the pool's .orv address through Nostr, opens an encrypted tunnel through the pool's meeting
// node, speaks the client side of the stratum dialect, hashes the headers the pool sends with its own
// RandomX VM and submits the nonces that meet the share target. While a job is active the socket is
// checked without waiting every PARTICIPANT_POLL_NONCES nonces or PARTICIPANT_POLL_MS of hashing,
// whichever comes first, so hashing runs at the VM's speed. Owns no globals: every connection's state
// is its own thread's.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "runtime/uint256.h"

// While hashing, the socket is checked without waiting after this many nonces or milliseconds.
constexpr uint32_t PARTICIPANT_POLL_NONCES = 256;
constexpr int64_t PARTICIPANT_POLL_MS = 50;
// Without a job: the wait for input per pass, the sleep after it, the notice interval and the give-up.
constexpr int PARTICIPANT_IDLE_WAIT_MS = 50;
constexpr int PARTICIPANT_IDLE_SLEEP_MS = 100;
constexpr int64_t PARTICIPANT_NO_JOB_NOTICE_SECONDS = 10;
constexpr int64_t PARTICIPANT_NO_JOB_NOTICE_INTERVAL = 14;
constexpr int64_t PARTICIPANT_NO_JOB_GIVE_UP_SECONDS = 120;

// One pool connection's stratum state, fed the pool's lines.
struct CParticipantState {
    std::string strPayoutAddress;
    bool fGotSubscribeAck = false;
    bool fAuthorized = false;
    int64_t nAuthorizedAt = 0;
    int64_t nLastNoJobNotice = 0;
    bool fHaveJob = false;
    std::string strJobId;
    unsigned char header[80] = {};
    uint256 target;
    uint32_t nNonce = 1;
    double dDifficulty = 1.0;
    int nNextRequestId = 3;
    std::set<int> setPendingShares;
    uint64_t nHashes = 0;
    uint64_t nSharesSent = 0;
    uint64_t nSharesAccepted = 0;

    // Handles one line from the pool (answers, "mining.notify", "mining.set_difficulty").
    void HandleLine(const std::string& strLine);
    // The "mining.submit" line for the share at nNonce of the current job (id = the next request id,
    // which is then recorded as pending and advanced).
    std::string SubmitLine(uint32_t nShareNonce);
};

class CRandomXVM;

// One burst of hashing on the current job: nonces from st.nNonce until PARTICIPANT_POLL_NONCES were tried,
// PARTICIPANT_POLL_MS passed or the nonce space ran out (the job is then dropped). Each share's submit
// line goes to fnSubmit; false from it ends the burst and the function (the connection is lost).
bool HashBurst(CParticipantState& st, CRandomXVM& vm,
               const std::function<bool(const std::string&)>& fnSubmit);

// Hex text to bytes, two digits per byte, stopping at the first pair that is not hexadecimal.
std::string DecodeHexPrefix(const std::string& strHex);

// Serves one pool connection; returns when it ends for any reason.
bool PoolParticipantMiner();
