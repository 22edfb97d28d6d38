// Relay connections against a WebSocket server on 127.0.0.1: URL parsing, the upgrade request and the
// answers to it, TLS verification with a certificate made for the test, framing in both directions with
// every length form and limit, teardown as the socket accounting sees it, and the record lock.
#include "nostr/nostrrelay.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nostr/event_helpers.h"
#include "nostr/exchange.h"
#include "runtime/sockets.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/ws_test_server.h"

using orvtest::LogCapture;
using orvtest::WsFrame;
using orvtest::WsLengthForm;
using orvtest::WsTestConnection;
using orvtest::WsTestServer;

namespace {

// Read timeout of the client in tests that expect data; every wait still has a deadline.
constexpr int kTimeout = 10;
// How long a test waits for the server's connection threads to finish.
constexpr int kServerWait = 30;

// Returns a reference into its argument, so a result taken from a temporary must be read within
// the same expression; keep a named snapshot for longer use. The counters cover the whole process,
// so the tests compare differences and not totals.
const SocketSiteCounters& RelaySite(const SocketAccounting& accounting) {
    return accounting.vSites[static_cast<int>(SocketSite::NostrRelay)];
}

// A server whose every connection answers the upgrade, runs body and then waits for the client to go.
void ServeUpgraded(WsTestServer& server, std::function<void(WsTestConnection&)> body) {
    // body is moved into the handler, which runs on a server thread after this function has
    // returned. What body captures by reference belongs to the test, which must wait for the
    // server to finish before reading it.
    server.Serve([body = std::move(body)](WsTestConnection& c) {
        if (!c.AcceptUpgrade()) return;
        body(c);
        // Returning from the handler ends the connection, so without this wait the client could
        // lose it while it is still reading or sending.
        c.WaitForClose(kServerWait);
    });
}

// Connects a fresh record the way a relay operation does; the caller tears it down.
bool Connect(RelayConnection& conn, const std::string& strUrl, int nTimeout = kTimeout) {
    // Takes the record's lock for the connect and stores the result in fConnected. A false result
    // can still leave a socket in the record, so the teardown is due in that case too.
    LOCK(conn.cs);
    conn.fConnected = RelayConnect(conn, strUrl, nTimeout);
    return conn.fConnected;
}

// RelayTeardown leaves fConnected alone, so the flag is cleared here under the same lock;
// otherwise the record would claim a connection it no longer has.
void Teardown(RelayConnection& conn) {
    LOCK(conn.cs);
    RelayTeardown(conn);
    conn.fConnected = false;
}

// The scheme must be in lower case, the port lies between 1 and 65535, and 80 or 443 is filled in
// by scheme. A colon behind the first slash belongs to the path, so "/p:9" keeps port 443. Blanks
// and control characters are refused because host and path are written into the upgrade request,
// where a CR LF would begin a header of its own.
TEST(RelayUrl, ParsesTable) {
    struct Case {
        const char* url;
        bool fOk;
        const char* host;
        int nPort;
        const char* path;
        bool fTls;
    };
    const std::vector<Case> cases = {
        {"wss://relay.example", true, "relay.example", 443, "/", true},
        {"ws://relay.example", true, "relay.example", 80, "/", false},
        {"wss://relay.example:7443", true, "relay.example", 7443, "/", true},
        {"ws://relay.example:7443", true, "relay.example", 7443, "/", false},
        {"ws://relay.example/nostr/v1?x=1&y=2", true, "relay.example", 80, "/nostr/v1?x=1&y=2", false},
        {"wss://127.0.0.1:8080/a/b", true, "127.0.0.1", 8080, "/a/b", true},
        {"wss://relay.example/", true, "relay.example", 443, "/", true},
        {"wss://relay.example/p:9", true, "relay.example", 443, "/p:9", true},
        {"", false, "", 0, "", false},
        {"relay.example", false, "", 0, "", false},
        {"https://relay.example", false, "", 0, "", false},
        {"WSS://relay.example", false, "", 0, "", false},
        {"wss://", false, "", 0, "", false},
        {"wss://:443", false, "", 0, "", false},
        {"wss:///path", false, "", 0, "", false},
        {"wss://relay.example:", false, "", 0, "", false},
        {"wss://relay.example:0", false, "", 0, "", false},
        {"wss://relay.example:65536", false, "", 0, "", false},
        {"wss://relay.example:44x", false, "", 0, "", false},
        {"wss://relay.example:-1", false, "", 0, "", false},
        {"ws://relay.example/a b", false, "", 0, "", false},
        {"ws://relay.example/a\r\nX-Injected: 1", false, "", 0, "", false},
        {"ws://relay.exa\tmple", false, "", 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        RelayUrl url;
        // A marker that shows whether a refused URL has written to the output.
        url.strHost = "untouched";
        ASSERT_EQ(ParseRelayUrl(c.url, url), c.fOk);
        if (!c.fOk) {
            EXPECT_EQ(url.strHost, "untouched");
            // The other columns of a refused row are only placeholders and are not compared.
            continue;
        }
        EXPECT_EQ(url.strHost, c.host);
        EXPECT_EQ(url.nPort, c.nPort);
        EXPECT_EQ(url.strPath, c.path);
        EXPECT_EQ(url.fTls, c.fTls);
    }
}

// A URL that cannot be used has to fail before it has any effect: no log line, no handle in the
// record, and an unchanged open counter, which would reveal even a socket that was opened and
// closed again.
TEST(RelayConnection, UnusableUrlsFailSilentlyWithoutASocket) {
    const uint64_t nOpenedBefore = RelaySite(GetSocketAccounting()).nOpened;
    for (const char* pszUrl : {"", "relay.example", "http://127.0.0.1:1/", "ws://127.0.0.1:0/"}) {
        SCOPED_TRACE(pszUrl);
        RelayConnection conn;
        LogCapture log;
        EXPECT_FALSE(Connect(conn, pszUrl));
        EXPECT_EQ(log.Text(), "");
        EXPECT_EQ(conn.hSocket, -1);
    }
    EXPECT_EQ(RelaySite(GetSocketAccounting()).nOpened, nOpenedBefore);
}

// The key is the text as given. The URL with a closing slash gets a record of its own, although
// ParseRelayUrl yields the same host, port and path for both. Asking for a record opens nothing.
TEST(RelayConnection, RegistryKeepsOneRecordPerExactUrl) {
    RelayConnection& a = GetRelayConnection("wss://registry.example");
    RelayConnection& again = GetRelayConnection("wss://registry.example");
    RelayConnection& slash = GetRelayConnection("wss://registry.example/");
    EXPECT_EQ(&a, &again);
    EXPECT_NE(&a, &slash);
    EXPECT_EQ(a.hSocket, -1);
    EXPECT_FALSE(a.pSsl);
    EXPECT_FALSE(a.pSslCtx);
    EXPECT_FALSE(a.fConnected);
}

// The Sec-WebSocket-Key value of an upgrade request; empty when the header is missing.
std::string UpgradeKey(const std::string& strRequest) {
    // The leading CR LF ties the match to the start of a header line, so the name cannot be found
    // inside another header's value.
    const std::string strHeader = "\r\nSec-WebSocket-Key: ";
    const size_t nAt = strRequest.find(strHeader);
    if (nAt == std::string::npos) return "";
    const size_t nStart = nAt + strHeader.size();
    const size_t nEnd = strRequest.find("\r\n", nStart);
    // A value without a closing CR LF comes from a request that was cut short and gives the empty
    // string as well.
    return nEnd == std::string::npos ? "" : strRequest.substr(nStart, nEnd - nStart);
}

// 16 random bytes in standard Base64: 22 characters of the alphabet and "==".
bool IsUpgradeKey(const std::string& strKey) {
    static const std::string strAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 16 bytes are 128 bits: 21 characters carry 126 of them, the 22nd carries the last 2, and
    // "==" fills the group up to 24. The first character outside the alphabet must be at index 22,
    // which proves the 22 before it.
    return strKey.size() == 24 && strKey.compare(22, 2, "==") == 0 &&
           strKey.find_first_not_of(strAlphabet) == 22;
}

TEST(RelayConnection, UpgradeRequestIsExact) {
    std::string strRequest;
    WsTestServer captured;
    ASSERT_TRUE(captured.IsListening());
    captured.Serve([&](WsTestConnection& c) {
        if (!c.AcceptUpgrade(&strRequest)) return;
        c.WaitForClose(kServerWait);
    });
    RelayConnection conn;
    ASSERT_TRUE(Connect(conn, captured.Url("/nostr/v1?x=1&y=2")));
    // The teardown has to come before the wait: the server's handler stays in WaitForClose until
    // the client has gone.
    Teardown(conn);
    // strRequest is written on the server's thread, so it may be read only once that connection
    // has finished.
    ASSERT_TRUE(captured.WaitForFinished(1, kServerWait));

    const std::string strKey = UpgradeKey(strRequest);
    ASSERT_TRUE(IsUpgradeKey(strKey)) << strRequest;
    // The key is random, so it is taken from the captured request and put into the expected text.
    // The rest is compared byte for byte, including the order of the headers.
    EXPECT_EQ(strRequest,
              "GET /nostr/v1?x=1&y=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                  strKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n");

    // The key is fresh for every connection; the path defaults to "/".
    std::string strSecond;
    WsTestServer second;
    second.Serve([&](WsTestConnection& c) {
        if (!c.AcceptUpgrade(&strSecond)) return;
        c.WaitForClose(kServerWait);
    });
    // Uses the same record again, so this also shows that a record can connect anew after its
    // teardown.
    ASSERT_TRUE(Connect(conn, second.Url()));
    Teardown(conn);
    ASSERT_TRUE(second.WaitForFinished(1, kServerWait));
    // rfind with position 0 can match only at the very start, which makes it a test for the
    // prefix.
    EXPECT_EQ(strSecond.rfind("GET / HTTP/1.1\r\n", 0), 0u) << strSecond;
    const std::string strSecondKey = UpgradeKey(strSecond);
    ASSERT_TRUE(IsUpgradeKey(strSecondKey)) << strSecond;
    EXPECT_NE(strKey, strSecondKey);
}

// Only the status line decides: a 101 in a later header does not turn a 400 into an upgrade. The
// headers may take 8192 bytes with their blank line, so 8192 passes and 8193 is refused. A closed
// connection and an oversized answer are logged differently.
TEST(RelayConnection, UpgradeAnswers) {
    // Stops after the last header without the blank line, so each case decides whether and how the
    // answer is completed.
    const std::string strOk = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
    // An answer of exactly nSize bytes, its blank line included.
    auto answerOfSize = [&](size_t nSize) {
        const std::string strHead = strOk + "X-Pad: ";
        // The 4 bytes taken off are the closing CR LF CR LF. The subtraction is unsigned, so nSize
        // must be at least the length of the head plus 4.
        return strHead + std::string(nSize - strHead.size() - 4, 'p') + "\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string strAnswer;  // sent after the request has been read
        bool fCloseAfter;       // close at once instead of waiting for the client
        bool fOk;
        const char* log;  // expected log text
    };
    const std::vector<Case> cases = {
        {"101", strOk + "\r\n", false, true, ""},
        {"101 of exactly 8192 bytes", answerOfSize(8192), false, true, ""},
        {"200", "HTTP/1.1 200 OK\r\n\r\n", false, false, "ERROR: Nostr: handshake refused by 127.0.0.1\n"},
        {"101 only in a later header", "HTTP/1.1 400 Bad Request\r\nX-Code: 101 \r\n\r\n", false, false,
         "ERROR: Nostr: handshake refused by 127.0.0.1\n"},
        {"no answer", "", true, false, "ERROR: Nostr: no handshake response from 127.0.0.1\n"},
        {"answer cut before its blank line", strOk, true, false,
         "ERROR: Nostr: no handshake response from 127.0.0.1\n"},
        {"8193 bytes", answerOfSize(8193), false, false,
         "ERROR: Nostr: handshake headers too large from 127.0.0.1\n"},
        {"endless header", strOk + std::string(20000, 'h'), false, false,
         "ERROR: Nostr: handshake headers too large from 127.0.0.1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestServer server;
        ASSERT_TRUE(server.IsListening());
        server.Serve([&](WsTestConnection& conn) {
            std::string strRequest;
            if (!conn.ReadRequest(strRequest)) return;
            if (!c.strAnswer.empty()) conn.SendRaw(c.strAnswer);
            // Keeps the connection open in the refused cases, so that the client has to judge the
            // bytes it received and cannot lean on the relay hanging up.
            if (!c.fCloseAfter) conn.WaitForClose(kServerWait);
        });
        RelayConnection conn;
        bool fOk;
        {
            LogCapture log;
            fOk = Connect(conn, server.Url());
            EXPECT_EQ(log.Text(), c.log);
        }
        EXPECT_EQ(fOk, c.fOk);
        // A failed upgrade leaves its socket for the caller's teardown.
        EXPECT_NE(conn.hSocket, -1);
        Teardown(conn);
        EXPECT_TRUE(server.WaitForFinished(1, kServerWait));
    }
}

TEST(RelayConnection, FrameRightAfterTheUpgradeAnswerIsKept) {
    WsTestServer server;
    server.Serve([](WsTestConnection& c) {
        std::string strRequest;
        if (!c.ReadRequest(strRequest)) return;
        // Answer and frame leave in one send, so the client may receive them in one read. The
        // bytes behind the blank line already belong to the first frame; if the handshake dropped
        // them, the receive below would wait for a message that had already come.
        c.SendRaw("HTTP/1.1 101 Switching Protocols\r\n\r\n" +
                  WsTestConnection::FrameHeader(0x1, 5, true, {}) + "first");
        c.WaitForClose(kServerWait);
    });
    RelayConnection conn;
    ASSERT_TRUE(Connect(conn, server.Url()));
    std::string strMessage;
    EXPECT_TRUE(WsReceiveMessage(conn, strMessage));
    EXPECT_EQ(strMessage, "first");
    Teardown(conn);
    EXPECT_TRUE(server.WaitForFinished(1, kServerWait));
}

// Two failures before any handshake. A refused connect is logged with host and port, a failed
// lookup with the host alone. DNS allows 63 characters in a label, so the 64 used below are one
// too many.
TEST(RelayConnection, ConnectAndNameFailuresAreLogged) {
    // A port nothing listens on: bound and released again.
    int nFreePort;
    {
        WsTestServer probe;
        ASSERT_TRUE(probe.IsListening());
        nFreePort = probe.Port();
    }
    // Taken once the probe server is gone and right before the connect, so the differences below
    // belong to the connect attempts.
    const SocketAccounting before = GetSocketAccounting();
    RelayConnection conn;
    {
        LogCapture log;
        EXPECT_FALSE(Connect(conn, "ws://127.0.0.1:" + std::to_string(nFreePort) + "/"));
        EXPECT_EQ(log.Text(), "ERROR: Nostr: connect 127.0.0.1:" + std::to_string(nFreePort) + " failed\n");
    }
    EXPECT_EQ(conn.hSocket, -1);
    const SocketAccounting after = GetSocketAccounting();
    // Every socket that failed to connect was closed through the accounting at once.
    EXPECT_GT(RelaySite(after).nOpened, RelaySite(before).nOpened);
    // The number of attempts is left open. Opened and closed have to grow by the same amount, or a
    // failed attempt would have left a socket behind.
    EXPECT_EQ(RelaySite(after).nOpened - RelaySite(before).nOpened,
              RelaySite(after).nClosed - RelaySite(before).nClosed);

    // A host name with a 64-character label is refused by the resolver library itself, so this lookup
    // fails without a query leaving the machine.
    const std::string strHost = std::string(64, 'n') + ".invalid";
    LogCapture log;
    EXPECT_FALSE(Connect(conn, "wss://" + strHost + "/"));
    EXPECT_EQ(log.Text(), "ERROR: Nostr: getaddrinfo " + strHost + " failed\n");
}

// The lengths lie on both sides of each change of the length field: up to 125 in the second byte
// itself, up to 65535 in two further bytes, above that in eight. So 126 is sent as FE 00 7E, and
// 65536 as FF 00 00 00 00 00 01 00 00.
TEST(RelayConnection, SendFramingPerLength) {
    const std::vector<size_t> vLengths = {0, 1, 125, 126, 65535, 65536, 70000};
    // Filled on the server's thread and read by the test only after WaitForFinished.
    std::vector<WsFrame> vFrames;
    WsTestServer server;
    ServeUpgraded(server, [&](WsTestConnection& c) {
        for (size_t i = 0; i < vLengths.size(); ++i) {
            WsFrame frame;
            // A frame that does not arrive ends the loop. The size check further down reports it
            // before vFrames is indexed.
            if (!c.ReadFrame(frame)) return;
            vFrames.push_back(std::move(frame));
        }
    });
    RelayConnection conn;
    ASSERT_TRUE(Connect(conn, server.Url()));
    std::vector<std::string> vSent;
    for (size_t nLength : vLengths) {
        std::string str(nLength, '\0');
        // A running alphabet instead of one repeated letter, so that a shifted, swapped or wrongly
        // unmasked piece of the payload does not compare equal.
        for (size_t i = 0; i < nLength; ++i) str[i] = static_cast<char>('a' + i % 26);
        vSent.push_back(str);
        EXPECT_TRUE(WsSendText(conn, str)) << nLength;
    }
    Teardown(conn);
    ASSERT_TRUE(server.WaitForFinished(1, kServerWait));
    ASSERT_EQ(vFrames.size(), vLengths.size());

    auto expectedHeader = [](size_t n) -> std::vector<unsigned char> {
        // 0x81 is the final flag with the text opcode. 0x80 in the second byte says that the
        // payload is masked, which WebSocket requires of clients; a length of 125 therefore gives
        // 81 FD.
        if (n < 126) return {0x81, static_cast<unsigned char>(0x80 | n)};
        if (n <= 65535)
            return {0x81, 0xFE, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        std::vector<unsigned char> v = {0x81, 0xFF};
        // Eight length bytes, the highest first. For 70000, which is 0x11170, they are 00 00 00 00
        // 00 01 11 70.
        for (int nShift = 56; nShift >= 0; nShift -= 8) v.push_back(static_cast<unsigned char>(n >> nShift));
        return v;
    };
    bool fMasksDiffer = false;
    for (size_t i = 0; i < vLengths.size(); ++i) {
        SCOPED_TRACE(vLengths[i]);
        EXPECT_EQ(vFrames[i].vHeader, expectedHeader(vLengths[i]));
        EXPECT_TRUE(vFrames[i].fMasked);
        EXPECT_EQ(vFrames[i].strPayload, vSent[i]);
        // One mask that differs from the first is enough; the test does not ask for seven distinct
        // ones.
        if (vFrames[i].mask != vFrames[0].mask) fMasksDiffer = true;
    }
    // Fresh masking bytes per frame (seven equal draws of 32 random bits do not happen).
    EXPECT_TRUE(fMasksDiffer);
}

// A new record has no socket, and both calls must report that as a failure. The receive also
// empties the string, so an older message cannot be taken for a new one.
TEST(RelayConnection, SendWithoutConnectionFails) {
    RelayConnection conn;
    EXPECT_FALSE(WsSendText(conn, "x"));
    std::string str = "left over";
    EXPECT_FALSE(WsReceiveMessage(conn, str));
    EXPECT_EQ(str, "");
}

// The limits tested are 1 MiB for a frame, 4 MiB for a message, and 125 bytes in a single
// unfragmented frame for a ping. Each size limit has a case beyond it, and the two large ones also
// a case exactly on it.
TEST(RelayConnection, ReceiveTable) {
    using Form = WsLengthForm;
    const size_t MiB = 1048576;
    struct Case {
        const char* name;
        std::function<void(WsTestConnection&)> script;  // after the upgrade
        bool fOk;
        std::string strMessage;  // when fOk
        // The silence case shortens this to one second, because its receive has to run into the
        // timeout.
        int nTimeout = kTimeout;
        bool fServerCloses = false;  // the relay closes as soon as its script has run
    };
    // The opcodes are 0x0 for a continuation, 0x1 text, 0x2 binary, 0x8 close, 0x9 ping and 0xA
    // pong. Only the first fragment carries the type of the message; the ones after it are
    // continuations, and the final flag is on the last.
    const std::vector<Case> cases = {
        {"text", [](WsTestConnection& c) { c.SendText("hello"); }, true, "hello"},
        {"empty text", [](WsTestConnection& c) { c.SendText(""); }, true, ""},
        {"binary counts as data", [](WsTestConnection& c) { c.SendFrame(0x2, "bin"); }, true, "bin"},
        {"16-bit length form", [](WsTestConnection& c) { c.SendFrame(0x1, "short", true, Form::Short16); },
         true, "short"},
        {"masked frame from the relay is unmasked",
         [](WsTestConnection& c) {
             const std::string strPayload = "masked";
             std::string strFrame = WsTestConnection::FrameHeader(0x1, strPayload.size(), true, {});
             // The top bit of the second byte announces a mask, so the length 6 becomes 0x86. The
             // four mask bytes come next, then the payload with byte i XORed with mask byte i
             // modulo 4.
             strFrame[1] = static_cast<char>(strFrame[1] | 0x80);
             const char mask[4] = {0x11, 0x22, 0x33, 0x44};
             strFrame.append(mask, 4);
             for (size_t i = 0; i < strPayload.size(); ++i) strFrame.push_back(strPayload[i] ^ mask[i % 4]);
             c.SendRaw(strFrame);
         },
         true, "masked"},
        {"three fragments",
         [](WsTestConnection& c) {
             c.SendFrame(0x1, "ab", false);
             c.SendFrame(0x0, "cd", false);
             c.SendFrame(0x0, "ef", true);
         },
         true, "abcdef"},
        {"pong skipped",
         [](WsTestConnection& c) {
             c.SendFrame(0xA, "unasked");
             c.SendText("after pong");
         },
         true, "after pong"},
        {"close", [](WsTestConnection& c) { c.SendFrame(0x8, "\x03\xe8"); }, false, ""},
        {"close between fragments",
         [](WsTestConnection& c) {
             // The two bytes that have already arrived must not be handed over as a message when
             // the close cuts it off.
             c.SendFrame(0x1, "ab", false);
             c.SendFrame(0x8, "");
         },
         false, ""},
        {"64-bit length of exactly 1 MiB",
         [=](WsTestConnection& c) { c.SendFrame(0x1, std::string(MiB, 'm'), true, Form::Long64); }, true,
         std::string(MiB, 'm')},
        {"64-bit length of 1 MiB + 1",
         [=](WsTestConnection& c) {
             // Only the header is sent. The length it announces is reason enough to refuse the
             // frame, so there is no payload to wait for.
             c.SendRaw(WsTestConnection::FrameHeader(0x1, MiB + 1, true, Form::Long64));
         },
         false, ""},
        {"64-bit length with the top bit set",
         [](WsTestConnection& c) {
             // Without its top bit, or cut to 32 bits, this length would be 5 and fit the "hello"
             // behind it. A receiver that narrowed the value or read it as signed could accept the
             // frame or miss the limit.
             c.SendRaw(WsTestConnection::FrameHeader(0x1, 0x8000000000000005ull, true, Form::Long64) +
                       "hello");
         },
         false, ""},
        {"message of exactly 4 MiB",
         [=](WsTestConnection& c) {
             // Each frame stays on the frame limit, and together they make 4 * 1048576 = 4194304
             // bytes, the message limit exactly. Only the last one is final.
             for (int i = 0; i < 4; ++i)
                 c.SendFrame(i == 0 ? 0x1 : 0x0, std::string(MiB, 'q'), i == 3, Form::Long64);
         },
         true, std::string(4 * MiB, 'q')},
        {"message of 4 MiB + 1",
         [=](WsTestConnection& c) {
             // None of these four is final, so the message is full but still open. The single byte
             // sent next takes it to 4194305.
             for (int i = 0; i < 4; ++i)
                 c.SendFrame(i == 0 ? 0x1 : 0x0, std::string(MiB, 'q'), false, Form::Long64);
             c.SendFrame(0x0, "q", true);
         },
         false, ""},
        {"ping over 125 bytes", [](WsTestConnection& c) { c.SendFrame(0x9, std::string(126, 'p')); }, false,
         ""},
        {"fragmented ping", [](WsTestConnection& c) { c.SendFrame(0x9, "p", false); }, false, ""},
        {"relay closes mid-frame",
         [](WsTestConnection& c) { c.SendRaw(WsTestConnection::FrameHeader(0x1, 10, true, {}) + "short"); },
         false, "", kTimeout, true},
        {"silence", [](WsTestConnection&) {}, false, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestServer server;
        ASSERT_TRUE(server.IsListening());
        server.Serve([&](WsTestConnection& conn) {
            if (!conn.AcceptUpgrade()) return;
            c.script(conn);
            // Only the mid-frame case skips this wait: its header promises 10 bytes, 5 follow, and
            // then the connection ends.
            if (!c.fServerCloses) conn.WaitForClose(kServerWait);
        });
        RelayConnection conn;
        ASSERT_TRUE(Connect(conn, server.Url(), c.nTimeout));
        // Filled beforehand, so the cases show that the receive replaces the string and does not
        // append to it, even when the message is empty.
        std::string strMessage = "left over";
        const bool fOk = WsReceiveMessage(conn, strMessage);
        EXPECT_EQ(fOk, c.fOk);
        if (c.fOk) {
            // Not EXPECT_EQ, which would print up to 4 MiB of text on a mismatch; the size is
            // enough to go by.
            EXPECT_TRUE(strMessage == c.strMessage) << strMessage.size();
        }
        // A failed receive leaves the record as the caller had it.
        EXPECT_TRUE(conn.fConnected);
        Teardown(conn);
        EXPECT_TRUE(server.WaitForFinished(1, kServerWait));
    }
}

// A relay that sends pings, pongs or empty fragments without end never completes a message: after
// ORV_WS_MAX_FRAMES_PER_MESSAGE frames the receive fails (and the caller drops the connection) instead of
// reading on for as long as the relay likes. Up to the bound, the message still arrives.
TEST(RelayConnection, EndlessControlFramesOrEmptyFragmentsEndTheReceive) {
    // The bound counts each frame of a receive, including the one that completes the message. So
    // nMax - 1 pings and the text frame just fit. With fragments, the opening and the closing
    // frame take two places, which leaves nMax - 2 between them.
    const int nMax = ORV_WS_MAX_FRAMES_PER_MESSAGE;
    struct Case {
        const char* pszName;
        unsigned char nOpcode;  // of the frames before the end of the message
        int nFrames;            // how many of them
        bool fOk;
    };
    const Case cases[] = {
        {"pings up to the bound", 0x9, nMax - 1, true},
        {"pings beyond the bound", 0x9, nMax, false},
        {"endless pings", 0x9, 100000, false},
        {"endless pongs", 0xA, 100000, false},
        {"empty fragments up to the bound", 0x0, nMax - 2, true},
        {"endless empty fragments", 0x0, 100000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        WsTestServer server;
        ASSERT_TRUE(server.IsListening());
        server.Serve([&](WsTestConnection& conn) {
            if (!conn.AcceptUpgrade()) return;
            // Fragments belong to a message that began with an empty text frame.
            if (c.nOpcode == 0x0 && !conn.SendFrame(0x1, "", false)) return;
            // In the endless cases the client gives up and hangs up long before the last frame, so
            // a failed send is an expected way out of this loop.
            for (int i = 0; i < c.nFrames; ++i) {
                // A control frame is whole; a fragment leaves the message open.
                if (!conn.SendFrame(c.nOpcode, "", c.nOpcode != 0x0)) return;
            }
            // Completes the message with a final continuation if fragments are open, and otherwise
            // with a whole text frame. The empty frames add nothing, so the text is "late" in both
            // cases.
            if (!conn.SendFrame(c.nOpcode == 0x0 ? 0x0 : 0x1, "late", true)) return;
            conn.WaitForClose(kServerWait);
        });
        RelayConnection conn;
        ASSERT_TRUE(Connect(conn, server.Url()));
        std::string strMessage;
        EXPECT_EQ(WsReceiveMessage(conn, strMessage), c.fOk);
        if (c.fOk) {
            EXPECT_EQ(strMessage, "late");
        }
        Teardown(conn);
        EXPECT_TRUE(server.WaitForFinished(1, kServerWait));
    }
}

// Control frames may come between the fragments of a message. The pings have to be answered while
// the parts already received are kept, so "ab", "cd" and "ef" still join into one message.
TEST(RelayConnection, PingsAreAnsweredInsideAFragmentedMessage) {
    std::vector<WsFrame> vPongs;
    WsTestServer server;
    ServeUpgraded(server, [&](WsTestConnection& c) {
        WsFrame pong;
        c.SendFrame(0x9, "before");
        // The next part is sent only after the pong has come. A client that saved its pongs for
        // the end of the message would hold up the whole script here.
        if (!c.ReadFrame(pong)) return;
        vPongs.push_back(pong);
        c.SendFrame(0x1, "ab", false);
        c.SendFrame(0x9, "");
        if (!c.ReadFrame(pong)) return;
        vPongs.push_back(pong);
        c.SendFrame(0x0, "cd", false);
        // 125 bytes is the most a control frame may carry, so this ping and its pong still use the
        // short length form.
        c.SendFrame(0x9, std::string(125, 'z'));
        if (!c.ReadFrame(pong)) return;
        vPongs.push_back(pong);
        c.SendFrame(0x0, "ef", true);
    });
    RelayConnection conn;
    ASSERT_TRUE(Connect(conn, server.Url()));
    std::string strMessage;
    EXPECT_TRUE(WsReceiveMessage(conn, strMessage));
    EXPECT_EQ(strMessage, "abcdef");
    Teardown(conn);
    ASSERT_TRUE(server.WaitForFinished(1, kServerWait));

    const std::vector<std::string> vPayloads = {"before", "", std::string(125, 'z')};
    // An ASSERT because the loop uses one index for both vectors.
    ASSERT_EQ(vPongs.size(), vPayloads.size());
    for (size_t i = 0; i < vPongs.size(); ++i) {
        SCOPED_TRACE(i);
        // 0x8A is the final flag with the pong opcode, and the second byte is the mask bit with
        // the length. The three pongs therefore begin 8A 86, 8A 80 and 8A FD, and each has to
        // return the payload of its ping.
        const std::vector<unsigned char> vHeader = {0x8A,
                                                    static_cast<unsigned char>(0x80 | vPayloads[i].size())};
        EXPECT_EQ(vPongs[i].vHeader, vHeader);
        EXPECT_TRUE(vPongs[i].fMasked);
        EXPECT_EQ(vPongs[i].strPayload, vPayloads[i]);
    }
}

// Certificates shared by the TLS tests: a trusted relay certificate for localhost and 127.0.0.1, one for
// the same names from an authority the client does not trust, and one for another name.
class RelayTls : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share these files and must not change them. The files
    // lie in the temporary directory, which therefore has to last until the final test is done.
    static void SetUpTestSuite() {
        pDir = new orvtest::TempDir();
        ASSERT_TRUE(orvtest::MakeTestCertificate(pDir->path(), "good", {"localhost"}, {"127.0.0.1"}, good));
        ASSERT_TRUE(
            orvtest::MakeTestCertificate(pDir->path(), "stranger", {"localhost"}, {"127.0.0.1"}, stranger));
        ASSERT_TRUE(orvtest::MakeTestCertificate(pDir->path(), "elsewhere", {"relay.test"}, {}, elsewhere));
    }
    // Clearing the pointer after the delete lets the suite be set up again in the same process, as
    // happens with repeated runs.
    static void TearDownTestSuite() {
        delete pDir;
        pDir = nullptr;
    }
    // The extra anchor is not tied to one connection. Without this reset after each test, a failed
    // one included, it would change which certificates the next test accepts.
    void TearDown() override { SetRelayExtraTrustAnchorFile(""); }

    static inline orvtest::TempDir* pDir = nullptr;
    static inline orvtest::TestCertificateFiles good, stranger, elsewhere;
};

// Two things must hold: the certificate comes from a trusted authority, and it names the host of
// the URL. Each failing case breaks just one. stranger has the right names but an unknown
// authority; elsewhere is trusted through its own authority and fails by its name alone.
TEST_F(RelayTls, VerificationTable) {
    struct Case {
        const char* name;
        const orvtest::TestCertificateFiles* pServer;
        const std::string* pAnchor;  // null: nothing added to the system's store
        const char* host;
        bool fOk;
    };
    const std::vector<Case> cases = {
        {"trusted, by address", &good, &good.strCaFile, "127.0.0.1", true},
        {"trusted, by name", &good, &good.strCaFile, "localhost", true},
        {"system store only", &good, nullptr, "127.0.0.1", false},
        {"authority not trusted", &stranger, &good.strCaFile, "127.0.0.1", false},
        {"certificate for another name, by address", &elsewhere, &elsewhere.strCaFile, "127.0.0.1", false},
        {"certificate for another name, by name", &elsewhere, &elsewhere.strCaFile, "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetRelayExtraTrustAnchorFile(c.pAnchor ? *c.pAnchor : "");
        WsTestServer server(c.pServer->strCertFile, c.pServer->strKeyFile);
        ASSERT_TRUE(server.IsListening());
        std::string strRequest;
        server.Serve([&](WsTestConnection& conn) {
            std::string strReceived;
            if (!conn.AcceptUpgrade(&strRequest) || !conn.ReadText(strReceived)) return;
            conn.SendText("over tls: " + strReceived);
            conn.WaitForClose(kServerWait);
        });
        RelayConnection conn;
        bool fOk;
        {
            LogCapture log;
            // No path in the URL: "/" is asked for, and the Host header names the host without the port.
            fOk = Connect(conn, server.Url("", c.host));
            EXPECT_EQ(log.Text(),
                      c.fOk ? "" : "ERROR: Nostr: TLS handshake with " + std::string(c.host) + " failed\n");
        }
        EXPECT_EQ(fOk, c.fOk);
        // Expected after a failed handshake too: the flag tells what the URL asked for, not
        // whether TLS came up.
        EXPECT_TRUE(conn.fTls);
        if (fOk) {
            std::string strMessage;
            EXPECT_TRUE(WsSendText(conn, "ping"));
            EXPECT_TRUE(WsReceiveMessage(conn, strMessage));
            EXPECT_EQ(strMessage, "over tls: ping");
        }
        Teardown(conn);
        EXPECT_TRUE(server.WaitForFinished(1, kServerWait));
        // The server counts the failure as well, so the client breaks off during the handshake and
        // does not finish it first and hang up later.
        EXPECT_EQ(server.TlsHandshakesFailed(), c.fOk ? 0 : 1);
        if (c.fOk) {
            EXPECT_TRUE(strRequest.starts_with("GET / HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\n"));
        }
    }
}

TEST_F(RelayTls, TeardownClosesEverythingAndTheAccountingShowsIt) {
    SetRelayExtraTrustAnchorFile(good.strCaFile);
    WsTestServer server(good.strCertFile, good.strKeyFile);
    ServeUpgraded(server, [](WsTestConnection&) {});
    RelayConnection conn;
    // The exact steps of one below are counted from here, so nothing else in this test may open a
    // relay socket after this line.
    const SocketAccounting before = GetSocketAccounting();
    ASSERT_TRUE(Connect(conn, server.Url()));
    // Kept aside because the teardown sets the record's handle to -1, while the accounting is
    // looked up by the old number.
    const int hSocket = conn.hSocket;
    {
        const SocketAccounting during = GetSocketAccounting();
        // An ASSERT because at() on the next line throws for a missing handle.
        ASSERT_TRUE(during.mapLiveSockets.contains(hSocket));
        EXPECT_EQ(during.mapLiveSockets.at(hSocket), static_cast<int>(SocketSite::NostrRelay));
        EXPECT_EQ(RelaySite(during).nOpened, RelaySite(before).nOpened + 1);
    }
    EXPECT_TRUE(conn.pSsl);
    EXPECT_TRUE(conn.pSslCtx);
    {
        // Calls RelayTeardown itself and not the Teardown helper, which would clear fConnected and
        // hide that the flag is left to the caller.
        LOCK(conn.cs);
        RelayTeardown(conn);
    }
    EXPECT_EQ(conn.hSocket, -1);
    EXPECT_FALSE(conn.pSsl);
    EXPECT_FALSE(conn.pSslCtx);
    EXPECT_TRUE(conn.fConnected);  // the caller's to clear
    const SocketAccounting after = GetSocketAccounting();
    EXPECT_FALSE(after.mapLiveSockets.contains(hSocket));
    EXPECT_EQ(RelaySite(after).nClosed, RelaySite(before).nClosed + 1);
    EXPECT_EQ(RelaySite(after).nCloseFailed, RelaySite(before).nCloseFailed);
    // The relay saw the connection end.
    EXPECT_TRUE(server.WaitForFinished(1, kServerWait));
    // A second teardown finds nothing to close.
    {
        // The handle of -1 and the empty TLS pointers make the repeat do nothing. Closing the old
        // number again could hit a socket that had been given the same number since.
        LOCK(conn.cs);
        RelayTeardown(conn);
    }
    EXPECT_EQ(RelaySite(GetSocketAccounting()).nClosed, RelaySite(after).nClosed);
}

// Whether another thread can take the mutex now (a recursive mutex always admits its owner).
bool FreeForOtherThreads(CRecursiveMutex& cs) {
    bool fFree = false;
    // The guard is a temporary, so a mutex it managed to take is given back at the end of this
    // statement. fFree is read only after the join, when the other thread has finished writing it.
    std::thread other([&] { fFree = CTryLockGuard(cs).owns_lock(); });
    other.join();
    return fFree;
}

// Three ways out of the lock's scope. Without SetKeep the connection is torn down, with it the
// connection stays. An exception overrides SetKeep, since nobody knows what a broken exchange has
// left unread on the stream.
TEST(RelayConnection, LockTearsDownUnlessKept) {
    enum class Exit { Plain, Kept, ExceptionKept };
    for (const Exit exit : {Exit::Plain, Exit::Kept, Exit::ExceptionKept}) {
        SCOPED_TRACE(static_cast<int>(exit));
        WsTestServer server;
        ServeUpgraded(server, [](WsTestConnection&) {});
        RelayConnection conn;
        // Starts with the value that fails the check below, so the test cannot pass without the
        // probe having run.
        bool fFreeDuringExchange = true;
        try {
            // The destructor runs at the end of this block, and on an exception before the catch
            // is entered. By the time of the checks below it has decided about the teardown and
            // released the record.
            RelayConnectionLock lock(conn);
            ASSERT_TRUE(EnsureRelayConnected(conn, server.Url()));
            // Other threads wait on the record while the exchange holds it.
            fFreeDuringExchange = FreeForOtherThreads(conn.cs);
            if (exit != Exit::Plain) lock.SetKeep(true);
            if (exit == Exit::ExceptionKept) throw std::runtime_error("exchange failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_FALSE(fFreeDuringExchange);
        EXPECT_TRUE(FreeForOtherThreads(conn.cs));
        const bool fKept = exit == Exit::Kept;
        EXPECT_EQ(conn.fConnected, fKept);
        // Handle and flag must agree on each way out. Unlike RelayTeardown alone, the lock also
        // clears fConnected.
        EXPECT_EQ(conn.hSocket != -1, fKept);
        if (fKept) {
            // Still the same open connection: the next exchange uses it without connecting again.
            RelayConnectionLock lock(conn);
            EXPECT_TRUE(EnsureRelayConnected(conn, server.Url()));
            EXPECT_TRUE(WsSendText(conn, "still open"));
        }
        Teardown(conn);
        EXPECT_TRUE(server.WaitForFinished(1, kServerWait));
        // One connection in each round. In the Kept round this shows that the second
        // EnsureRelayConnected did not open another.
        EXPECT_EQ(server.Accepted(), 1);
    }
}

// RelayConnect leaves the socket of a refused upgrade open, as UpgradeAnswers shows.
// EnsureRelayConnected has to clean up itself, so after a false result the record is already empty
// and its caller has nothing to tear down.
TEST(RelayConnection, EnsureConnectedTearsDownAFailedConnect) {
    WsTestServer server;
    server.Serve([](WsTestConnection& c) {
        std::string strRequest;
        if (c.ReadRequest(strRequest)) c.SendRaw("HTTP/1.1 503 Busy\r\n\r\n");
        c.WaitForClose(kServerWait);
    });
    RelayConnection conn;
    LogCapture log;
    {
        LOCK(conn.cs);
        EXPECT_FALSE(EnsureRelayConnected(conn, server.Url()));
        EXPECT_FALSE(conn.fConnected);
        EXPECT_EQ(conn.hSocket, -1);
    }
    // Exactly one line: the teardown that follows the refusal adds none of its own.
    EXPECT_EQ(log.Text(), "ERROR: Nostr: handshake refused by 127.0.0.1\n");
    EXPECT_TRUE(server.WaitForFinished(1, kServerWait));
}

// The whole path in one test: a record from the registry, the lock, the connect, a transport over
// the record and an exchange on top. The ping is answered inside the receive, so the exchange sees
// only the notice and the EOSE.
TEST(RelayConnection, CarriesARequestExchange) {
    std::string strReq;
    WsTestServer server;
    ServeUpgraded(server, [&](WsTestConnection& c) {
        if (!c.ReadText(strReq)) return;
        c.SendText(R"(["NOTICE","hello"])");
        c.SendFrame(0x9, "keepalive");
        WsFrame pong;
        // The result is not checked; the read only makes sure that the EOSE is not sent before the
        // pong has been waited for.
        c.ReadFrame(pong);
        c.SendText(R"(["EOSE","orv-disc"])");
    });
    // The record comes from the registry and not from this test, so it must not be left connected.
    // The lock below is not told to keep, which sees to that.
    RelayConnection& conn = GetRelayConnection(server.Url());
    NostrExchangeEnd end;
    {
        RelayConnectionLock lock(conn);
        ASSERT_TRUE(EnsureRelayConnected(conn, server.Url()));
        // The transport works on conn, so it is made and used only while the lock is held; at the
        // end of the block the connection under it is gone.
        NostrTransport transport = MakeRelayTransport(conn);
        end = RunRequestExchange(transport, ORV_NOSTR_SUB_DISCOVERY, NostrDiscoveryFilter(),
                                 [](const nlohmann::json&) { return true; });
    }
    EXPECT_EQ(end, NostrExchangeEnd::EndOfStored);
    EXPECT_FALSE(conn.fConnected);
    EXPECT_TRUE(server.WaitForFinished(1, kServerWait));
    // strReq was filled on the server's thread and is read only after the wait above. It shows
    // that the request crossed the WebSocket unchanged.
    EXPECT_EQ(strReq, NostrReqMessage(ORV_NOSTR_SUB_DISCOVERY, NostrDiscoveryFilter()));
}

}  // namespace
