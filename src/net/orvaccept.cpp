#include "net/orvaccept.h"

#include <errno.h>
#include <poll.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/churn.h"
#include "net/discoveryhooks.h"
#include "net/net.h"
#include "net/netthreads.h"
#include "net/orvconnect.h"
#include "net/orvroute.h"
#include "net/peer.h"
#include "overlay/identity.h"
#include "overlay/meetingnode.h"
#include "overlay/rendezvous.h"
#include "runtime/options.h"
#include "runtime/sockets.h"
#include "runtime/util.h"

std::atomic<int> nOrvPairWaitSeconds{ORV_PAIR_WAIT_SECONDS};

namespace {

// A registration the relay ends (closing it, or sending anything but the pair byte) within this many
// seconds counts as dropped at once...
constexpr int ORV_QUICK_DROP_SECONDS = 10;
// ...and the loop waits this long before it registers there again, so a relay that drops every
// registration at once costs one connection per pause rather than as many as it can close.
constexpr int ORV_QUICK_DROP_PAUSE_SECONDS = 5;

// The identity keys the accept loop needs; the secret is wiped when the loop ends.
struct CAcceptKeys {
    OrvKey32 pubkey{};
    OrvKey32 encSecret{};
    ~CAcceptKeys() { sodium_memzero(encSecret.data(), encSecret.size()); }
};

enum class PairWait { Readable, TimedOut, Stopped };

// Waits until the registered socket has something to read (the pair byte, or the relay closing it),
// at most nSeconds, in short steps so that a shutdown is noticed within a fraction of a second rather
// than after a whole registration period.
PairWait WaitForPairByte(int hSocket, int nSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    for (;;) {
        if (fStopRequested) return PairWait::Stopped;
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (nLeft <= 0) return PairWait::TimedOut;
        pollfd pfd{hSocket, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(nLeft, 200)));
        if (r > 0) return PairWait::Readable;
        if (r < 0 && errno != EINTR) return PairWait::Readable;  // let the read report the failure
    }
}

class COrvAcceptLoop {
public:
    // False when the thread is to end (shutdown).
    bool Pass();

private:
    CAcceptKeys keys_;
    bool fHaveKeys_ = false;
    bool fHaveIndex_ = false;
    size_t nIndex_ = 0;

    bool WaitForIdentity();
};

bool COrvAcceptLoop::WaitForIdentity() {
    while (!fStopRequested) {
        {
            LOCK(csOrvIdentity);
            if (EnsureOrvIdentity()) {
                keys_.pubkey = orvIdentity.pubkey;
                keys_.encSecret = orvIdentity.encSecret;
                return true;
            }
        }
        SleepUnlessStopped(5000);
    }
    return false;
}

bool COrvAcceptLoop::Pass() {
    if (!fHaveKeys_) {
        if (!WaitForIdentity()) return false;
        fHaveKeys_ = true;
    }
    const std::vector<std::string> vRelays = nethooks::ListRendezvousRelays();
    if (vRelays.empty()) return SleepUnlessStopped(10000);
    if (!fHaveIndex_) {
        nIndex_ = static_cast<size_t>(RandomBelow(vRelays.size()));
        fHaveIndex_ = true;
    }
    const std::string strRelay = vRelays[nIndex_ % vRelays.size()];

    if (strRelay.rfind(':') == std::string::npos) {
        ++nIndex_;
        return SleepUnlessStopped(2000);
    }
    std::string strHost;
    uint16_t nPort = 0;
    // A port that is not a number in 1..65535 cannot be connected to: a failed registration.
    CSocketHandle hWaiting(
        RvSplitHostPort(strRelay, strHost, nPort) ? RvServiceRegister(strHost, nPort, keys_.pubkey) : -1);
    if (fStopRequested) return false;
    if (!hWaiting.IsValid()) {
        ChurnRegister(strRelay, false);
        LOG_RATE_LIMITED("net", "rendezvous: could not register at %s, trying another\n", strRelay.c_str());
        ++nIndex_;
        return SleepUnlessStopped(3000);
    }

    ChurnRegister(strRelay, true);
    SetRegisteredMeetingNode(strRelay);
    LOG_RATE_LIMITED("net", "rendezvous: registered at %s, waiting for a dial\n", strRelay.c_str());
    const int nWaitSeconds = nOrvPairWaitSeconds.load();
    const auto registeredAt = std::chrono::steady_clock::now();
    const PairWait wait = WaitForPairByte(hWaiting.Get(), nWaitSeconds);
    if (wait == PairWait::Stopped) return false;
    // The byte (or the end of the stream) is already there, so this read does not wait.
    const bool fPaired =
        wait == PairWait::Readable && RvWaitForPair(hWaiting.Get(), RV_CONNECT_TIMEOUT_SECONDS);
    ChurnPair(strRelay, fPaired);
    if (!fPaired) {
        hWaiting.Reset();
        LOG_RATE_LIMITED("net", "rendezvous: no dial at %s within %ds (or it dropped us), re-registering\n",
                         strRelay.c_str(), nWaitSeconds);
        const bool fDroppedAtOnce =
            wait == PairWait::Readable &&
            std::chrono::steady_clock::now() - registeredAt < std::chrono::seconds(ORV_QUICK_DROP_SECONDS);
        if (fDroppedAtOnce) return SleepUnlessStopped(ORV_QUICK_DROP_PAUSE_SECONDS * 1000LL);
        return true;
    }

    CSocketHandle hApp(OrvServiceWrap(hWaiting.Release(), keys_.encSecret));
    if (!hApp.IsValid()) {
        LOG_RATE_LIMITED("net", "rendezvous: paired at %s but channel setup failed\n", strRelay.c_str());
        return true;
    }
    // A pool server of this node registers the same key: the dialler's first bytes pick the service.
    RouteOverlayConnectionDetached(std::move(hApp), strRelay);
    return true;
}

}  // namespace

void ThreadOrvAccept() {
    WriteLog("ThreadOrvAccept started\n");
    COrvAcceptLoop loop;
    bool fGoOn = true;
    while (fGoOn && !fStopRequested) {
        // A pass that throws loses only its own connection; the next pass registers again.
        if (!RunLoggingExceptions("ThreadOrvAccept", [&] { fGoOn = loop.Pass(); }))
            fGoOn = SleepUnlessStopped(1000);
    }
}
