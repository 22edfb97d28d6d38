// orvalith-rvrelay: the rendezvous relay server overlay nodes register at and dial through. Prints
// "rvrelay listening on HOST:PORT" once it listens, logs to standard error, and stops cleanly on
// SIGINT or SIGTERM (exit 0). Exit 1 when it cannot start or the command line is wrong.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "rvrelay/rvserver.h"

namespace {

// Read by the signal handler; a lock-free atomic keeps that read well defined.
std::atomic<CRvServer*> pRelayForSignals{nullptr};
static_assert(std::atomic<CRvServer*>::is_always_lock_free);

void HandleStopSignal(int) {
    if (CRvServer* pRelay = pRelayForSignals.load()) pRelay->Stop();
}

// Lets the configured bounds, rather than the default soft descriptor limit, decide how many
// connections the relay holds.
void RaiseDescriptorLimit(const RvServerOptions& options) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t nWanted = options.nMaxPending + options.nMaxWaiting + 2 * options.nMaxPairs + 64;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < nWanted) {
        lim.rlim_cur = (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > nWanted) ? nWanted : lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int main(int argc, char** argv) {
    RvServerOptions options;
    bool fHelp = false;
    std::string strError;
    if (!ParseRvServerArgs(argc, argv, options, fHelp, strError)) {
        std::fprintf(stderr, "rvrelay: %s\n%s", strError.c_str(), RvServerUsage().c_str());
        return 1;
    }
    if (fHelp) {
        std::fputs(RvServerUsage().c_str(), stdout);
        return 0;
    }
    RaiseDescriptorLimit(options);

    CRvServer relay(options);
    pRelayForSignals = &relay;
    struct sigaction sa {};
    sa.sa_handler = HandleStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (!relay.Open(strError)) {
        std::fprintf(stderr, "rvrelay: %s\n", strError.c_str());
        return 1;
    }
    std::printf("rvrelay listening on %s\n", relay.ListenAddress().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "rvrelay: listening on %s (at most %zu pending, %zu waiting, %zu pairs)\n",
                 relay.ListenAddress().c_str(), options.nMaxPending, options.nMaxWaiting, options.nMaxPairs);
    const bool fOk = relay.Run();
    std::fprintf(stderr, "rvrelay: stopped\n");
    pRelayForSignals = nullptr;
    return fOk ? 0 : 1;
}
