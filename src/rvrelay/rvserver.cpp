/*
 * Runs an epoll loop on the caller's thread that reads one fixed-size request from each new TCP
 * connection, parks registrations under their key, and copies bytes both ways between a parked
 * connection and the one that asks for its key. Open or OpenWithoutListener must succeed before
 * Adopt, RunOnce or Run can do anything. Pass waits for events and hands them to Accept or Handle,
 * and Handle acts by the connection's phase. CState owns the connections by id and keeps the
 * relay's pending, waiting and pair counters in step with them. Stop only wakes the loop; Run or
 * RunOnce then does the closing.
 */
#include "rvrelay/rvserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include "runtime/hex.h"
#include "runtime/rvwire.h"
#include "runtime/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;
using RvKey = std::array<unsigned char, RV_KEY_BYTES>;

// Bytes read from one side and not yet written to the other; a full buffer stops reading that side, so
// a slow reader slows its writer instead of growing the relay's memory.
constexpr size_t PAIR_BUFFER_BYTES = 65536;
constexpr int LISTEN_BACKLOG = 128;
// After accept runs out of descriptors or memory the listener rests this long instead of spinning.
constexpr auto ACCEPT_PAUSE = std::chrono::seconds(1);
// Log lines beyond this many per second are counted and summarised instead of written.
constexpr int LOG_LINES_PER_SECOND = 50;
// epoll_data ids of the two fixed descriptors; connections count up from FIRST_CONN_ID.
constexpr uint64_t LISTENER_ID = 0;
constexpr uint64_t WAKE_ID = 1;
// Starting above zero also leaves 0 free to mean "no partner" in CConn::nPartner.
constexpr uint64_t FIRST_CONN_ID = 2;

// Accepts decimal digits only, from 1 to nMax, and leaves nOut alone on failure. The nine-digit
// cap keeps the sum at 999999999 or less, so it cannot overflow. "007" gives 7, while "0", "+5"
// and an empty string are refused.
bool ParseCount(const std::string& strValue, long long nMax, long long& nOut) {
    if (strValue.empty() || strValue.size() > 9) return false;
    long long n = 0;
    for (const char c : strValue) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > nMax) return false;
    nOut = n;
    return true;
}

// "HOST:PORT" split at the last colon, brackets around an IPv6 host removed, port 0..65535 in decimal.
bool SplitListen(const std::string& str, std::string& strHost, std::string& strPort) {
    // Searching from the right keeps the colons of an IPv6 host in the host: "[::1]:8434" gives
    // "::1" and "8434". A colon in first place means an empty host, so ":8434" is refused.
    const size_t nColon = str.rfind(':');
    if (nColon == std::string::npos || nColon == 0) return false;
    strHost = str.substr(0, nColon);
    strPort = str.substr(nColon + 1);
    if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    // This runs after the brackets are gone, so "[]:80" is refused as well. Five digits bound n at
    // 99999, which leaves only the final comparison to reject values such as 70000.
    if (strHost.empty() || strPort.empty() || strPort.size() > 5) return false;
    long n = 0;
    for (const char c : strPort) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n <= 65535;
}

// Gives the same HOST:PORT form that SplitListen reads, with brackets around IPv6. szHost starts
// as "?", so a failed conversion still yields printable text, and an address of another family
// becomes a bare "?".
std::string AddressText(const sockaddr_storage& addr) {
    char szHost[INET6_ADDRSTRLEN] = "?";
    unsigned nPort = 0;
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        inet_ntop(AF_INET, &a.sin_addr, szHost, sizeof(szHost));
        nPort = ntohs(a.sin_port);
        return std::string(szHost) + ":" + std::to_string(nPort);
    }
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &a.sin6_addr, szHost, sizeof(szHost));
        nPort = ntohs(a.sin6_port);
        return "[" + std::string(szHost) + "]:" + std::to_string(nPort);
    }
    return "?";
}

// Only the first 8 bytes of a key reach the log, enough to match lines with each other without
// writing the key out whole.
std::string KeyText(const RvKey& key) {
    return HexStr(std::span<const unsigned char>(key).first(8)) + "...";
}

// Writes one byte without blocking; false unless it was taken whole.
bool SendByte(int hSocket, unsigned char ch) {
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer show up as an error instead of SIGPIPE. A full send
        // buffer fails with EAGAIN and so counts as not sent; there is no retry later.
        const ssize_t r = send(hSocket, &ch, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        return r == 1;
    }
}

// With these values a silent, dead peer is given up after about 60 + 3 * 20 = 120 seconds. Results
// are ignored because a connection without the probes still works.
void SetKeepAlive(int hSocket) {
    // A client that vanished without closing would otherwise hold its registration (and a descriptor)
    // until the same key registers again.
    const int nOn = 1, nIdle = 60, nInterval = 20, nCount = 3;
    setsockopt(hSocket, SOL_SOCKET, SO_KEEPALIVE, &nOn, sizeof(nOn));
    setsockopt(hSocket, IPPROTO_TCP, TCP_KEEPIDLE, &nIdle, sizeof(nIdle));
    setsockopt(hSocket, IPPROTO_TCP, TCP_KEEPINTVL, &nInterval, sizeof(nInterval));
    setsockopt(hSocket, IPPROTO_TCP, TCP_KEEPCNT, &nCount, sizeof(nCount));
}

}  // namespace

// Changes options as it goes, so after a false return the earlier arguments have already been
// applied. A repeated option takes its last value. Help returns at once, leaving the arguments
// after it unchecked.
bool ParseRvServerArgs(int argc, const char* const* argv, RvServerOptions& options, bool& fHelp,
                       std::string& strError) {
    fHelp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        const size_t nEq = strArg.find('=');
        // Without an '=' nEq is npos, so strName is the whole argument and strValue is empty.
        // ParseCount refuses the empty value, which sends a bare "--max-pairs" to the bad argument
        // branch.
        const std::string strName = strArg.substr(0, nEq);
        const std::string strValue = nEq == std::string::npos ? "" : strArg.substr(nEq + 1);
        long long n = 0;
        if (strArg == "--help" || strArg == "-h") {
            fHelp = true;
            return true;
        } else if (strName == "--listen" && nEq != std::string::npos) {
            std::string strHost, strPort;
            if (!SplitListen(strValue, strHost, strPort)) {
                strError = "bad --listen address \"" + strValue + "\" (expected HOST:PORT)";
                return false;
            }
            // The split here is only a check; the text is stored whole and Open splits it again.
            options.strListen = strValue;
        } else if (strName == "--max-pending" && ParseCount(strValue, 100000, n)) {
            options.nMaxPending = static_cast<size_t>(n);
        } else if (strName == "--max-waiting" && ParseCount(strValue, 1000000, n)) {
            options.nMaxWaiting = static_cast<size_t>(n);
        } else if (strName == "--max-pairs" && ParseCount(strValue, 1000000, n)) {
            options.nMaxPairs = static_cast<size_t>(n);
        } else if (strName == "--request-timeout" && ParseCount(strValue, 3600, n)) {
            options.nRequestTimeoutSeconds = static_cast<int>(n);
        } else {
            strError = "bad argument \"" + strArg + "\"";
            return false;
        }
    }
    return true;
}

// The defaults in this text are written by hand and not taken from RvServerOptions, so a changed
// default must be changed here too.
std::string RvServerUsage() {
    return "Usage: orvalith-rvrelay [options]\n"
           "Pairs overlay nodes that registered under a key with the nodes that dial that key.\n"
           "  --listen=HOST:PORT       address to listen on (default 0.0.0.0:8434; port 0 picks one)\n"
           "  --max-pending=N          connections still sending their request (default 256)\n"
           "  --max-waiting=N          registrations waiting for a dial (default 1024)\n"
           "  --max-pairs=N            joined pairs (default 1024)\n"
           "  --request-timeout=SECS   time a new connection has to send its request (default 10)\n"
           "  --help                   this text\n";
}

// Everything that lives from a successful open to Close. Connections refer to each other by id,
// not by pointer, because handling one event may drop others. Each CConn sits behind a unique_ptr,
// so a reference to it survives growth of mapConns but not a Drop of its id.
struct CRvServer::CState {
    // A connection starts as Pending, is Answering while its complete request is carried out, and
    // then becomes Waiting (register) or Joined (connect). A Waiting one becomes Joined when a
    // dial for its key arrives. No phase leads back to an earlier one.
    enum class Phase { Pending, Answering, Waiting, Joined };

    struct CConn {
        CSocketHandle hSocket;
        Phase phase = Phase::Pending;
        std::string strPeer;
        std::array<unsigned char, RV_REQUEST_BYTES> abRequest{};
        size_t nRequest = 0;
        RvKey key{};
        // Id of the other side, set on both sides together in Join; it is 0 until then.
        uint64_t nPartner = 0;
        // Stays empty until Join sizes it, so pending and waiting connections cost no copy buffer.
        std::vector<unsigned char> vBuf;  // read from this side, not yet written to the partner
        // The unsent bytes are those from nBufStart up to, but not including, nBufEnd, with
        // nBufStart <= nBufEnd <= vBuf.size().
        size_t nBufStart = 0;
        size_t nBufEnd = 0;
        // Set once recv returns 0. Bytes still in vBuf are delivered to the partner before the
        // pair ends.
        bool fEof = false;
        // The event mask epoll last accepted for this socket, which lets SetInterest skip needless
        // system calls.
        uint32_t nInterest = 0;

        bool BufEmpty() const { return nBufStart == nBufEnd; }
    };

    CRvServer& relay;
    CSocketHandle hListen;
    int hEpoll = -1;
    uint64_t nNextId = FIRST_CONN_ID;
    std::unordered_map<uint64_t, std::unique_ptr<CConn>> mapConns;
    std::map<RvKey, uint64_t> mapWaiting;
    std::deque<std::pair<Clock::time_point, uint64_t>> queueDeadlines;  // pending connections, oldest first
    bool fListenPaused = false;
    Clock::time_point timeListenResume{};
    Clock::time_point timeLogWindow{};
    int nLogLines = 0;
    long nLogSuppressed = 0;

    explicit CState(CRvServer& r) : relay(r) {}
    ~CState() {
        // The sockets are closed while the epoll descriptor is still open. This path does not go
        // through Drop, so the relay's counters are left for Close to reset.
        mapConns.clear();
        if (hEpoll >= 0) close(hEpoll);
    }

    // Counts lines in windows of at least one second. With 70 calls in one window, 50 are written
    // and 20 counted; the first call after the window ends prints the summary before its own line.
    // With no later call, the summary is not printed.
    void Log(const char* pszFormat, ...) __attribute__((format(printf, 2, 3))) {
        const auto now = Clock::now();
        if (now - timeLogWindow >= std::chrono::seconds(1)) {
            if (nLogSuppressed > 0)
                std::fprintf(stderr, "rvrelay: (%ld log lines suppressed)\n", nLogSuppressed);
            timeLogWindow = now;
            nLogLines = 0;
            nLogSuppressed = 0;
        }
        if (++nLogLines > LOG_LINES_PER_SECOND) {
            ++nLogSuppressed;
            return;
        }
        va_list args;
        va_start(args, pszFormat);
        std::fputs("rvrelay: ", stderr);
        std::vfprintf(stderr, pszFormat, args);
        std::fputc('\n', stderr);
        va_end(args);
    }

    bool Watch(int op, int hSocket, uint64_t nId, uint32_t nEvents) {
        epoll_event ev{};
        ev.events = nEvents;
        ev.data.u64 = nId;
        return epoll_ctl(hEpoll, op, hSocket, &ev) == 0;
    }

    CConn* Find(uint64_t nId) {
        const auto it = mapConns.find(nId);
        return it == mapConns.end() ? nullptr : it->second.get();
    }

    // nInterest changes only when epoll took the new mask, so after a failure the next call with
    // that mask tries again.
    void SetInterest(uint64_t nId, CConn& conn, uint32_t nEvents) {
        if (conn.nInterest == nEvents) return;
        if (Watch(EPOLL_CTL_MOD, conn.hSocket.Get(), nId, nEvents)) conn.nInterest = nEvents;
    }

    // Forgets one connection (and its registration) and closes its socket. The partner, if any, stays.
    void Drop(uint64_t nId) {
        const auto it = mapConns.find(nId);
        if (it == mapConns.end()) return;
        CConn& conn = *it->second;
        switch (conn.phase) {
            case Phase::Pending:
                // ReadRequest takes a connection off this count itself when the request is
                // complete and changes the phase in the same step, so it is not subtracted twice.
                --relay.nPending_;
                break;
            case Phase::Waiting: {
                const auto itWait = mapWaiting.find(conn.key);
                // The id is compared so that only this connection's own registration is erased,
                // not one that another connection holds under the same key.
                if (itWait != mapWaiting.end() && itWait->second == nId) mapWaiting.erase(itWait);
                relay.nWaiting_ = mapWaiting.size();
                break;
            }
            case Phase::Answering:
            case Phase::Joined:
                break;
        }
        // Closing the descriptor removes it from the epoll set; stale events in the current batch carry
        // the id, which is never used again, so they find nothing.
        mapConns.erase(it);
    }

    // Ends a joined connection together with its partner and takes one pair off the count; in
    // another phase it drops just the one. Drop does not touch nPairs_, so joined connections that
    // were counted must go through here. References to either side are dead afterwards.
    void DropPair(uint64_t nId) {
        CConn* pConn = Find(nId);
        if (!pConn) return;
        const uint64_t nPartner = pConn->phase == Phase::Joined ? pConn->nPartner : 0;
        if (nPartner != 0) {
            --relay.nPairs_;
            Drop(nPartner);
        }
        Drop(nId);
    }

    void Accept() {
        for (;;) {
            sockaddr_storage addr{};
            socklen_t nLen = sizeof(addr);
            const int h = accept4(hListen.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (h < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                // These errors concern one attempt or one incoming connection, not the listener,
                // so the loop goes on to the next.
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
                // Out of descriptors or memory: rest the listener so the loop does not spin on it.
                Log("accept failed (%s); not accepting for a second", std::strerror(errno));
                // An empty mask keeps the listener in the epoll set but silent. Left at EPOLLIN,
                // it would be reported again at once for the connection still in the backlog.
                // ExpireRequests turns it back on after ACCEPT_PAUSE.
                if (Watch(EPOLL_CTL_MOD, hListen.Get(), LISTENER_ID, 0)) {
                    fListenPaused = true;
                    timeListenResume = Clock::now() + ACCEPT_PAUSE;
                }
                return;
            }
            CSocketHandle hSocket(RegisterSocket(h, SocketSite::RendezvousAccept));
            SetKeepAlive(hSocket.Get());
            Admit(std::move(hSocket), AddressText(addr));
        }
    }

    // Takes a new connection as one that owes its request; closes it when too many already owe theirs or
    // it cannot be watched. False when it was closed.
    bool Admit(CSocketHandle hSocket, const std::string& strPeer) {
        // With a limit of 256, the connection that arrives while 256 are pending is closed at
        // once. Returning destroys the handle, which still owns the socket here.
        if (relay.nPending_ >= relay.options_.nMaxPending) {
            Log("%s closed: %zu connections already owe their request", strPeer.c_str(), relay.nPending_.load());
            return false;
        }
        const uint64_t nId = nNextId++;
        if (!Watch(EPOLL_CTL_ADD, hSocket.Get(), nId, EPOLLIN)) {
            Log("%s closed: epoll_ctl failed (%s)", strPeer.c_str(), std::strerror(errno));
            return false;
        }
        auto pConn = std::make_unique<CConn>();
        pConn->hSocket = std::move(hSocket);
        pConn->strPeer = strPeer;
        pConn->nInterest = EPOLLIN;
        mapConns.emplace(nId, std::move(pConn));
        ++relay.nPending_;
        // The timeout is the same for each connection, so appending keeps the queue ordered by
        // deadline and only its front needs checking.
        queueDeadlines.emplace_back(Clock::now() + std::chrono::seconds(relay.options_.nRequestTimeoutSeconds),
                                    nId);
        return true;
    }

    // Collects the request over as many events as it takes, with nRequest marking how far it got.
    // It asks for no more than the missing bytes, so whatever a client sends after its request
    // stays in the socket for Fill. A close or error before the last byte drops the connection.
    void ReadRequest(uint64_t nId, CConn& conn) {
        for (;;) {
            const ssize_t r = recv(conn.hSocket.Get(), conn.abRequest.data() + conn.nRequest,
                                   RV_REQUEST_BYTES - conn.nRequest, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (r <= 0) {
                Log("%s closed after %zu of %zu request bytes", conn.strPeer.c_str(), conn.nRequest,
                    RV_REQUEST_BYTES);
                Drop(nId);
                return;
            }
            conn.nRequest += static_cast<size_t>(r);
            if (conn.nRequest == RV_REQUEST_BYTES) break;
        }
        // The connection no longer owes a request, so it frees its pending place before Dispatch,
        // which may drop it.
        --relay.nPending_;
        conn.phase = Phase::Answering;
        // Byte 0 is the request kind that Dispatch reads; the key follows from byte 1.
        std::memcpy(conn.key.data(), conn.abRequest.data() + 1, conn.key.size());
        Dispatch(nId, conn);
    }

    void Dispatch(uint64_t nId, CConn& conn) {
        const unsigned char chKind = conn.abRequest[0];
        if (chKind == RV_REQUEST_REGISTER) {
            Register(nId, conn);
        } else if (chKind == RV_REQUEST_CONNECT) {
            Join(nId, conn);
        } else {
            Log("%s closed: unknown request byte 0x%02x", conn.strPeer.c_str(), chKind);
            Drop(nId);
        }
    }

    // Parks the connection under its key. The limit is tested only for a key not yet present,
    // because replacing a registration leaves the count as it was: at 1024 of 1024 the old one
    // goes, making 1023, and the new one brings it back to 1024.
    void Register(uint64_t nId, CConn& conn) {
        const auto itOld = mapWaiting.find(conn.key);
        if (itOld != mapWaiting.end()) {
            // One key, one waiting connection: the newest registration is the one its owner still uses.
            CConn* pOld = Find(itOld->second);
            Log("%s registered %s again; closing the earlier registration from %s", conn.strPeer.c_str(),
                KeyText(conn.key).c_str(), pOld ? pOld->strPeer.c_str() : "?");
            // Drop also erases the entry itOld points to, so neither itOld nor pOld may be used
            // after this call.
            Drop(itOld->second);
        } else if (mapWaiting.size() >= relay.options_.nMaxWaiting) {
            Log("%s closed: %zu registrations already waiting", conn.strPeer.c_str(), mapWaiting.size());
            Drop(nId);
            return;
        }
        conn.phase = Phase::Waiting;
        mapWaiting[conn.key] = nId;
        relay.nWaiting_ = mapWaiting.size();
        // Only a hang-up matters now; bytes sent early stay in the socket and are copied once joined.
        SetInterest(nId, conn, EPOLLRDHUP);
        Log("%s registered %s (%zu waiting)", conn.strPeer.c_str(), KeyText(conn.key).c_str(),
            mapWaiting.size());
    }

    // Pairs a dialling connection with the one waiting under its key. The key is looked up before
    // the pair limit is tested, so a dial for an unknown key gets its answer byte even when the
    // relay is full. A dial over the limit is closed without an answer.
    void Join(uint64_t nId, CConn& conn) {
        const auto itWait = mapWaiting.find(conn.key);
        if (itWait == mapWaiting.end()) {
            SendByte(conn.hSocket.Get(), RV_ANSWER_UNKNOWN);
            Log("%s asked for %s: nobody waits under it", conn.strPeer.c_str(), KeyText(conn.key).c_str());
            Drop(nId);
            return;
        }
        if (relay.nPairs_ >= relay.options_.nMaxPairs) {
            // The registration stays for a dialler that comes when there is room.
            Log("%s closed: %zu pairs already joined", conn.strPeer.c_str(), relay.nPairs_.load());
            Drop(nId);
            return;
        }
        const uint64_t nWaitingId = itWait->second;
        mapWaiting.erase(itWait);
        relay.nWaiting_ = mapWaiting.size();
        CConn* pWaiting = Find(nWaitingId);
        if (!pWaiting) {
            Drop(nId);
            return;
        }
        // Both sides are linked and counted before the answer bytes go out, so that DropPair can
        // undo the whole pair if either byte fails.
        pWaiting->phase = Phase::Joined;
        pWaiting->nPartner = nId;
        conn.phase = Phase::Joined;
        conn.nPartner = nWaitingId;
        ++relay.nPairs_;
        if (!SendByte(pWaiting->hSocket.Get(), RV_ANSWER_PAIRED) ||
            !SendByte(conn.hSocket.Get(), RV_ANSWER_PAIRED)) {
            Log("%s and %s closed: the pair byte could not be sent", pWaiting->strPeer.c_str(),
                conn.strPeer.c_str());
            DropPair(nId);
            return;
        }
        // The answer bytes are already sent by now, so they precede any copied data. The buffers
        // must have their size before EPOLLIN is asked for, since Fill reads only as far as
        // vBuf.size().
        for (CConn* p : {pWaiting, &conn}) p->vBuf.resize(PAIR_BUFFER_BYTES);
        SetInterest(nWaitingId, *pWaiting, EPOLLIN);
        SetInterest(nId, conn, EPOLLIN);
        Log("%s joined to %s under %s (%zu pairs)", conn.strPeer.c_str(), pWaiting->strPeer.c_str(),
            KeyText(conn.key).c_str(), relay.nPairs_.load());
    }

    // Writes what src holds to dst; false on a write error.
    static bool Flush(CConn& src, CConn& dst) {
        while (!src.BufEmpty()) {
            const ssize_t r = send(dst.hSocket.Get(), src.vBuf.data() + src.nBufStart,
                                   src.nBufEnd - src.nBufStart, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && errno == EINTR) continue;
            // A full socket is not an error: the rest stays in src, and UpdateInterest then asks
            // for EPOLLOUT on dst.
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (r <= 0) return false;
            src.nBufStart += static_cast<size_t>(r);
        }
        // Space is regained only here, once everything is sent. If 40000 of 65536 buffered bytes
        // go out, nBufEnd remains 65536 and reading stays off until the other 25536 have gone too.
        src.nBufStart = src.nBufEnd = 0;
        return true;
    }

    // Reads from src while its buffer has room; false on a read error.
    static bool Fill(CConn& src) {
        // A full buffer ends the loop before recv is called with length 0, whose result of 0 would
        // look like the end of the stream.
        while (!src.fEof && src.nBufEnd < src.vBuf.size()) {
            const ssize_t r =
                recv(src.hSocket.Get(), src.vBuf.data() + src.nBufEnd, src.vBuf.size() - src.nBufEnd, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (r < 0) return false;
            if (r == 0) {
                src.fEof = true;
                return true;
            }
            src.nBufEnd += static_cast<size_t>(r);
        }
        return true;
    }

    // Handles one event of a joined connection: input from conn goes to the partner, and room in
    // conn's socket takes what the partner's buffer holds. Each event fills the buffer at most
    // once, so a busy pair cannot hold up the others for long; epoll reports remaining input again
    // on the next pass.
    void Copy(uint64_t nId, CConn& conn, uint32_t nEvents) {
        CConn* pPartner = Find(conn.nPartner);
        if (!pPartner) {
            Drop(nId);
            return;
        }
        CConn& partner = *pPartner;
        bool fOk = !(nEvents & EPOLLERR);
        // A hang-up is read too, so bytes that arrived before it get one attempt at delivery
        // before the pair is dropped.
        if (fOk && (nEvents & (EPOLLIN | EPOLLHUP))) fOk = Fill(conn) && Flush(conn, partner);
        if (fOk && (nEvents & EPOLLOUT)) fOk = Flush(partner, conn);
        // A side that has ended and whose last bytes were delivered ends the pair; so does a hang-up,
        // after which nothing more can be written to that side.
        const bool fDone =
            (conn.fEof && conn.BufEmpty()) || (partner.fEof && partner.BufEmpty()) || (nEvents & EPOLLHUP);
        if (!fOk || fDone) {
            DropPair(nId);
            return;
        }
        // Both masks are renewed because one copy can change both: a filled buffer stops reading
        // on its own side and asks for writing on the other.
        UpdateInterest(nId, conn, conn.nPartner, partner);
        UpdateInterest(conn.nPartner, partner, nId, conn);
    }

    void UpdateInterest(uint64_t nId, CConn& conn, uint64_t /*nPartnerId*/, const CConn& partner) {
        uint32_t nEvents = 0;
        // Reading also stops after the end of the stream, since epoll would otherwise keep
        // reporting that end while the last bytes wait for the partner.
        if (!conn.fEof && conn.nBufEnd < conn.vBuf.size()) nEvents |= EPOLLIN;
        if (!partner.BufEmpty()) nEvents |= EPOLLOUT;
        SetInterest(nId, conn, nEvents);
    }

    void Handle(uint64_t nId, uint32_t nEvents) {
        CConn* pConn = Find(nId);
        // An event handled earlier in the same batch may have dropped this connection, for
        // instance as the partner of a failed one.
        if (!pConn) return;
        switch (pConn->phase) {
            case Phase::Pending:
                if (nEvents & EPOLLERR) {
                    Log("%s closed: socket error before its request", pConn->strPeer.c_str());
                    Drop(nId);
                } else {
                    ReadRequest(nId, *pConn);
                }
                break;
            case Phase::Waiting:
                // Register left only EPOLLRDHUP switched on, and epoll adds errors and hang-ups by
                // itself, so an event in this phase means the peer is gone and the mask need not
                // be looked at.
                Log("%s hung up while waiting under %s", pConn->strPeer.c_str(), KeyText(pConn->key).c_str());
                Drop(nId);
                break;
            case Phase::Answering:  // only between reading a request and answering it
                break;
            case Phase::Joined:
                Copy(nId, *pConn, nEvents);
                break;
        }
    }

    // Drops connections whose request is overdue and restarts a rested listener. Queue entries are
    // not removed when a request completes; they come up at their deadline and are skipped,
    // because the id is gone or its phase is no longer Pending.
    void ExpireRequests() {
        const auto now = Clock::now();
        while (!queueDeadlines.empty() && queueDeadlines.front().first <= now) {
            const uint64_t nId = queueDeadlines.front().second;
            queueDeadlines.pop_front();
            CConn* pConn = Find(nId);
            if (pConn && pConn->phase == Phase::Pending) {
                Log("%s closed: no request within %d s", pConn->strPeer.c_str(),
                    relay.options_.nRequestTimeoutSeconds);
                Drop(nId);
            }
        }
        if (fListenPaused && now >= timeListenResume &&
            Watch(EPOLL_CTL_MOD, hListen.Get(), LISTENER_ID, EPOLLIN))
            fListenPaused = false;
    }

    // Time until the next deadline or listener restart, one second at most. The cast cuts off
    // fractions, so 1 is added to avoid waking just too early: 250.4 ms becomes 251. Less than a
    // whole millisecond gives 0.
    int NextTimeoutMs() const {
        auto next = Clock::now() + std::chrono::seconds(1);
        if (!queueDeadlines.empty() && queueDeadlines.front().first < next)
            next = queueDeadlines.front().first;
        if (fListenPaused && timeListenResume < next) next = timeListenResume;
        const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return nMs <= 0 ? 0 : static_cast<int>(nMs) + 1;
    }
};

CRvServer::CRvServer(RvServerOptions options) : options_(std::move(options)) {
    hWake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CRvServer::~CRvServer() {
    pState_.reset();
    if (hWake_ >= 0) close(hWake_);
}

// Uses nothing but write, which may be called from a signal handler. The eventfd does not block,
// and if its counter were full the wake-up would already be pending, so the result can be ignored.
// A Stop sent before the loop runs is not lost.
void CRvServer::Stop() {
    if (hWake_ < 0) return;
    const uint64_t nOne = 1;
    const ssize_t r = write(hWake_, &nOne, sizeof(nOne));
    (void)r;
}

// Builds the new state in a local pointer and stores it in pState_ only when each step has worked;
// a failure returns with strError set and destroys what was built.
bool CRvServer::Open(std::string& strError) {
    IgnoreSigPipe();
    if (hWake_ < 0) {
        strError = std::string("eventfd failed: ") + std::strerror(errno);
        return false;
    }
    std::string strHost, strPort;
    if (!SplitListen(options_.strListen, strHost, strPort)) {
        strError = "bad listen address \"" + options_.strListen + "\"";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* pInfo = nullptr;
    // Only the first address found is tried, so a name with both IPv4 and IPv6 addresses is
    // listened to on one of them.
    const int nGai = getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pInfo);
    if (nGai != 0 || !pInfo) {
        strError = "cannot resolve \"" + strHost + "\": " + gai_strerror(nGai);
        if (pInfo) freeaddrinfo(pInfo);
        return false;
    }
    auto pState = std::make_unique<CState>(*this);
    pState->hListen.Reset(RegisterSocket(
        socket(pInfo->ai_family, pInfo->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, pInfo->ai_protocol),
        SocketSite::RendezvousListen));
    bool fOk = pState->hListen.IsValid();
    if (fOk) {
        const int nOn = 1;
        setsockopt(pState->hListen.Get(), SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
        fOk = bind(pState->hListen.Get(), pInfo->ai_addr, pInfo->ai_addrlen) == 0 &&
              listen(pState->hListen.Get(), LISTEN_BACKLOG) == 0;
    }
    freeaddrinfo(pInfo);
    if (!fOk) {
        strError = "cannot listen on " + options_.strListen + ": " + std::strerror(errno);
        return false;
    }
    sockaddr_storage addr{};
    socklen_t nLen = sizeof(addr);
    // Asks the socket for its real address, because with port 0 the system picks the port and the
    // caller needs to learn it.
    if (getsockname(pState->hListen.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        strError = std::string("getsockname failed: ") + std::strerror(errno);
        return false;
    }
    if (!StartLoop(*pState, strError)) return false;
    strBound_ = AddressText(addr);
    pState_ = std::move(pState);
    return true;
}

// Sets up the same loop with hListen left invalid, so connections come in only through Adopt and
// the bound address is empty.
bool CRvServer::OpenWithoutListener(std::string& strError) {
    IgnoreSigPipe();
    if (hWake_ < 0) {
        strError = std::string("eventfd failed: ") + std::strerror(errno);
        return false;
    }
    auto pState = std::make_unique<CState>(*this);
    if (!StartLoop(*pState, strError)) return false;
    strBound_.clear();
    pState_ = std::move(pState);
    return true;
}

// Needs hListen to be listening already, or invalid when there is none. On failure the caller
// destroys the state, whose destructor closes hEpoll.
bool CRvServer::StartLoop(CState& state, std::string& strError) {
    state.hEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (state.hEpoll < 0 ||
        (state.hListen.IsValid() && !state.Watch(EPOLL_CTL_ADD, state.hListen.Get(), LISTENER_ID, EPOLLIN)) ||
        !state.Watch(EPOLL_CTL_ADD, hWake_, WAKE_ID, EPOLLIN)) {
        strError = std::string("epoll set-up failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Takes over hSocket from the first line on, so the caller must not close it, even after a false
// return. The connection then owes its request like an accepted one, with the same limit and
// deadline.
bool CRvServer::Adopt(int hSocket, const std::string& strPeer) {
    CSocketHandle handle(RegisterSocket(hSocket, SocketSite::RendezvousAccept));
    if (!pState_) return false;
    // Like an accepted one, the socket never blocks the loop.
    const int nFlags = fcntl(handle.Get(), F_GETFL);
    if (nFlags < 0 || fcntl(handle.Get(), F_SETFL, nFlags | O_NONBLOCK) != 0) return false;
    return pState_->Admit(std::move(handle), strPeer);
}

// One round of the loop; pState_ must be set. A negative nMaxWaitMs waits as long as NextTimeoutMs
// allows, and other values can only shorten that. False means epoll_wait failed; a signal that
// interrupts the wait is not a failure.
bool CRvServer::Pass(int nMaxWaitMs, bool& fStopped) {
    CState& state = *pState_;
    std::array<epoll_event, 64> vEvents;
    const int nWaitMs = nMaxWaitMs < 0 ? state.NextTimeoutMs() : std::min(nMaxWaitMs, state.NextTimeoutMs());
    const int n = epoll_wait(state.hEpoll, vEvents.data(), static_cast<int>(vEvents.size()), nWaitMs);
    if (n < 0) {
        if (errno == EINTR) return true;
        state.Log("epoll_wait failed: %s", std::strerror(errno));
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const uint64_t nId = vEvents[i].data.u64;
        if (nId == WAKE_ID) {
            // The rest of the batch is still handled; the caller looks at fStopped only after Pass
            // returns.
            fStopped = true;
        } else if (nId == LISTENER_ID) {
            state.Accept();
        } else {
            state.Handle(nId, vEvents[i].events);
        }
    }
    // Runs after the events, so a request that arrived in this very batch is read before its
    // deadline is checked.
    state.ExpireRequests();
    return true;
}

// Needs pState_, which it logs from first. The counters are zeroed by hand because destroying the
// state bypasses Drop.
void CRvServer::Close() {
    pState_->Log("stopping: closing %zu connections (%zu waiting, %zu pairs)", pState_->mapConns.size(),
                 nWaiting_.load(), nPairs_.load());
    pState_.reset();  // every connection and the listener
    nPending_ = 0;
    nWaiting_ = 0;
    nPairs_ = 0;
}

// Blocks until Stop or an epoll failure and closes everything in both cases; only the failure, or
// a relay that was not opened, gives false.
bool CRvServer::Run() {
    if (!pState_) return false;
    bool fStopped = false;
    bool fOk = true;
    while (!fStopped && fOk) fOk = Pass(-1, fStopped);
    Close();
    return fOk;
}

// Lets a caller drive the loop one pass at a time. False means the relay is closed, by Stop, by a
// failure or because it was not opened, and later calls return false until it is opened again.
bool CRvServer::RunOnce(int nMaxWaitMs) {
    if (!pState_) return false;
    bool fStopped = false;
    const bool fOk = Pass(nMaxWaitMs, fStopped);
    if (fStopped || !fOk) Close();
    return fOk && !fStopped;
}
