// The rendezvous relay server driven in-process without a listener: connections handed in as socket pairs
// (Adopt), the loop run one pass at a time (RunOnce), requests answered and joined pairs copying bytes, the
// pending bound, and the relay closing on Stop.
#include "rvrelay/rvserver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/rvwire.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One end for the relay (handed over by Adopt), one for the test's client.
struct Pair {
    // A value of -1 marks an end that was never opened. The destructor checks for it, so a failed
    // socketpair leaves nothing to close.
    int hRelay = -1;
    int hClient = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
            hRelay = fds[0];
            hClient = fds[1];
        }
    }
    ~Pair() {
        // Closes the client end alone, because Adopt takes over hRelay whether it accepts or
        // refuses it. Closing it here as well could hit a descriptor number that has since been
        // reused.
        if (hClient >= 0) ::close(hClient);
    }
    // A copy would make two destructors close the same descriptor.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // MSG_NOSIGNAL turns a write to an end the relay has closed into an error return; without it
    // SIGPIPE would end the whole test process. A failed ASSERT returns from Send only, and the
    // calling test goes on.
    void Send(const Bytes& v) const { ASSERT_EQ(::send(hClient, v.data(), v.size(), MSG_NOSIGNAL), static_cast<ssize_t>(v.size())); }
    // What has arrived so far; "closed" is set when the relay closed its end.
    Bytes Received(bool* pfClosed = nullptr) const {
        Bytes v;
        unsigned char buf[256];
        for (;;) {
            const ssize_t r = ::recv(hClient, buf, sizeof(buf), MSG_DONTWAIT);
            if (r > 0) {
                v.insert(v.end(), buf, buf + r);
                continue;
            }
            // Zero from recv means the peer closed, a negative result that nothing more is there
            // yet. Bytes sent before a close are delivered first, so one call can report both the
            // answer and the closing.
            if (pfClosed) *pfClosed = r == 0;
            return v;
        }
    }
};

Bytes Request(unsigned char chKind, unsigned char chKey) {
    // The key byte fills the whole request and the kind then overwrites byte 0, so two requests
    // built with the same chKey name the same key.
    Bytes v(RV_REQUEST_BYTES, chKey);
    v[0] = chKind;
    return v;
}

class RvServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bound of two lets a third Adopt be refused. It has to be set before the server is
        // built from the options.
        options.nMaxPending = 2;
        std::string strError;
        pRelay = std::make_unique<CRvServer>(options);
        ASSERT_TRUE(pRelay->OpenWithoutListener(strError)) << strError;
    }
    // Passes of the loop until nothing more happens for a few of them.
    void Settle() {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(pRelay->RunOnce(1));
    }
    RvServerOptions options;
    std::unique_ptr<CRvServer> pRelay;
};

TEST_F(RvServerTest, AdoptedConnectionsAreJoinedAndCopyBytesBothWays) {
    Pair waiting, dialler;
    ASSERT_TRUE(pRelay->Adopt(waiting.hRelay, "waiting"));
    ASSERT_TRUE(pRelay->Adopt(dialler.hRelay, "dialler"));
    EXPECT_EQ(pRelay->PendingCount(), 2u);
    waiting.Send(Request(RV_REQUEST_REGISTER, 7));
    // The registration has to be handled before the connect is sent, since a connect for a key
    // nobody registered is answered RV_ANSWER_UNKNOWN and closed.
    Settle();
    EXPECT_EQ(pRelay->WaitingCount(), 1u);
    dialler.Send(Request(RV_REQUEST_CONNECT, 7));
    Settle();
    EXPECT_EQ(pRelay->PairCount(), 1u);
    // Received drains the socket, so the answer byte is gone before the copied bytes are compared.
    EXPECT_EQ(waiting.Received(), Bytes{RV_ANSWER_PAIRED});
    EXPECT_EQ(dialler.Received(), Bytes{RV_ANSWER_PAIRED});

    dialler.Send({'p', 'i', 'n', 'g'});
    Settle();
    EXPECT_EQ(waiting.Received(), (Bytes{'p', 'i', 'n', 'g'}));
    waiting.Send({'o', 'k'});
    Settle();
    EXPECT_EQ(dialler.Received(), (Bytes{'o', 'k'}));
}

TEST_F(RvServerTest, RequestsAreAnsweredOrRefusedAsTheyCome) {
    struct Case {
        const char* pszName;
        Bytes vchRequest;
        Bytes vchAnswer;
    };
    const std::vector<Case> cases = {
        {"connect to an unknown key", Request(RV_REQUEST_CONNECT, 9), Bytes{RV_ANSWER_UNKNOWN}},
        {"unknown request byte", Request('X', 9), Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Pair client;
        ASSERT_TRUE(pRelay->Adopt(client.hRelay, "client"));
        client.Send(c.vchRequest);
        Settle();
        bool fClosed = false;
        EXPECT_EQ(client.Received(&fClosed), c.vchAnswer);
        EXPECT_TRUE(fClosed);
        // Both cases use the same relay, so this also shows that the finished connection gave its
        // pending place back.
        EXPECT_EQ(pRelay->PendingCount(), 0u);
    }
}

TEST_F(RvServerTest, AdoptBeyondThePendingBoundOrBeforeOpeningClosesTheSocket) {
    Pair a, b, c;
    EXPECT_TRUE(pRelay->Adopt(a.hRelay, "a"));
    EXPECT_TRUE(pRelay->Adopt(b.hRelay, "b"));
    // The first two connections fill the bound of two. No pass of the loop runs before the check,
    // so the refused socket must be closed inside Adopt itself.
    EXPECT_FALSE(pRelay->Adopt(c.hRelay, "c"));
    bool fClosed = false;
    c.Received(&fClosed);
    EXPECT_TRUE(fClosed);

    CRvServer unopened(options);
    Pair d;
    EXPECT_FALSE(unopened.Adopt(d.hRelay, "d"));
    // fClosed is still true from the check above, but Received assigns it on every call that
    // passes a pointer, so the old value cannot make this pass.
    d.Received(&fClosed);
    EXPECT_TRUE(fClosed);
}

TEST_F(RvServerTest, StopEndsTheLoopAndClosesEveryConnection) {
    Pair waiting;
    ASSERT_TRUE(pRelay->Adopt(waiting.hRelay, "waiting"));
    waiting.Send(Request(RV_REQUEST_REGISTER, 3));
    Settle();
    ASSERT_EQ(pRelay->WaitingCount(), 1u);
    pRelay->Stop();
    // The effects of Stop are checked after one more pass, which must report the end by returning
    // false. A later pass must return false again.
    EXPECT_FALSE(pRelay->RunOnce(100));
    EXPECT_EQ(pRelay->WaitingCount(), 0u);
    bool fClosed = false;
    waiting.Received(&fClosed);
    EXPECT_TRUE(fClosed);
    EXPECT_FALSE(pRelay->RunOnce(0));
}

}  // namespace
