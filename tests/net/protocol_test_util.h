// Helpers for the protocol-handling tests: payloads serialized like a peer's, messages handed to
// ProcessMessage on a peer over a socket pair as the message thread would (under the chain lock), the
// "version" handshake, and a fixture on a short development chain that puts every node-wide table the
// handlers touch back as it found it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "net/framing.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/protocol_handler.h"
#include "net_test_util.h"
#include "overlay/identity.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/chain_fixture.h"

namespace nettest {

// The values serialized in order into a peer stream of this node's version.
template <typename... Args>
Bytes Payload(const Args&... args) {
    CDataStream ss(0, PROTOCOL_VERSION);
    ((ss << args), ...);
    return Unread(ss);
}

// A "version" payload; the trailing height only when nHeight is not -1.
inline Bytes VersionPayload(int32_t nVersion, uint64_t nServices, int32_t nHeight = -1,
                            int64_t nTime = 1950000000) {
    const CPeerAddress addrMe = CPeerAddress::FromBytes(127, 0, 0, 1, 8433, NODE_NETWORK);
    if (nHeight == -1) return Payload(nVersion, nServices, nTime, addrMe);
    return Payload(nVersion, nServices, nTime, addrMe, nHeight);
}

// One message handed to ProcessMessage under the chain lock, in a stream of the peer's receive type and
// version, as the framing does: inside the peer's csRecv, like the message thread. vRecvRet, when given,
// receives what the handler left unread.
inline bool Deliver(CPeer& peer, const std::string& strCommand, const Bytes& vchPayload,
                    Bytes* pvchLeft = nullptr) {
    LOCK(peer.csRecv);
    LOCK(csChain);
    const int nType = peer.ssRecv.GetType();
    const int nVersion = peer.ssRecv.GetVersion();
    CDataStream vRecv(vchPayload, nType, nVersion);
    const bool fRet = ProcessMessage(&peer, strCommand, vRecv);
    if (pvchLeft != nullptr) *pvchLeft = Unread(vRecv);
    return fRet;
}

// "version" from a full node (or, with nServices 0, a header-only one); the send stream is emptied
// afterwards so the test sees only what follows.
inline void Handshake(CPeer& peer, uint64_t nServices = NODE_NETWORK) {
    ASSERT_TRUE(Deliver(peer, "version", VersionPayload(PROTOCOL_VERSION, nServices, 5)));
    DrainSend(peer);
}

inline std::vector<std::string> SentCommands(CPeer& peer) {
    std::vector<std::string> v;
    for (const SentMessage& msg : SentMessages(peer)) v.push_back(msg.strCommand);
    return v;
}

// As the message thread: csChain, then the peer's csSend.
inline bool RunSendPass(CPeer& peer) {
    LOCK(csChain);
    LOCK(peer.csSend);
    return SendPeerUpdates(&peer);
}

inline std::vector<CInv> ReadInvVector(const Bytes& vchPayload) {
    CDataStream ss(vchPayload, 0);
    std::vector<CInv> v;
    ss >> v;
    EXPECT_TRUE(ss.empty());
    return v;
}

inline size_t CountOf(const std::string& str, const std::string& strPart) {
    size_t n = 0;
    for (size_t pos = str.find(strPart); pos != std::string::npos; pos = str.find(strPart, pos + 1)) ++n;
    return n;
}

// A development chain of nBlocks on a fresh directory, the net log category on, and afterwards every
// node-wide table the handlers change (the asked-for-blocks flag, the reuse-key map, request times and keys,
// the relay cache, clock samples, the node identity, the seams of the protocol handler and the framing,
// mock time) put back.
class ProtocolTest : public orvtest::DevnetChainTest {
protected:
    explicit ProtocolTest(int nBlocksIn = 4) : nBlocks(nBlocksIn) {}

    void SetUp() override {
        DevnetChainTest::SetUp();
        fOldDebug = fDebugLog;
        fDebugLog = true;
        ResetNodeTables();
        key = orvtest::DevnetChain::NewKey();
        vBlocks = chain->ExtendBy(nBlocks, key);
        ASSERT_EQ(chain->Height(), nBlocks);
    }
    void TearDown() override {
        ResetNodeTables();
        SetMockTime(0);
        fDebugLog = fOldDebug;
        DevnetChainTest::TearDown();
    }
    static void ResetNodeTables() {
        ResetProtocolState();
        ResetPeerClockSamples();
        nethooks::GenerateNewKey.Install({});
        nethooks::AcceptWalletTransaction.Install({});
        nethooks::AddToWallet.Install({});
        nethooks::RelayWalletTx.Install({});
        nethooks::AcceptReview.Install({});
        nethooks::ProcessMessage.Install({});
        ResetOrvIdentity();  // made in the chain's directory by a merged descriptor list
        {
            LOCK(csChain);
            mapRequestTimes.clear();
            nLastRequestTime = 0;  // an earlier test's mock time must not push schedule keys ahead
        }
        LOCK(csRelayCache);
        mapRelayCache.clear();
        vRelayExpiration.clear();
    }
    static uint256 HashAt(int nHeight) { return orvtest::DevnetChain::BestChainAt(nHeight)->BlockHash(); }

    int nBlocks;
    bool fOldDebug = false;
    CKey key;
    std::vector<CBlock> vBlocks;  // heights 1..nBlocks
};

}  // namespace nettest
