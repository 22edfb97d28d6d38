// Seams: the default until something is installed, an installed function in its place, an empty one
// restoring the default, the installed function read back and wrapped, arguments passed by reference,
// a running call not holding up an installation, and calls from several threads while another installs.
#include "runtime/seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

int Twice(int n) {
    return 2 * n;
}

TEST(Seam, CallsTheDefaultUntilSomethingIsInstalledAndAgainAfterAnEmptyInstall) {
    CSeam<int(int)> seam(Twice);
    EXPECT_EQ(seam(21), 42);

    seam.Install([](int n) { return n + 1; });
    EXPECT_EQ(seam(21), 22);
    seam.Install([](int n) { return n - 1; });  // replaces, does not stack
    EXPECT_EQ(seam(21), 20);

    seam.Install({});
    EXPECT_EQ(seam(21), 42);
}

TEST(Seam, TheInstalledFunctionCanBeWrappedAndPutBack) {
    CSeam<int(int)> seam(Twice);
    EXPECT_EQ(seam.Installed()(5), 10);  // the default while nothing is installed

    const CSeam<int(int)>::Function fnBefore = seam.Installed();
    std::vector<int> vSeen;
    seam.Install([&vSeen, fnBefore](int n) {
        vSeen.push_back(n);
        return fnBefore(n);
    });
    EXPECT_EQ(seam(3), 6);
    EXPECT_EQ(vSeen, std::vector<int>{3});

    seam.Install(fnBefore);
    EXPECT_EQ(seam(4), 8);
    EXPECT_EQ(vSeen.size(), 1u);
}

TEST(Seam, ReferenceArgumentsReachTheFunctionItself) {
    CSeam<bool(const std::string&, std::string&)> seam(
        [](const std::string&, std::string&) { return false; });
    std::string strOut = "untouched";
    EXPECT_FALSE(seam("in", strOut));
    EXPECT_EQ(strOut, "untouched");

    seam.Install([](const std::string& strIn, std::string& strRet) {
        strRet = strIn + "!";
        return true;
    });
    EXPECT_TRUE(seam("in", strOut));
    EXPECT_EQ(strOut, "in!");
}

TEST(Seam, ARunningCallNeitherHoldsUpAnInstallationNorSeesIt) {
    CSeam<int()> seam([] { return 0; });
    std::promise<void> entered, release;
    std::shared_future<void> fRelease = release.get_future().share();
    seam.Install([&entered, fRelease] {
        entered.set_value();
        fRelease.wait();
        return 1;
    });
    std::future<int> call = std::async(std::launch::async, [&seam] { return seam(); });
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    // The call is inside the installed function; installing and calling go on meanwhile.
    seam.Install([] { return 2; });
    EXPECT_EQ(seam(), 2);
    release.set_value();
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(call.get(), 1);
}

TEST(Seam, AnInstalledFunctionMayInstallOnItsOwnSeam) {
    CSeam<int()> seam([] { return 0; });
    seam.Install([&seam] {
        seam.Install([] { return 2; });
        return 1;
    });
    EXPECT_EQ(seam(), 1);
    EXPECT_EQ(seam(), 2);
}

TEST(Seam, CallsFromSeveralThreadsWhileAnotherInstalls) {
    CSeam<int(int)> seam([](int n) { return n; });
    std::atomic<bool> fStop{false};
    std::atomic<int> nBad{0};
    std::atomic<long> nCalls{0};
    std::vector<std::future<void>> vCallers;
    for (int t = 0; t < 4; ++t) {
        vCallers.push_back(std::async(std::launch::async, [&] {
            while (!fStop) {
                // Whichever function the call copied, it is one of the three below, whole.
                const int r = seam(10);
                if (r != 10 && r != 20 && r != 30) ++nBad;
                ++nCalls;
            }
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    for (int i = 0; std::chrono::steady_clock::now() < deadline || nCalls < 1000; ++i) {
        // A lambda with state of its own, so a torn copy would show.
        const std::string strFactor = (i % 3 == 0) ? "2" : (i % 3 == 1) ? "3" : "";
        seam.Install(strFactor.empty() ? CSeam<int(int)>::Function()
                                       : [strFactor](int n) { return n * std::stoi(strFactor); });
        if (std::chrono::steady_clock::now() > deadline + 20s) break;  // watchdog: fail, never hang
    }
    fStop = true;
    for (std::future<void>& f : vCallers) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(nBad.load(), 0);
    EXPECT_GE(nCalls.load(), 1000);
}

}  // namespace
