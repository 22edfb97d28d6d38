/*
 * Runs one mining session against a remote pool, from address lookup to the closing log line.
 * PoolParticipantMiner resolves the pool, opens the tunnel, sends subscribe and authorize without
 * waiting for their answers, and hands socket, VM and state to RunSession. There one thread
 * alternates between HashBurst, which tries nonces and sends shares, and HandleLine, which takes
 * in answers and new jobs; without a job it waits on the socket instead. Both work on the same
 * CParticipantState without a lock, so a state must stay with one thread.
 */
#include "mining/participant.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "consensus/address.h"
#include "consensus/block.h"
#include "consensus/chainparams.h"
#include "consensus/randomx_pow.h"
#include "mining/miner.h"
#include "mining/noncesearch.h"
#include "mining/pool_server.h"
#include "mining/stratum.h"
#include "net/discoveryhooks.h"
#include "overlay/address.h"
#include "overlay/identity.h"
#include "overlay/rendezvous.h"
#include "runtime/hex.h"
#include "runtime/options.h"
#include "runtime/sockets.h"
#include "runtime/util.h"
#include "wallet/walletdb.h"

using json = nlohmann::json;

// A trailing odd digit is dropped and bad text shortens the result instead of raising an error:
// "0aff" gives two bytes, "0af" and "0agg" one. Callers must therefore check the length, as
// HandleLine does for header and target.
std::string DecodeHexPrefix(const std::string& strHex) {
    std::string out;
    for (size_t i = 0; i + 1 < strHex.size(); i += 2) {
        const int hi = HexDigitValue(strHex[i]);
        const int lo = HexDigitValue(strHex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Parses the line and updates the state; nothing is sent from here. A message with an integer id
// is taken as an answer and its method is not looked at; other objects are dispatched by method
// name. A line that does not parse leaves the state unchanged.
void CParticipantState::HandleLine(const std::string& strLine) {
    json msg;
    try {
        msg = json::parse(strLine);
    } catch (const json::exception&) {
        LOG_RATE_LIMITED("worker", "[pool->worker] JSON parse error: %.80s\n", strLine.c_str());
        return;
    }
    // The pool only sends objects; anything else is ignored.
    if (!msg.is_object()) return;
    const auto itId = msg.find("id");
    if (itId != msg.end() && itId->is_number_integer()) {
        const int nId = itId->get<int>();
        const auto itResult = msg.find("result");
        const auto ErrorText = [&msg] {
            const auto it = msg.find("error");
            return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string("unspecified");
        };
        // Ids 1 and 2 are the fixed ids PoolParticipantMiner gives to subscribe and authorize;
        // share ids start at 3 (nNextRequestId), so the three kinds of answer are told apart by
        // number alone.
        if (nId == 1) {
            if (itResult != msg.end() && !itResult->is_null()) {
                LOG_RATE_LIMITED("worker", "[pool->worker] subscribe ack received\n");
                fGotSubscribeAck = true;
            }
        } else if (nId == 2) {
            if (itResult == msg.end()) return;
            nAuthorizedAt = NowSeconds();
            if (itResult->is_boolean() && itResult->get<bool>()) {
                fAuthorized = true;
                LOG_RATE_LIMITED("worker", "[pool->worker] authorize OK -- waiting for job\n");
            } else {
                LOG_RATE_LIMITED("worker", "[pool->worker] authorize REJECTED: %s\n", ErrorText().c_str());
            }
        } else if (setPendingShares.erase(nId) > 0) {
            // The erase above succeeds once per id, so a repeated answer, or one for an id that
            // was not sent, is not counted. A missing or non-boolean result counts as a rejection.
            if (itResult != msg.end() && itResult->is_boolean() && itResult->get<bool>()) {
                ++nSharesAccepted;
                LOG_RATE_LIMITED("worker", "[pool->worker] share id=%d ACCEPTED\n", nId);
            } else {
                LOG_RATE_LIMITED("worker", "[pool->worker] share id=%d REJECTED: %s\n", nId,
                                 ErrorText().c_str());
            }
        }
        return;
    }
    const auto itMethod = msg.find("method");
    const std::string strMethod =
        itMethod != msg.end() && itMethod->is_string() ? itMethod->get<std::string>() : std::string();
    const auto itParams = msg.find("params");
    const json params = itParams != msg.end() ? *itParams : json(nullptr);
    if (strMethod == "mining.notify") {
        // All checks come before the first write to the state, so a malformed notify leaves the
        // running job untouched. Element 0 is the job id, 1 the header and 3 the target, both in
        // hex; element 2 is not read.
        if (!params.is_array() || params.size() < 4) {
            LOG_RATE_LIMITED("worker", "[pool->worker] malformed mining.notify (params size=%zu)\n",
                             params.is_array() ? params.size() : size_t{0});
            return;
        }
        const std::string strHeader =
            DecodeHexPrefix(params[1].is_string() ? params[1].get<std::string>() : "");
        const std::string strTarget =
            DecodeHexPrefix(params[3].is_string() ? params[3].get<std::string>() : "");
        // Catches bad hex as well as short text: a wrong digit at character 100 stops the decoding
        // after 50 bytes, and the job is refused.
        if (strHeader.size() < 80) {
            LOG_RATE_LIMITED("worker", "[pool->worker] mining.notify: header too short (%zu bytes)\n",
                             strHeader.size());
            return;
        }
        if (strTarget.size() < 32) {
            LOG_RATE_LIMITED("worker", "[pool->worker] mining.notify: target too short (%zu bytes)\n",
                             strTarget.size());
            return;
        }
        // A job id that is not a string is kept as its JSON text, so 7 becomes "7", and goes back
        // to the pool as a string in SubmitLine.
        strJobId = params[0].is_string() ? params[0].get<std::string>() : params[0].dump();
        // Header bytes beyond 80 are ignored. The target is copied in the order received, without
        // byte reversal.
        std::memcpy(header, strHeader.data(), 80);
        std::memcpy(target.begin(), strTarget.data(), 32);
        // A new header has its own nonce space, so the search starts again at 1; nonces already
        // tried for the old job say nothing about this one.
        nNonce = 1;
        fHaveJob = true;
        LOG_RATE_LIMITED("worker", "[pool->worker] new job %s received\n", strJobId.c_str());
    } else if (strMethod == "mining.set_difficulty") {
        if (params.is_array() && !params.empty() && params[0].is_number() && params[0].get<double>() > 0) {
            // Affects log lines only: HashBurst compares hashes with the target from
            // mining.notify, not with this value.
            const double d = params[0].get<double>();
            LOG_RATE_LIMITED("worker", "[pool->worker] set_difficulty %.6f%s\n", d,
                             d == dDifficulty ? " (initial)" : " (updated)");
            dDifficulty = d;
        } else {
            LOG_RATE_LIMITED("worker", "[pool->worker] set_difficulty received (no valid params)\n");
        }
    } else if (!strMethod.empty()) {
        LOG_RATE_LIMITED("worker", "[pool->worker] unknown server method: %s\n", strMethod.c_str());
    }
}

// Uses the current strJobId, so it must be called before another notify replaces the job the nonce
// was found for. The id is put in setPendingShares before anything is sent, and nSharesSent counts
// the share even if sending it then fails.
std::string CParticipantState::SubmitLine(uint32_t nShareNonce) {
    const int nId = nNextRequestId++;
    setPendingShares.insert(nId);
    ++nSharesSent;
    return json({{"id", nId},
                 {"method", "mining.submit"},
                 {"params", {strPayoutAddress, strJobId, LittleEndianHex32(nShareNonce)}}})
        .dump();
}

// The position is kept in st.nNonce, so the next burst goes on where this one stopped. HandleLine
// cannot replace the job during a burst, because the same thread runs both; a new job is therefore
// seen only after the burst, which the two limits keep short.
bool HashBurst(CParticipantState& st, CRandomXVM& vm,
               const std::function<bool(const std::string&)>& fnSubmit) {
    const auto burstStart = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < PARTICIPANT_POLL_NONCES && st.fHaveJob; ++i) {
        WriteHeaderLE32(&st.header[HEADER_NONCE_OFFSET], st.nNonce);
        const uint256 hash = RandomXHashWith(vm, st.header, BLOCK_HEADER_SIZE);
        ++st.nHashes;
        if (hash <= st.target) {
            LOG_RATE_LIMITED("worker", "[worker] share found! nonce=%u job=%s difficulty=%.4f\n", st.nNonce,
                             st.strJobId.c_str(), st.dDifficulty);
            if (!fnSubmit(st.SubmitLine(st.nNonce))) return false;
        }
        // The search began at 1, so reaching 0 means 4294967295 was just tried. Clearing fHaveJob
        // ends the loop and sends RunSession back to waiting for the pool.
        if (++st.nNonce == 0) {
            LOG_RATE_LIMITED("worker", "[worker] nonce space exhausted for job %s -- waiting for new job\n",
                             st.strJobId.c_str());
            st.fHaveJob = false;
        }
        if (std::chrono::steady_clock::now() - burstStart >= std::chrono::milliseconds(PARTICIPANT_POLL_MS))
            break;
    }
    return true;
}

namespace {

bool ParticipantMiningOn() {
    return fGenerateQuorins && nMineMode == MINE_PARTICIPANT && !fStopRequested;
}

// The payout address: the wallet's default key, else the node's .orv address, else "unknown".
std::string ParticipantPayoutAddress() {
    std::vector<unsigned char> vchDefault;
    try {
        CWalletDB walletdb("r");
        walletdb.ReadDefaultKey(vchDefault);
    } catch (const std::exception&) {
        vchDefault.clear();
    }
    if (!vchDefault.empty()) return AddressFromPubKey(vchDefault);
    const std::string strOrv = OwnOrvAddress();
    if (!strOrv.empty()) return strOrv;
    LOG_RATE_LIMITED("worker",
                     "[worker] WARNING: could not determine wallet address -- shares will not pay out\n");
    return "unknown";
}

// Reads what has arrived without blocking; false when the pool closed the tunnel or the socket failed.
bool ReceiveAvailable(int hSocket, std::string& strBuffer) {
    char buf[POOL_RECV_CHUNK];
    const ssize_t n = ::recv(hSocket, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
        strBuffer.append(buf, static_cast<size_t>(n));
        return true;
    }
    // recv returns 0 when the peer has closed the connection. The errors below only mean that
    // nothing could be read now, so the session goes on.
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// poll also reports a hang-up or socket error as an event, so a dead connection gives true and the
// recv that follows finds it out. A time-out or a failed poll gives false.
bool Readable(int hSocket, int nWaitMs) {
    pollfd pfd{hSocket, POLLIN, 0};
    return ::poll(&pfd, 1, nWaitMs) > 0;
}

// The session after set-up: the main loop, then the closing line. Owns the socket.
void RunSession(CSocketHandle& hSocket, CRandomXVM& vm, CParticipantState& st) {
    std::string strBuffer;
    const auto LogClosed = [&st] {
        LOG_RATE_LIMITED(
            "worker",
            "[worker] pool closed the connection (gotSubscribeAck=%d gotAuthorizeAck=%d haveJob=%d)\n",
            st.fGotSubscribeAck ? 1 : 0, st.fAuthorized ? 1 : 0, st.fHaveJob ? 1 : 0);
    };
    const auto HandleBuffered = [&] {
        std::string strLine;
        while (TakeLine(strBuffer, strLine)) st.HandleLine(strLine);
    };
    while (ParticipantMiningOn()) {
        if (!st.fHaveJob) {
            // Idle: wait briefly for the pool.
            if (strBuffer.find('\n') == std::string::npos &&
                Readable(hSocket.Get(), PARTICIPANT_IDLE_WAIT_MS)) {
                if (!ReceiveAvailable(hSocket.Get(), strBuffer)) {
                    LogClosed();
                    break;
                }
            }
            HandleBuffered();
            if (st.fHaveJob) continue;
            const int64_t nNow = NowSeconds();
            if (st.fAuthorized) {
                // Worked times: authorized at second 0, the first notice comes at 11 (more than
                // 10), the next no sooner than 26 (more than 14 later), and the session is left
                // once more than 120 seconds have passed.
                const int64_t nSince = nNow - st.nAuthorizedAt;
                if (nSince > PARTICIPANT_NO_JOB_NOTICE_SECONDS &&
                    nNow - st.nLastNoJobNotice > PARTICIPANT_NO_JOB_NOTICE_INTERVAL) {
                    st.nLastNoJobNotice = nNow;
                    LOG_RATE_LIMITED(
                        "worker",
                        "[worker] authorized but no job after %llds -- pool tunnel is live, waiting "
                        "on mining.notify\n",
                        static_cast<long long>(nSince));
                }
                if (nSince > PARTICIPANT_NO_JOB_GIVE_UP_SECONDS) {
                    LOG_RATE_LIMITED(
                        "worker", "[worker] no job received after %llds -- disconnecting and reconnecting\n",
                        static_cast<long long>(PARTICIPANT_NO_JOB_GIVE_UP_SECONDS));
                    break;
                }
            }
            SleepMillis(PARTICIPANT_IDLE_SLEEP_MS);
            continue;
        }

        // Hashing: a burst of nonces, then a look at the socket without waiting.
        const bool fLeave = !HashBurst(st, vm, [&hSocket](const std::string& strLine) {
            // SubmitLine gives text while SendStratumLine is handed JSON, so the line is parsed
            // back. The pool's answer is not awaited here; it comes in through HandleBuffered.
            if (SendStratumLine(hSocket.Get(), json::parse(strLine))) return true;
            LOG_RATE_LIMITED("worker", "[worker] share submit send FAILED -- pool connection lost\n");
            return false;
        });
        if (fLeave) break;
        if (Readable(hSocket.Get(), 0)) {
            if (!ReceiveAvailable(hSocket.Get(), strBuffer)) {
                LogClosed();
                break;
            }
        }
        HandleBuffered();
    }
}

}  // namespace

// False means the session did not start: no pool chosen, a bad address, or a failed lookup, dial,
// VM or set-up send. True means RunSession ran, however it ended, and says nothing about accepted
// shares.
bool PoolParticipantMiner() {
    if (strParticipantPool.empty()) {
        LOG_RATE_LIMITED("worker", "[worker] no pool selected\n");
        return false;
    }
    LOG_RATE_LIMITED("worker", "[worker] connecting to pool %s\n", strParticipantPool.c_str());
    OrvKey32 poolKey{};
    if (!ParseOrvAddress(strParticipantPool, poolKey)) {
        LOG_RATE_LIMITED("worker", "[worker] invalid .orv address: %s\n", strParticipantPool.c_str());
        return false;
    }

    // The VM is made before the tunnel opens: the pool routes a connection by its first bytes and waits
    // only a bounded time for them, so the subscribe must follow the tunnel at once.
    if (Params().fMinersUseDataset && !IsRandomXFastMode()) {
        const unsigned int nHardware = HardwareThreadCount();
        RandomXInitDataset(nHardware > 0 ? static_cast<int>(nHardware) : 1);
    }
    CRandomXVM vm = RandomXCreateVM();

    std::string strMeetingNode;
    OrvKey32 encKey{};
    if (!nethooks::OrvResolve(strParticipantPool, strMeetingNode, encKey)) {
        LOG_RATE_LIMITED(
            "worker",
            "[worker] failed to resolve pool %s (no Nostr descriptor found -- pool may be offline or "
            "relays down)\n",
            strParticipantPool.c_str());
        return false;
    }
    LOG_RATE_LIMITED("worker", "[worker] pool resolved to meeting node %s\n", strMeetingNode.c_str());
    // Splits at the last colon, so a host that itself contains colons stays whole: "a:b:9000"
    // gives host "a:b" and port 9000.
    const size_t nColon = strMeetingNode.rfind(':');
    if (nColon == std::string::npos) {
        LOG_RATE_LIMITED("worker", "[worker] bad meeting node format '%s'\n", strMeetingNode.c_str());
        return false;
    }
    const std::string strHost = strMeetingNode.substr(0, nColon);
    // atoi gives 0 for text without leading digits, which the range check below turns away along
    // with an empty port.
    const int nPort = std::atoi(strMeetingNode.c_str() + nColon + 1);
    if (nPort < 1 || nPort > 65535) {
        LOG_RATE_LIMITED("worker", "[worker] bad meeting port %d in '%s'\n", nPort, strMeetingNode.c_str());
        return false;
    }
    CSocketHandle hSocket(OrvServiceDial(strHost, nPort, poolKey, encKey));
    if (!hSocket.IsValid()) {
        LOG_RATE_LIMITED("worker",
                         "[worker] tunnel connect FAILED via %s (relay unreachable or pool not listening)\n",
                         strMeetingNode.c_str());
        return false;
    }
    LOG_RATE_LIMITED("worker", "[worker] tunnel open via %s\n", strMeetingNode.c_str());

    CParticipantState st;
    st.strPayoutAddress = ParticipantPayoutAddress();
    LOG_RATE_LIMITED("worker", "[worker] payout address: %s\n", st.strPayoutAddress.c_str());
    if (!vm) {
        LOG_RATE_LIMITED("worker", "[worker] failed to create RandomX VM\n");
        return false;
    }
    LOG_RATE_LIMITED("worker", "[worker] RandomX VM ready (%s)\n", vm.IsFast() ? "fast 2GB" : "light 256MB");

    LOG_RATE_LIMITED("worker", "[worker->pool] sending mining.subscribe\n");
    if (!SendStratumLine(hSocket.Get(),
                         {{"id", 1}, {"method", "mining.subscribe"}, {"params", json::array()}})) {
        LOG_RATE_LIMITED("worker", "[worker] subscribe send FAILED -- pool dropped connection\n");
        return false;
    }
    LOG_RATE_LIMITED("worker", "[worker->pool] sending mining.authorize as %s\n",
                     st.strPayoutAddress.c_str());
    if (!SendStratumLine(
            hSocket.Get(),
            {{"id", 2}, {"method", "mining.authorize"}, {"params", {st.strPayoutAddress, "x"}}})) {
        LOG_RATE_LIMITED("worker", "[worker] authorize send FAILED -- pool dropped connection\n");
        return false;
    }
    RunSession(hSocket, vm, st);
    hSocket.Reset();
    LOG_RATE_LIMITED(
        "worker",
        "[worker] disconnected from pool (hashes this session: %llu, shares sent: %llu, accepted: %llu)\n",
        static_cast<unsigned long long>(st.nHashes), static_cast<unsigned long long>(st.nSharesSent),
        static_cast<unsigned long long>(st.nSharesAccepted));
    return true;
}
