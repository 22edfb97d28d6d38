// A node killed at any moment while it connects blocks restarts on a consistent index: a child process
// connects development-chain blocks with spends in a loop and is SIGKILLed at a random moment, again and
// again; after every kill the parent reopens the data directory and checks the index against the chain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "chain/chainstate.h"
#include "runtime/util.h"
#include "storage/blockstore.h"
#include "support/chain_fixture.h"

namespace {

using orvtest::DevnetChain;

// Child: extends the chain forever. Each block past the maturity depth splits the coinbase of the block
// 100 below (the first time it is spendable) and spends the first output of the split made one block
// earlier, so that every block writes spend markers. Reports each accepted height on fd. Never returns.
[[noreturn]] void ConnectForever(DevnetChain& chain, const CKey& key, int fd) {
    const int nNull = ::open("/dev/null", O_WRONLY);
    if (nNull >= 0) ::dup2(nNull, STDOUT_FILENO);
    if (!chain.Open()) ::_exit(2);
    for (;;) {
        std::vector<CTransaction> vtx;
        const int nHeight = chain.Height() + 1;
        if (nHeight > 100) {
            CBlock blockMature;
            CBlock blockTip;
            {
                LOCK(csChain);
                if (!ReadBlockFromDisk(blockMature, DevnetChain::BestChainAt(nHeight - 100), true))
                    ::_exit(3);
                if (!ReadBlockFromDisk(blockTip, pindexBest, true)) ::_exit(3);
            }
            const CScript script = DevnetChain::PayTo(key);
            vtx.push_back(
                DevnetChain::SignedSpend({{blockMature.vtx[0], 0}}, key,
                                         {CTxOut(UNITS_PER_COIN, script), CTxOut(UNITS_PER_COIN, script)}));
            if (blockTip.vtx.size() > 1)
                vtx.push_back(DevnetChain::SignedSpend(blockTip.vtx[1], 0, key, script, UNITS_PER_COIN / 2));
        }
        if (!chain.Submit(chain.BuildBlock(nullptr, key, vtx)) || chain.Height() != nHeight) ::_exit(4);
        const int32_t nReported = nHeight;
        if (::write(fd, &nReported, sizeof(nReported)) != sizeof(nReported)) ::_exit(5);
    }
}

// Waits for the child to report nBlocks more blocks (or to end); returns the last height reported.
int WaitForBlocks(int fd, int nBlocks, int nLastHeight) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    for (int n = 0; n < nBlocks && std::chrono::steady_clock::now() < deadline;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0) continue;
        int32_t nHeight = 0;
        if (::read(fd, &nHeight, sizeof(nHeight)) != sizeof(nHeight)) break;
        nLastHeight = nHeight;
        ++n;
    }
    return nLastHeight;
}

TEST(Durability, KilledWhileConnectingBlocksRestartsOnAConsistentIndex) {
    DevnetChain chain;
    ASSERT_TRUE(chain.Open());  // RandomX is set up here once and inherited by every child
    chain.Close();              // no database handle may be shared with a child
    const CKey key = DevnetChain::NewKey();

    int nReported = 0;
    int nRound = 0;
    while (nReported < 112 || nRound < 6) {
        SCOPED_TRACE(nRound);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            ConnectForever(chain, key, fds[1]);
        }
        ::close(fds[1]);
        nReported = WaitForBlocks(fds[0], 16, nReported);
        // Somewhere inside the next block: writing its record, its index transaction, or in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(RandomBelow(200)));
        ::kill(pid, SIGKILL);
        int nStatus = 0;
        ::waitpid(pid, &nStatus, 0);
        // Blocks the child finished during the pause are reported in the pipe; the writer is gone, so
        // reading ends at the last of them.
        for (int32_t nHeight = 0; ::read(fds[0], &nHeight, sizeof(nHeight)) == sizeof(nHeight);)
            nReported = nHeight;
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(nStatus)) << "child ended on its own with " << WEXITSTATUS(nStatus);

        ASSERT_TRUE(chain.Open());
        // A block the child saw accepted was committed; at most the one in progress may be missing.
        EXPECT_GE(chain.Height(), nReported);
        EXPECT_LE(chain.Height(), nReported + 1);
        ASSERT_TRUE(DevnetChain::IndexMatchesBestChain());
        nReported = chain.Height();
        chain.Close();
        ++nRound;
    }
    ASSERT_TRUE(chain.Open());
    EXPECT_GE(chain.Height(), 112);
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
    // The chain goes on growing after the last kill.
    const CKey keyOther = DevnetChain::NewKey();
    chain.Extend(keyOther);
    EXPECT_EQ(chain.Height(), nReported + 1);
    EXPECT_TRUE(DevnetChain::IndexMatchesBestChain());
}

}  // namespace
