// Bounded waits for tests that watch other threads or processes: a condition polled until it holds or a
// time-out passes, so that a hang fails the test instead of stalling the suite. Header only.
#pragma once

#include <chrono>
#include <thread>

namespace orvtest {

// The time-out of every wait in the tests that has no reason for another; none of them measures speed.
constexpr std::chrono::seconds kTestWait{30};

// Asks pred() every poll interval until it returns true (then true) or timeout has passed (then false).
// pred() is asked once more when the time is up, so a condition met during the last pause still counts.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds timeout = kTestWait,
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace orvtest
