// The pool server's event loop on a development chain, each miner played by the test over a local socket
// pair: the answers to every stratum method, the nesting and size limits, the miner limit, shares checked
// in order, variable difficulty and its stall steps, jobs that stay within the block caps, and a block
// found by a miner that is accepted, ends the round and leaves a pending payout. Routing of overlay
// connections by their first bytes is tested here too, because the pool is what it routes to.
#include "mining/pool_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chain/chainstate.h"
#include "consensus/address.h"
#include "consensus/chainparams.h"
#include "consensus/key.h"
#include "consensus/limits.h"
#include "mining/payouts.h"
#include "mining/stratum.h"
#include "net/orvroute.h"
#include "runtime/hash.h"
#include "runtime/serialize.h"
#include "runtime/sockets.h"
#include "runtime/util.h"
#include "support/chain_fixture.h"
#include "support/log_capture.h"

namespace {

using json = nlohmann::json;
using orvtest::DevnetChain;
using orvtest::LogCapture;

// One miner played by the test: the far end of a socket pair whose near end the pool serves.
struct TestMiner {
    // The test owns this end, and the destructor closes it. The near end belongs to the pool.
    int hSocket = -1;
    std::string strBuffer;
    bool fClosed = false;
    ~TestMiner() {
        if (hSocket >= 0) ::close(hSocket);
    }
    // The line must fit the socket buffer in one go, because the pool reads nothing while the test
    // is sending. MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE
    // would end the test program.
    void Send(const std::string& strLine) {
        ASSERT_EQ(::send(hSocket, strLine.data(), strLine.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(strLine.size()));
    }
    // Reads what has arrived, without waiting.
    void Drain() {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(hSocket, buf, sizeof(buf), MSG_DONTWAIT);
            // A result of 0 is the orderly end of the stream and marks the miner as closed. A
            // negative result usually means that nothing is waiting, so it only ends the loop.
            if (n == 0) fClosed = true;
            if (n <= 0) return;
            strBuffer.append(buf, static_cast<size_t>(n));
        }
    }
    // An incomplete last line stays in strBuffer until a later call brings its end. A line that is
    // not JSON makes parse throw, which fails the test.
    std::vector<json> Lines() {
        Drain();
        std::vector<json> v;
        std::string line;
        while (TakeLine(strBuffer, line)) v.push_back(json::parse(line));
        return v;
    }
};

class PoolServerTest : public ::testing::Test {
protected:
    DevnetChain chain;
    CKey key = DevnetChain::NewKey();
    std::unique_ptr<CPoolServer> pServer;
    std::vector<std::unique_ptr<TestMiner>> vMiners;

    void SetUp() override {
        ASSERT_TRUE(chain.Open());
        ResetPendingPayouts();
        pServer = std::make_unique<CPoolServer>();
        // A new key is not needed for each call: the pool is given the public key of the fixture's
        // one key.
        pServer->fnPayoutKey = [this] { return key.GetPubKey(); };
    }
    void TearDown() override {
        // The server goes first, while the chain and the miners' sockets still exist. The mocked
        // clock and the pending list are global, so they are reset for the next test.
        pServer.reset();
        SetMockTime(0);
        ResetPendingPayouts();
    }
    // The pool gets one end of the pair and the test keeps the other. The miners are held by
    // pointer, so a returned reference stays valid when later connections make the vector grow.
    TestMiner& Connect() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        pServer->Intake(RegisterSocket(fds[0], SocketSite::LoopbackPairAppEnd));
        vMiners.push_back(std::make_unique<TestMiner>());
        vMiners.back()->hSocket = fds[1];
        return *vMiners.back();
    }
    // Runs passes until the miner has n lines (or is closed); returns them.
    std::vector<json> Exchange(TestMiner& m, const std::string& strSend, size_t n) {
        if (!strSend.empty()) m.Send(strSend + "\n");
        std::vector<json> v;
        // At least three passes run even when n lines have already come, so extra lines and a
        // closing connection are noticed. With n = 0 exactly three passes run if the miner stays
        // open. The limit of 200 ends the wait for an answer that never comes, and the caller then
        // sees too few lines.
        for (int i = 0; i < 200 && (v.size() < n || i < 3) && !m.fClosed; ++i) {
            pServer->RunPass();
            for (json& j : m.Lines()) v.push_back(std::move(j));
        }
        return v;
    }
    // The index counts the miners the pool holds now, so it matches the order of connecting only
    // while none has been dropped.
    CPoolMiner& Record(size_t i) { return *pServer->Miners()[i]; }
    // The text carries the job id current at the time of this call. After a new job it has to be
    // built again, or the share names an old job.
    std::string Submit(const std::string& strNonce, int nId = 9) {
        return json({{"id", nId},
                     {"method", "mining.submit"},
                     {"params", {"w", pServer->Job().strJobId, strNonce}}})
            .dump();
    }
};

TEST_F(PoolServerTest, EveryMethodsAnswer) {
    ASSERT_TRUE(pServer->RebuildJob());
    TestMiner& m = Connect();
    // The expected subscription id is made from the pool's own descriptor number, so it is read
    // from the record before subscribing. Descriptor 12 would give "0c000000".
    const int fd = Record(0).hSocket;
    auto v = Exchange(m, R"({"id":1,"method":"mining.subscribe","params":[]})", 1);
    ASSERT_EQ(v.size(), 1u);
    const std::string sid = LittleEndianHex32(static_cast<uint32_t>(fd));
    EXPECT_EQ(v[0],
              json({{"id", 1},
                    {"result", json::array({json::array({json::array({"mining.notify", sid})}), sid, 4})},
                    {"error", nullptr}}));
    v = Exchange(m, R"({"id":"e","method":"mining.extranonce.subscribe"})", 1);
    EXPECT_EQ(v.at(0), json({{"id", "e"}, {"result", true}, {"error", nullptr}}));
    v = Exchange(m, R"({"id":3,"method":"mining.get_transactions","params":[]})", 1);
    EXPECT_EQ(v.at(0), json({{"id", 3}, {"result", json::array()}, {"error", nullptr}}));
    v = Exchange(m, R"({"id":4,"method":"mining.nope"})", 1);
    EXPECT_EQ(v.at(0), json({{"id", 4}, {"result", nullptr}, {"error", "unknown method"}}));
    v = Exchange(m, R"({"method":"mining.nope"})", 1);
    EXPECT_TRUE(v.at(0)["id"].is_null()) << "a request without id is answered with id null";
    // Subscribing alone does not permit shares: the miner has not yet authorised, so the share is
    // refused before its contents matter.
    v = Exchange(m, Submit("01000000"), 1);
    EXPECT_EQ(v.at(0)["error"], "not authorised");
    LogCapture log;
    // A method that is not a string and a broken line are both tolerated: the pool logs them and
    // keeps the connection. A line that parses but is not an object is treated more strictly and
    // drops the miner, as the limits test shows.
    Exchange(m, R"({"id":5,"method":7})", 0);
    Exchange(m, "{not json", 0);
    EXPECT_NE(log.Text().find("[worker] malformed request from (unauth)"), std::string::npos);
    EXPECT_FALSE(m.fClosed);
}

TEST_F(PoolServerTest, AuthorizeWithoutSubscribeGetsDifficultyAndJob) {
    ASSERT_TRUE(pServer->RebuildJob());
    TestMiner& m = Connect();
    LogCapture log;
    // "x" is not an address, yet the login succeeds and only the log says addr_valid=NO. The three
    // lines must come in this order: the answer, the difficulty, then the job, so the miner knows
    // its difficulty before it starts work.
    const auto v = Exchange(m, R"({"id":2,"method":"mining.authorize","params":["x"]})", 3);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], json({{"id", 2}, {"result", true}, {"error", nullptr}}));
    EXPECT_EQ(v[1], json({{"id", nullptr}, {"method", "mining.set_difficulty"}, {"params", {1.0}}}));
    EXPECT_EQ(v[2]["method"], "mining.notify");
    const json& p = v[2]["params"];
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0], pServer->Job().strJobId);
    EXPECT_EQ(p[0].get<std::string>().size(), 8u) << "hex of the job counter's four bytes";
    // These are hex texts, two digits a byte: 160 digits are the 80 bytes of a block header, and
    // the 64 digits below are 32 bytes.
    EXPECT_EQ(p[1].get<std::string>().size(), 160u);
    EXPECT_EQ(p[2], chain.TipHash().ToHex());
    EXPECT_EQ(p[3].get<std::string>().size(), 64u);
    EXPECT_EQ(p[4], true);
    // No second parameter was sent, so the worker gets this default name.
    EXPECT_EQ(Record(0).strWorker, "worker");
    EXPECT_NE(log.Text().find("addr_valid=NO"), std::string::npos);
}

TEST_F(PoolServerTest, NestingAndSizeLimitsDropTheMiner) {
    TestMiner& ok = Connect();
    // The enclosing object is itself one level, so 19 brackets inside it reach 20, the deepest
    // nesting allowed. The next miner sends one more bracket and reaches 21.
    const std::string s19 = std::string(19, '[') + std::string(19, ']');
    const auto v = Exchange(ok, R"({"id":1,"method":"x","params":)" + s19 + "}", 1);
    ASSERT_EQ(v.size(), 1u) << "20 levels are parsed";
    EXPECT_EQ(v[0]["error"], "unknown method");

    TestMiner& deep = Connect();
    Exchange(deep, R"({"id":1,"method":"x","params":[)" + s19 + "]}", 1);
    EXPECT_TRUE(deep.fClosed) << "21 levels drop the miner";

    TestMiner& big = Connect();
    const std::string strBig(70000, 'a');
    // So much data may not fit the socket buffer, and send would then block until the pool reads.
    // It therefore runs in its own thread while the passes run here. MSG_NOSIGNAL matters because
    // the pool closes the connection, possibly in the middle of the send.
    std::thread writer([&] { ::send(big.hSocket, strBig.data(), strBig.size(), MSG_NOSIGNAL); });
    Exchange(big, "", 1);
    writer.join();
    EXPECT_TRUE(big.fClosed) << "70,000 bytes without a newline";

    TestMiner& notObject = Connect();
    Exchange(notObject, "[1,2]", 1);
    EXPECT_TRUE(notObject.fClosed) << "a line that is not an object drops the miner";
    EXPECT_FALSE(ok.fClosed);
    // The three dropped miners have also left the list; only the first one remains.
    EXPECT_EQ(pServer->Miners().size(), 1u);
}

TEST_F(PoolServerTest, TheThousandAndFirstMinerIsRefused) {
    std::vector<int> vFar;
    // Both ends of a pair live in this process, so its descriptor limit must allow a little over
    // twice POOL_MAX_MINERS.
    for (size_t i = 0; i < POOL_MAX_MINERS + 1; ++i) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        pServer->Intake(RegisterSocket(fds[0], SocketSite::LoopbackPairAppEnd));
        vFar.push_back(fds[1]);
    }
    EXPECT_EQ(pServer->Miners().size(), POOL_MAX_MINERS);
    char c;
    // The two results tell the states apart: 0 is the end of a closed connection, while -1 without
    // waiting means an open one with nothing to read.
    EXPECT_EQ(::recv(vFar.back(), &c, 1, MSG_DONTWAIT), 0) << "the last one was closed";
    EXPECT_EQ(::recv(vFar.front(), &c, 1, MSG_DONTWAIT), -1) << "the first one is served";
    pServer->CloseAll();
    for (int h : vFar) ::close(h);
}

TEST_F(PoolServerTest, SharesAreCheckedInOrder) {
    ASSERT_TRUE(pServer->RebuildJob());
    TestMiner& m = Connect();
    Exchange(
        m,
        json({{"id", 2}, {"method", "mining.authorize"}, {"params", {AddressFromPubKey(key.GetPubKey())}}})
            .dump(),
        3);
    // The largest 256-bit value misses the share target at difficulty 1, so a share that passes
    // the earlier checks ends at "high-hash", without real hashing and without any chance of a
    // block.
    pServer->fnHashHeader = [](const unsigned char*) {
        uint256 n;
        std::fill(n.begin(), n.end(), 0xff);
        return n;
    };
    struct Case {
        std::string strLine;
        const char* pszError;
    };
    // Each case passes the checks before the one it fails: number of parameters, their types, the
    // job, the nonce, the hash. In the stale case, find takes the first match, and the job id
    // stands before the nonce, so the job is replaced even if both texts are equal. The last nonce
    // is longer than needed; its first eight digits are used and it gets as far as the hash.
    const Case cases[] = {
        {R"({"id":9,"method":"mining.submit","params":["w","01000000"]})", "bad params"},
        {R"({"id":9,"method":"mining.submit","params":["w",1,"01000000"]})", "bad params"},
        {Submit("01000000").replace(Submit("01000000").find(pServer->Job().strJobId), 8, "ffffffff"),
         "stale job"},
        {Submit("010000"), "bad nonce"},
        {Submit("0100000000ff"), "high-hash"},
    };
    for (const Case& c : cases) {
        const auto v = Exchange(m, c.strLine, 1);
        ASSERT_EQ(v.size(), 1u) << c.strLine;
        EXPECT_EQ(v[0]["result"], false) << c.strLine;
        EXPECT_EQ(v[0]["error"], c.pszError) << c.strLine;
    }
    // None of the refused shares may count toward the round.
    EXPECT_EQ(pServer->RoundTotal(), 0u);
}

TEST_F(PoolServerTest, VardiffFiveSharesInTenSecondsAndTheStallSteps) {
    ASSERT_TRUE(pServer->RebuildJob());
    const int64_t t0 = 1900000000;
    SetMockTime(t0);
    TestMiner& m = Connect();
    Exchange(m, R"({"id":2,"method":"mining.authorize","params":["x","w"]})", 3);
    // Every share is valid and none is a block: the share target admits every hash, the hash stand-in
    // gives the largest one, which no block target admits. The difficulty stays 1 for the retarget.
    uint256 allOnes;
    std::fill(allOnes.begin(), allOnes.end(), 0xff);
    Record(0).shareTarget = allOnes;
    pServer->fnHashHeader = [allOnes](const unsigned char*) { return allOnes; };
    for (int i = 0; i < 5; ++i) {
        // The clock moves just before the fifth share, which makes the window 10 s long. Five
        // shares in 10 s are one every 2 s, against a goal of 15 s, so the difficulty becomes 1 *
        // 15 / 2 = 7.5.
        if (i == 4) SetMockTime(t0 + 10);
        Exchange(m, Submit(LittleEndianHex32(static_cast<uint32_t>(i + 1)), 20 + i), 1);
    }
    EXPECT_DOUBLE_EQ(Record(0).dDifficulty, 7.5);
    // The retarget starts a new window at zero, while the round and session counts keep their five
    // shares.
    EXPECT_EQ(Record(0).nWindowShares, 0u);
    EXPECT_EQ(pServer->RoundTotal(), 5u);
    EXPECT_EQ(Record(0).nSessionShares, 5u);

    // Silent from now on: a quarter every 45 s down to the floor, then the floor message.
    int64_t t = t0 + 10;
    std::vector<double> vSteps;
    LogCapture log;
    // From 7.5 the steps are 1.875, 0.46875 and so on. The sixth is about 0.00183, and the seventh
    // would be about 0.00046 and is held at 0.001. Twelve steps therefore leave several at the
    // floor, where the log message is expected.
    for (int i = 0; i < 12; ++i) {
        t += 45;
        SetMockTime(t);
        pServer->StallCheck(t);
        vSteps.push_back(Record(0).dDifficulty);
    }
    EXPECT_DOUBLE_EQ(vSteps[0], 7.5 * 0.25);
    EXPECT_DOUBLE_EQ(vSteps.back(), POOL_MIN_DIFFICULTY);
    EXPECT_NE(log.Text().find("at floor difficulty 0.001000"), std::string::npos);
    // No pass has run since the last share and Exchange reads after each pass, so the
    // set_difficulty found here was sent by StallCheck itself.
    const auto v = m.Lines();
    bool fSawDifficulty = false;
    for (const json& j : v)
        if (j.value("method", "") == "mining.set_difficulty") fSawDifficulty = true;
    EXPECT_TRUE(fSawDifficulty);
}

TEST_F(PoolServerTest, AFoundBlockIsAcceptedEndsTheRoundAndOwesThePayout) {
    ASSERT_TRUE(pServer->RebuildJob());
    const int nHeight = chain.Height();
    TestMiner& m = Connect();
    // The miner uses its own new address, not the pool's payout key, so the pending entry below
    // can only come from its share.
    const std::string strAddress = AddressFromPubKey(DevnetChain::NewKey().GetPubKey());
    Exchange(m, json({{"id", 2}, {"method", "mining.authorize"}, {"params", {strAddress}}}).dump(), 3);
    const std::string strJob = pServer->Job().strJobId;
    // Real light-mode hashes: on the development chain about every other nonce meets the block target.
    std::vector<json> v;
    // Two lines are awaited because a found block brings the share's answer and a new job. A nonce
    // that brings only its answer uses up all passes of Exchange. Each turn overwrites v, so in
    // the end it holds the lines of the last nonce alone.
    for (uint32_t nNonce = 1; nNonce < 64 && pServer->BlocksFound() == 0; ++nNonce)
        v = Exchange(m, Submit(LittleEndianHex32(nNonce), 100 + static_cast<int>(nNonce)), 2);
    ASSERT_EQ(pServer->BlocksFound(), 1);
    EXPECT_EQ(chain.Height(), nHeight + 1);
    EXPECT_EQ(pServer->RoundTotal(), 0u) << "the round ended";
    EXPECT_NE(pServer->Job().strJobId, strJob) << "a new job at once";
    for (json& j : m.Lines()) v.push_back(std::move(j));
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.back()["method"], "mining.notify") << "the new job follows the accepted share";
    EXPECT_EQ(v.back()["params"][4], true);
    LOCK(csPendingPayouts);
    ASSERT_EQ(vPendingPayouts.size(), 1u);
    // The found block stands at nHeight + 1, and its payout matures POOL_PAYOUT_MATURITY blocks
    // after that.
    EXPECT_EQ(vPendingPayouts[0].nMatureHeight, nHeight + 1 + POOL_PAYOUT_MATURITY);
    EXPECT_EQ(vPendingPayouts[0].mapAmounts.count(strAddress), 1u);
}

TEST_F(PoolServerTest, JobsStayWithinTheBlockCaps) {
    ASSERT_TRUE(pServer->RebuildJob());
    // This refers into the server's current job, so the job must not be rebuilt while the checks
    // below use it.
    const CBlock& block = pServer->Job().block;
    EXPECT_LE(SerializedLength(block, STREAM_NET), BLOCK_SIZE_CAP);
    EXPECT_EQ(block.vtx[0].vout[0].nValue, BlockReward(pServer->Job().nHeight, 0));
    EXPECT_EQ(pServer->Job().nHeight, chain.Height() + 1);
    // The miner's own block differs only in its coinbase and merkle root.
    const CBlock mine = MinerSpecificBlock(block, 5);
    EXPECT_NE(mine.hashMerkleRoot, block.hashMerkleRoot);
    EXPECT_EQ(mine.vtx[0].vin[0].scriptSig.size(), block.vtx[0].vin[0].scriptSig.size() + 2);
}

TEST(ClassifyFirstBytes, StratumOrPeerMessage) {
    const auto& start = Params().pchMessageStart;
    const unsigned char brace[] = {'{', '"'};
    // A single opening brace already decides for the pool. A peer needs all four message start
    // bytes: a matching prefix, even an empty one, asks for more, and four bytes that fit neither
    // are unknown.
    EXPECT_EQ(ClassifyFirstBytes(brace, 1), OverlayService::POOL);
    EXPECT_EQ(ClassifyFirstBytes(start.data(), 4), OverlayService::PEER);
    EXPECT_EQ(ClassifyFirstBytes(start.data(), 2), OverlayService::NEED_MORE);
    EXPECT_EQ(ClassifyFirstBytes(start.data(), 0), OverlayService::NEED_MORE);
    const unsigned char other[] = {'G', 'E', 'T', ' '};
    EXPECT_EQ(ClassifyFirstBytes(other, 4), OverlayService::UNKNOWN);
}

TEST(RouteOverlayConnection, AStratumDiallerReachesThePool) {
    int nHanded = -1;
    // The hook captures a local variable by reference, so it must be uninstalled before this test
    // returns.
    nethooks::AcceptPoolConnection.Install([&](int h, const std::string&) {
        nHanded = h;
        return true;
    });
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string strLine = "{\"id\":1}\n";
    ::send(fds[1], strLine.data(), strLine.size(), MSG_NOSIGNAL);
    RouteOverlayConnection(CSocketHandle(RegisterSocket(fds[0], SocketSite::LoopbackPairAppEnd)),
                           "127.0.0.1:1", 5);
    EXPECT_EQ(nHanded, fds[0]);
    char buf[16];
    // The whole line can still be read from the pool's end, so routing only looked at the first
    // bytes. Had it consumed them, the pool would receive a damaged first request.
    EXPECT_EQ(::recv(fds[0], buf, sizeof(buf), MSG_DONTWAIT), static_cast<ssize_t>(strLine.size()))
        << "nothing was consumed";
    nethooks::AcceptPoolConnection.Install(nullptr);
    CloseSocket(fds[0]);
    ::close(fds[1]);
}

TEST(RouteOverlayConnection, NothingUsableIsClosed) {
    // The first text fits neither service. With the empty one the dialler sends nothing at all, so
    // the connection must be given up once the wait is over.
    for (const std::string& strFirst : {std::string("GET /"), std::string()}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (!strFirst.empty()) ::send(fds[1], strFirst.data(), strFirst.size(), MSG_NOSIGNAL);
        RouteOverlayConnection(CSocketHandle(RegisterSocket(fds[0], SocketSite::LoopbackPairAppEnd)), "r:1",
                               1);
        char c;
        // A plain -1 is not enough to prove the close, since an open socket without data gives the
        // same result. That is why errno is checked as well.
        const ssize_t r = ::recv(fds[1], &c, 1, MSG_DONTWAIT);
        // Closed with the dialler's bytes unread, a local pair reports a reset instead of the end.
        EXPECT_TRUE(r == 0 || (r < 0 && errno == ECONNRESET)) << "closed: '" << strFirst << "'";
        ::close(fds[1]);
    }
}

}  // namespace
