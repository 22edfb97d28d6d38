// Cutting the receive stream into messages: complete and empty messages, an incomplete message kept
// with its header and the 120-second limit on it, the 32 MiB size limit, invalid headers, garbage
// skipped or trimmed to the last 20 bytes, handler failures and exceptions, the other network's
// traffic treated as garbage, and the protocol handler taking the messages when no stand-in is installed.
#include "net/framing.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "consensus/chainparams.h"
#include "net/net.h"
#include "net_test_util.h"
#include "support/log_capture.h"

namespace {

using nettest::Bytes;
using nettest::Concat;
using nettest::Frame;
using nettest::Header;
using nettest::PeerOnSocketPair;

struct Received {
    std::string strCommand;
    Bytes vchPayload;
};

size_t CountOf(const std::string& str, const std::string& strPart) {
    size_t n = 0;
    for (size_t pos = str.find(strPart); pos != std::string::npos; pos = str.find(strPart, pos + 1)) ++n;
    return n;
}

class FramingTest : public ::testing::Test {
protected:
    void SetUp() override {
        SelectParams(false);
        {
            LOCK(csChain);
            ResetChainState();
        }
        // A stand-in for the protocol handler, recording what reaches it.
        nethooks::ProcessMessage.Install(
            [this](CPeer* pPeer, const std::string& strCommand, CDataStream& vRecv) {
                EXPECT_EQ(pPeer, peer.get());
                // The handler runs under the chain lock: no other thread can take it meanwhile.
                EXPECT_FALSE(
                    std::async(std::launch::async, [] { return CTryLockGuard(csChain).owns_lock(); }).get());
                vReceived.push_back({strCommand, Bytes(vRecv.begin(), vRecv.end())});
                if (strCommand == "refuse") return false;
                if (strCommand == "throw") throw std::runtime_error("handler trouble");
                return true;
            });
    }
    void TearDown() override { nethooks::ProcessMessage.Install({}); }

    // Appends bytes to the receive stream and runs one pass, as the message thread does.
    bool Feed(const Bytes& vch) {
        LOCK(peer->csRecv);
        peer->ssRecv.write(vch);
        return ProcessMessages(peer.get());
    }
    Bytes Remaining() {
        LOCK(peer->csRecv);
        return nettest::Unread(peer->ssRecv);
    }

    nettest::ScopedNetTestClock clock{1900000000};
    PeerOnSocketPair peer;
    std::vector<Received> vReceived;
};

TEST_F(FramingTest, EmptyStreamReturnsAtOnce) {
    EXPECT_TRUE(Feed({}));
    EXPECT_TRUE(vReceived.empty());
}

TEST_F(FramingTest, EmptyPayloadIsProcessedAndConsumed) {
    EXPECT_TRUE(Feed(Frame("ping")));
    ASSERT_EQ(vReceived.size(), 1u);
    EXPECT_EQ(vReceived[0].strCommand, "ping");
    EXPECT_TRUE(vReceived[0].vchPayload.empty());
    EXPECT_TRUE(Remaining().empty());
    EXPECT_FALSE(peer->fCloseRequested);
}

TEST_F(FramingTest, SeveralMessagesInOnePassEachGetTheirOwnPayload) {
    EXPECT_TRUE(Feed(Concat({Frame("inv", {1, 2, 3}), Frame("ping"), Frame("abcdefghijkl", {9})})));
    ASSERT_EQ(vReceived.size(), 3u);
    EXPECT_EQ(vReceived[0].strCommand, "inv");
    EXPECT_EQ(vReceived[0].vchPayload, (Bytes{1, 2, 3}));
    EXPECT_EQ(vReceived[1].strCommand, "ping");
    EXPECT_EQ(vReceived[2].strCommand, "abcdefghijkl");  // twelve characters, no terminator
    EXPECT_EQ(vReceived[2].vchPayload, (Bytes{9}));
    EXPECT_TRUE(Remaining().empty());
}

TEST_F(FramingTest, PayloadStreamHasTheReceiveStreamsTypeAndVersion) {
    {
        LOCK(peer->csRecv);
        peer->ssRecv.SetType(STREAM_HEADER_ONLY);
        peer->ssRecv.SetVersion(90);
    }
    int nType = -1, nVersion = -1;
    nethooks::ProcessMessage.Install([&](CPeer*, const std::string&, CDataStream& vRecv) {
        nType = vRecv.GetType();
        nVersion = vRecv.GetVersion();
        return true;
    });
    Feed(Frame("block", {0}));
    EXPECT_EQ(nType, STREAM_HEADER_ONLY);
    EXPECT_EQ(nVersion, 90);
}

TEST_F(FramingTest, IncompleteMessageKeepsItsHeaderAtTheFront) {
    const Bytes vchPartial = Concat({Header(nettest::SelectedStart(), "tx", 100), Bytes(40, 0x77)});
    // A complete message before it is consumed; the incomplete one stays whole, header first.
    EXPECT_TRUE(Feed(Concat({Frame("ping"), vchPartial})));
    ASSERT_EQ(vReceived.size(), 1u);
    EXPECT_EQ(Remaining(), vchPartial);
    EXPECT_EQ(peer->nPartialSince, 1900000000);
    EXPECT_EQ(peer->nPartialSize, 100u);
    EXPECT_EQ(peer->strPartialCommand, "tx");
    EXPECT_FALSE(peer->fCloseRequested);

    // Another pass with nothing new changes nothing: the header is neither consumed nor duplicated.
    EXPECT_TRUE(Feed({}));
    EXPECT_EQ(Remaining(), vchPartial);

    // The rest arrives: the message is handled and the partial clock stops.
    EXPECT_TRUE(Feed(Bytes(60, 0x78)));
    ASSERT_EQ(vReceived.size(), 2u);
    EXPECT_EQ(vReceived[1].strCommand, "tx");
    EXPECT_EQ(vReceived[1].vchPayload.size(), 100u);
    EXPECT_EQ(vReceived[1].vchPayload[99], 0x78);
    EXPECT_TRUE(Remaining().empty());
    EXPECT_EQ(peer->nPartialSince, 0);
    EXPECT_EQ(peer->nPartialSize, 0u);
    EXPECT_EQ(peer->strPartialCommand, "");
}

TEST_F(FramingTest, SameIncompleteMessageDisconnectsAfterMoreThan120Seconds) {
    struct Case {
        const char* pszName;
        int64_t nElapsed;
        bool fClosed;
    };
    const Case cases[] = {
        {"10 seconds", 10, false},
        {"exactly 120 seconds", 120, false},
        {"121 seconds", 121, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        PeerOnSocketPair peerCase;
        const Bytes vchPartial = Concat({Header(nettest::SelectedStart(), "block", 5000), Bytes(100, 1)});
        SetMockTime(1900000000);
        LOCK(peerCase->csRecv);
        peerCase->ssRecv.write(vchPartial);
        ProcessMessages(peerCase.get());
        SetMockTime(1900000000 + c.nElapsed);
        peerCase->ssRecv.write(Bytes(10, 2));  // a trickle does not restart the clock
        ProcessMessages(peerCase.get());
        EXPECT_EQ(peerCase->fCloseRequested, c.fClosed);
        EXPECT_EQ(peerCase->nPartialSince, 1900000000);
        EXPECT_EQ(peerCase->ssRecv.size(), vchPartial.size() + 10);
    }
}

TEST_F(FramingTest, ADifferentIncompleteHeaderRestartsTheClock) {
    const Bytes vchFirst = Concat({Header(nettest::SelectedStart(), "block", 5000), Bytes(10, 1)});
    EXPECT_TRUE(Feed(vchFirst));
    EXPECT_EQ(peer->nPartialSince, 1900000000);

    // The stuck message is abandoned behind an invalid header; a new incomplete one starts its own clock.
    SetMockTime(1900000100);
    {
        LOCK(peer->csRecv);
        peer->ssRecv.clear();
    }
    EXPECT_TRUE(Feed(Concat({Header(nettest::SelectedStart(), "tx", 300), Bytes(10, 1)})));
    EXPECT_EQ(peer->nPartialSince, 1900000100);
    SetMockTime(1900000200);  // 200 s after the first, 100 s after this one
    EXPECT_TRUE(Feed({}));
    EXPECT_FALSE(peer->fCloseRequested);
}

TEST_F(FramingTest, DisconnectForAStuckMessageIsLogged) {
    SetMockTime(4000000000);  // later than any other test's clock, so the rate limit lets the line through
    orvtest::LogCapture log;
    Feed(Concat({Header(nettest::SelectedStart(), "block", 5000), Bytes(100, 1)}));
    SetMockTime(4000000121);
    Feed({});
    EXPECT_TRUE(peer->fCloseRequested);
    EXPECT_NE(
        log.Text().find("disconnecting 10.1.2.3:4567: incomplete block message, 100 of 5000 bytes after "
                        "120 seconds\n"),
        std::string::npos)
        << log.Text();
}

TEST_F(FramingTest, SizeLimit) {
    struct Case {
        const char* pszName;
        uint32_t nSize;
        bool fClosed;
        size_t nRemaining;  // bytes left after the pass
    };
    const Case cases[] = {
        // The largest allowed size is merely incomplete: the header waits for its payload.
        {"0x2000000 is valid", 0x2000000, false, 20},
        {"0x2000001 disconnects", 0x2000001, true, 0},
        {"0xFFFFFFFF disconnects", 0xFFFFFFFF, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        PeerOnSocketPair peerCase;
        LOCK(peerCase->csRecv);
        peerCase->ssRecv.write(Header(nettest::SelectedStart(), "block", c.nSize));
        EXPECT_TRUE(ProcessMessages(peerCase.get()));
        EXPECT_EQ(peerCase->fCloseRequested, c.fClosed);
        EXPECT_EQ(peerCase->ssRecv.size(), c.nRemaining);
    }
    EXPECT_TRUE(vReceived.empty());
}

TEST_F(FramingTest, InvalidHeaderIsSkippedAndLogged) {
    orvtest::LogCapture log;
    Bytes vchBad = Header(nettest::SelectedStart(), "abc", 0);
    vchBad[4 + 4] = 'd';  // a byte after the command's terminator
    // The invalid header is dropped (not a disconnect); the message after it is handled.
    EXPECT_TRUE(Feed(Concat({vchBad, Frame("ping")})));
    ASSERT_EQ(vReceived.size(), 1u);
    EXPECT_EQ(vReceived[0].strCommand, "ping");
    EXPECT_FALSE(peer->fCloseRequested);
    EXPECT_TRUE(Remaining().empty());
    EXPECT_EQ(CountOf(log.Text(), "\n\nPROCESSMESSAGE: ERRORS IN HEADER abc\n\n\n"), 1u);
}

TEST_F(FramingTest, InvalidHeaderStopsThePartialClock) {
    Feed(Concat({Header(nettest::SelectedStart(), "tx", 300), Bytes(10, 1)}));
    ASSERT_NE(peer->nPartialSince, 0);
    {
        LOCK(peer->csRecv);
        peer->ssRecv.clear();
    }
    Bytes vchBad = Header(nettest::SelectedStart(), "x", 0);
    vchBad[4] = 0x01;
    Feed(vchBad);
    EXPECT_EQ(peer->nPartialSince, 0);
}

TEST_F(FramingTest, GarbageBeforeAMessageIsSkippedWithOneLogLine) {
    Bytes vchGarbage;
    for (int i = 0; i < 30; ++i) vchGarbage.push_back(static_cast<unsigned char>(i));
    orvtest::LogCapture log;
    EXPECT_TRUE(Feed(Concat({vchGarbage, Frame("ping")})));
    ASSERT_EQ(vReceived.size(), 1u);
    EXPECT_EQ(vReceived[0].strCommand, "ping");
    EXPECT_TRUE(Remaining().empty());
    EXPECT_EQ(CountOf(log.Text(), "PROCESSMESSAGE SKIPPED"), 1u);
    EXPECT_EQ(CountOf(log.Text(), "\n\nPROCESSMESSAGE SKIPPED 30 BYTES\n\n"), 1u);
}

TEST_F(FramingTest, WithoutAMessageStartOnlyTheLast20BytesAreKept) {
    struct Case {
        const char* pszName;
        size_t nBytes;
        size_t nKept;
    };
    const Case cases[] = {
        {"50 bytes", 50, 20}, {"exactly 20", 20, 20}, {"21 bytes", 21, 20}, {"7 bytes", 7, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        PeerOnSocketPair peerCase;
        Bytes vch;
        for (size_t i = 0; i < c.nBytes; ++i) vch.push_back(static_cast<unsigned char>(i + 1));
        LOCK(peerCase->csRecv);
        peerCase->ssRecv.write(vch);
        EXPECT_TRUE(ProcessMessages(peerCase.get()));
        EXPECT_EQ(nettest::Unread(peerCase->ssRecv),
                  Bytes(vch.end() - static_cast<std::ptrdiff_t>(c.nKept), vch.end()));
    }
}

TEST_F(FramingTest, AHeaderArrivingInPiecesAfterGarbageIsFound) {
    const Bytes vchFrame = Frame("inv", {5, 6});
    Bytes vchGarbage(40, 0x01);
    // Garbage and the first 12 bytes of a header: the tail that may start the header is kept.
    EXPECT_TRUE(Feed(Concat({vchGarbage, Bytes(vchFrame.begin(), vchFrame.begin() + 12)})));
    EXPECT_EQ(Remaining().size(), 20u);
    EXPECT_TRUE(Feed(Bytes(vchFrame.begin() + 12, vchFrame.end())));
    ASSERT_EQ(vReceived.size(), 1u);
    EXPECT_EQ(vReceived[0].vchPayload, (Bytes{5, 6}));
    EXPECT_TRUE(Remaining().empty());
}

TEST_F(FramingTest, RefusedAndThrowingMessagesAreLoggedAndProcessingGoesOn) {
    SetLocalHostAddress(CPeerAddress::FromBytes(192, 0, 2, 1, 8433, 1));
    orvtest::LogCapture log;
    EXPECT_TRUE(Feed(Concat({Frame("refuse", {1, 2}), Frame("throw", {3}), Frame("ping")})));
    ASSERT_EQ(vReceived.size(), 3u);
    EXPECT_EQ(vReceived[2].strCommand, "ping");
    EXPECT_FALSE(peer->fCloseRequested);
    const std::string& strLog = log.Text();
    EXPECT_NE(strLog.find("ProcessMessage(refuse, 2 bytes) from 10.1.2.3:4567 to 192.0.2.1:8433 FAILED\n"),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("ProcessMessage(throw, 1 bytes) from 10.1.2.3:4567 to 192.0.2.1:8433 FAILED\n"),
              std::string::npos);
    EXPECT_NE(strLog.find("ProcessMessage()"), std::string::npos);
    EXPECT_NE(strLog.find("handler trouble"), std::string::npos);
    EXPECT_EQ(CountOf(strLog, "FAILED"), 2u);
}

TEST_F(FramingTest, AnExceptionAPeerCausesAtWillIsReportedOncePerWindow) {
    orvtest::LogCapture log;
    Bytes vchThrows;
    for (int i = 0; i < 5; ++i) vchThrows = Concat({vchThrows, Frame("throw", {3})});
    EXPECT_TRUE(Feed(vchThrows));
    ASSERT_EQ(vReceived.size(), 5u);
    // Past the window, the next report opens with the count of those swallowed.
    SetMockTime(1900000003);
    EXPECT_TRUE(Feed(Frame("throw", {3})));
    const std::string& strLog = log.Text();
    EXPECT_EQ(CountOf(strLog, "************************\nEXCEPTION: "), 2u) << strLog;
    EXPECT_EQ(CountOf(strLog, "************************\n(4 similar in 3s, last: EXCEPTION: "), 1u) << strLog;
    EXPECT_EQ(CountOf(strLog, "handler trouble"), 3u) << strLog;
    EXPECT_EQ(CountOf(strLog, "FAILED"), 6u);  // each failure is still counted in the debug log
}

TEST_F(FramingTest, TheOtherNetworksMessagesAreGarbage) {
    const Bytes vchMainFrame = Frame("ping");
    SelectParams(true);
    orvtest::LogCapture log;
    EXPECT_TRUE(Feed(Concat({vchMainFrame, Frame("ping", {1})})));
    SelectParams(false);
    ASSERT_EQ(vReceived.size(), 1u);
    EXPECT_EQ(vReceived[0].vchPayload, (Bytes{1}));
    EXPECT_EQ(CountOf(log.Text(), "\n\nPROCESSMESSAGE SKIPPED 20 BYTES\n\n"), 1u);
}

TEST_F(FramingTest, StopRequestLeavesTheRestUnread) {
    fStopRequested = true;
    const Bytes vch = Frame("ping");
    EXPECT_TRUE(Feed(vch));
    fStopRequested = false;
    EXPECT_TRUE(vReceived.empty());
    EXPECT_EQ(Remaining(), vch);
}

TEST_F(FramingTest, WithoutAStandInTheProtocolHandlerTakesTheMessage) {
    nethooks::ProcessMessage.Install({});
    orvtest::LogCapture log;
    EXPECT_TRUE(Feed(Frame("whatever", {1, 2, 3})));
    EXPECT_TRUE(Remaining().empty());
    EXPECT_TRUE(vReceived.empty());
    EXPECT_NE(log.Text().find("received: whatever     (3 bytes)  01 02 03 \n"), std::string::npos)
        << log.Text();
    // Nothing but "version" is taken before the handshake.
    EXPECT_EQ(CountOf(log.Text(), "ProcessMessage(whatever, 3 bytes) from 10.1.2.3:4567 to "), 1u);
    EXPECT_EQ(CountOf(log.Text(), "FAILED"), 1u);
}

}  // namespace
