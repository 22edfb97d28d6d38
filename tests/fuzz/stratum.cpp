// The pool's side of stratum and its payout book. Byte 0 even: the rest is what one miner sends, cut into
// lines by the bounded line buffer and handed to the pool server's line handler on a development chain
// with a current job (the share hash is a cheap stand-in for the proof-of-work hash). Byte 0 odd: the rest
// is pending_payouts.json as read at start-up; what it yields must write and read back unchanged.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_chain.h"
#include "fuzz_util.h"
#include "mining/payouts.h"
#include "mining/pool_server.h"
#include "mining/stratum.h"
#include "runtime/hash.h"
#include "runtime/util.h"

namespace {

// The pool server with its job, and the socket pair whose one end stands for the miner's connection.
struct Pool {
    CPoolServer server;
    int hPool = -1;
    int hMiner = -1;
    Pool() {
        server.fnHashHeader = [](const unsigned char* pHeader) {
            return Hash256(std::span<const unsigned char>(pHeader, BLOCK_HEADER_SIZE));
        };
        server.fnPayoutKey = [] { return std::vector<unsigned char>(33, 0x02); };
        fuzz::Check(server.RebuildJob(), "the pool has no job");
        int fds[2];
        fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0, "socketpair failed");
        hPool = fds[0];
        hMiner = fds[1];
    }
    // Reads and drops whatever the pool sent the miner.
    void Drain() const {
        char buf[65536];
        while (::read(hMiner, buf, sizeof(buf)) > 0) {
        }
    }
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

void FeedLines(const uint8_t* p, size_t n) {
    Pool& pool = ThePool();
    CPoolMiner miner;
    miner.hSocket = pool.hPool;
    miner.nId = 7;
    std::string strBuffer;
    size_t i = 0;
    while (i < n && !miner.fDrop) {
        const size_t nChunk = std::min<size_t>(n - i, 512);
        if (!AppendReceived(strBuffer, reinterpret_cast<const char*>(p + i), nChunk)) {
            fuzz::Check(strBuffer.empty(), "an overfull line buffer is kept");
            break;
        }
        i += nChunk;
        std::string strLine;
        while (!miner.fDrop && TakeLine(strBuffer, strLine)) {
            fuzz::Check(strLine.find('\n') == std::string::npos, "a line with a newline inside");
            (void)JsonNestingTooDeep(strLine);
            uint32_t nNonce = 0;
            (void)ParseNonceText(strLine, nNonce);
            try {
                pool.server.HandleLine(miner, strLine);
            } catch (const std::exception&) {
                // The event loop reports these and goes on with the miner's next line.
            }
            pool.Drain();
        }
    }
    pool.Drain();
}

void ReadPayouts(const uint8_t* p, size_t n) {
    const std::string strPath = fuzz::TempDir() + "/pending_payouts.json";
    fuzz::WriteFile(strPath, std::span<const unsigned char>(p, n));
    std::vector<CPendingPayout> vEntries;
    if (!ReadPendingPayoutsFile(strPath, vEntries)) return;
    const std::string strCopy = fuzz::TempDir() + "/pending_payouts.copy.json";
    fuzz::Check(WritePendingPayoutsFile(strCopy, vEntries), "the payouts read cannot be written");
    std::vector<CPendingPayout> vAgain;
    fuzz::Check(ReadPendingPayoutsFile(strCopy, vAgain), "written payouts do not read back");
    fuzz::Check(vAgain == vEntries, "payouts change on a write and read");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::OpenDevnetChain(1);
    (void)ThePool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1) return 0;
    if (pData[0] & 1) {
        ReadPayouts(pData + 1, nSize - 1);
    } else {
        FeedLines(pData + 1, nSize - 1);
    }
    return 0;
}
