// Reviews between real nodes on 127.0.0.1: two development-chain nodes joined through a rendezvous relay
// (the second has the first as its seed), and a test peer that dials the first through the same relay and
// the encrypted channel, says "version" and sends reviews it signed with its own secp256k1 keys. A good
// review is stored in the first node's reviews.dat, sent on to the second and stored there; a review whose
// signature does not match is stored nowhere and sent nowhere; the same review sent again is stored once
// and never comes back to the peer that sent it. reviews.dat is read with the database library's own
// dump tool once both nodes have stopped.
#include <gtest/gtest.h>
#include <poll.h>
#include <secp256k1.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "overlay/rendezvous.h"
#include "runtime/hash.h"
#include "runtime/sockets.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/overlay_node.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;
using orvtest::DescribeProcess;
using orvtest::ToHex;

constexpr int kTimeoutSeconds = 60;

// The development chain's message start.
constexpr unsigned char kDevnetStart[4] = {0xC3, 0x7A, 0x1E, 0x94};

// Bytes in the peer protocol's encoding, written here by hand rather than with the node's serializer.
class Writer {
public:
    Writer& Le(uint64_t n, int nBytes) {
        for (int i = 0; i < nBytes; ++i) v.push_back(static_cast<unsigned char>(n >> (8 * i)));
        return *this;
    }
    // Lengths below 253 are one byte; these tests never write longer ones.
    Writer& Count(size_t n) {
        EXPECT_LT(n, 253u);
        v.push_back(static_cast<unsigned char>(n));
        return *this;
    }
    Writer& Raw(const Bytes& vch) {
        v.insert(v.end(), vch.begin(), vch.end());
        return *this;
    }
    Writer& Vector(const Bytes& vch) { return Count(vch.size()).Raw(vch); }
    Writer& String(const std::string& str) { return Vector(Bytes(str.begin(), str.end())); }
    Bytes v;
};

Bytes RandomBytes(size_t n) {
    Bytes v(n);
    randombytes_buf(v.data(), v.size());
    return v;
}

// A review made and signed by the test: version 1, the reviewed user's 32 bytes, the values in ascending
// key order, the reviewer's uncompressed public key, and a DER ECDSA signature over the double SHA-256 of
// all of that.
struct TestReview {
    Bytes vchUser = RandomBytes(32);
    Bytes vchWire;
    uint256 hash;

    TestReview(const Bytes& vchSecret, const std::map<std::string, std::string>& mapSigned,
               const std::map<std::string, std::string>& mapSent) {
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        secp256k1_pubkey pubkey;
        EXPECT_EQ(secp256k1_ec_pubkey_create(ctx, &pubkey, vchSecret.data()), 1);
        Bytes vchPubKey(65);
        size_t nPubKey = vchPubKey.size();
        secp256k1_ec_pubkey_serialize(ctx, vchPubKey.data(), &nPubKey, &pubkey, SECP256K1_EC_UNCOMPRESSED);

        const Bytes vchSigned = HashForm(vchPubKey, mapSigned);
        hash = Hash256(vchSigned);
        secp256k1_ecdsa_signature sig;
        EXPECT_EQ(secp256k1_ecdsa_sign(ctx, &sig, hash.data(), vchSecret.data(), nullptr, nullptr), 1);
        Bytes vchSig(72);
        size_t nSig = vchSig.size();
        EXPECT_EQ(secp256k1_ecdsa_signature_serialize_der(ctx, vchSig.data(), &nSig, &sig), 1);
        vchSig.resize(nSig);
        secp256k1_context_destroy(ctx);

        // What travels may differ from what was signed; the hash is always that of what travels.
        const Bytes vchSent = HashForm(vchPubKey, mapSent);
        hash = Hash256(vchSent);
        vchWire = Writer().Raw(vchSent).Vector(vchSig).v;
    }

    Bytes HashForm(const Bytes& vchPubKey, const std::map<std::string, std::string>& mapValues) const {
        Writer w;
        w.Le(1, 4).Raw(vchUser).Count(mapValues.size());
        for (const auto& [strKey, strValue] : mapValues) w.String(strKey).String(strValue);
        return w.Vector(vchPubKey).v;
    }
    // How the node names it in its log: the first 14 hex digits of the hash, most significant first.
    std::string LogName() const { return hash.ToHex().substr(0, 14); }
    // The key of its user's list in reviews.dat: ("reviews", user) in the database's disk form.
    std::string RecordKeyHex() const { return "07" + ToHex(std::string("reviews")) + ToHex(vchUser); }
};

Bytes Frame(const std::string& strCommand, const Bytes& vchPayload) {
    Writer w;
    w.Raw(Bytes(std::begin(kDevnetStart), std::end(kDevnetStart)));
    Bytes vchCommand(12, 0);
    std::copy(strCommand.begin(), strCommand.end(), vchCommand.begin());
    return w.Raw(vchCommand).Le(vchPayload.size(), 4).Raw(vchPayload).v;
}

Bytes VersionPayload() {
    const int64_t nNow =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    Writer w;
    w.Le(101, 4).Le(0, 8).Le(static_cast<uint64_t>(nNow), 8);
    // The node's address as this peer sees it: services, a 12-byte prefix, 127.0.0.1, port 18433.
    w.Le(1, 8).Raw(Bytes(10, 0)).Raw({0xff, 0xff, 127, 0, 0, 1, 0x48, 0x01});
    return w.Le(0, 4).v;
}

bool SendAll(int h, const Bytes& v) {
    size_t nDone = 0;
    while (nDone < v.size()) {
        const ssize_t n = ::send(h, v.data() + nDone, v.size() - nDone, MSG_NOSIGNAL);
        if (n <= 0) return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// The commands of every complete message that arrives within nMillis.
std::vector<std::string> ReceivedCommands(int h, int nMillis) {
    Bytes v;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMillis);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{h, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        unsigned char ach[4096];
        const ssize_t n = ::recv(h, ach, sizeof(ach), 0);
        if (n <= 0) break;
        v.insert(v.end(), ach, ach + n);
    }
    std::vector<std::string> vCommands;
    for (size_t nPos = 0; nPos + 20 <= v.size();) {
        EXPECT_TRUE(std::equal(std::begin(kDevnetStart), std::end(kDevnetStart), v.begin() + nPos));
        const std::string strCommand(reinterpret_cast<const char*>(&v[nPos + 4]));
        const uint32_t nSize =
            v[nPos + 16] | v[nPos + 17] << 8 | v[nPos + 18] << 16 | uint32_t{v[nPos + 19]} << 24;
        if (nPos + 20 + nSize > v.size()) break;
        vCommands.push_back(strCommand.substr(0, 12));
        nPos += 20 + nSize;
    }
    return vCommands;
}

// Every record of a database file, key hex -> value hex, as db5.3_dump prints them.
std::map<std::string, std::string> DumpRecords(const std::string& strFile) {
    orvtest::ChildProcess dump;
    EXPECT_TRUE(dump.Start("/bin/sh", {"-c", "exec db5.3_dump -s main \"$0\"", strFile}));
    EXPECT_EQ(dump.Wait(kTimeoutSeconds), 0) << dump.Errors();
    std::map<std::string, std::string> records;
    std::istringstream lines(dump.Output());
    std::string strLine, strKey;
    bool fData = false, fHaveKey = false;
    while (std::getline(lines, strLine)) {
        if (strLine == "HEADER=END") fData = true;
        if (!fData || strLine.empty() || strLine[0] != ' ') continue;
        if (fHaveKey)
            records[strKey] = strLine.substr(1);
        else
            strKey = strLine.substr(1);
        fHaveKey = !fHaveKey;
    }
    return records;
}

class Node {
public:
    orvtest::TempDir dir;
    orvtest::OverlayIdentity id;
    orvtest::ChildProcess process;

    bool Start(const std::string& strRelay, unsigned char chSeed, const std::vector<std::string>& vExtra) {
        id = orvtest::WriteOverlayIdentity(dir.file("devnet"), chSeed);
        std::vector<std::string> vArgs = {"/devnet",
                                          "/datadir=" + dir.path(),
                                          "/bind=127.0.0.1",
                                          "/port=" + orvtest::FreeLoopbackPort(),
                                          "/rvrelay=" + strRelay,
                                          "/debug"};
        vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
        return process.Start(ORV_NODE_BINARY, vArgs);
    }
    int Stop() {
        process.Signal(SIGTERM);
        return process.Wait(kTimeoutSeconds);
    }
    std::map<std::string, std::string> Reviews() const { return DumpRecords(dir.file("devnet/reviews.dat")); }
};

// The number of reviews in a stored list: the count prefix in front of them.
int ListCount(const std::map<std::string, std::string>& records, const std::string& strKey) {
    const auto it = records.find(strKey);
    if (it == records.end()) return 0;
    return std::stoi(it->second.substr(0, 2), nullptr, 16);
}

TEST(ReviewRelay, AReviewReachesBothNodesOnceAndABadOneNeither) {
    ASSERT_GE(sodium_init(), 0);
    orvtest::ChildProcess relay;
    const int nRelayPort = orvtest::StartRendezvousRelay(relay, ORV_RVRELAY_BINARY, kTimeoutSeconds);
    ASSERT_GT(nRelayPort, 0) << DescribeProcess(relay);
    const std::string strRelay = "127.0.0.1:" + std::to_string(nRelayPort);

    Node nodeA, nodeB;
    ASSERT_TRUE(nodeA.Start(strRelay, 0x51, {}));
    ASSERT_TRUE(nodeA.process.WaitForText("rendezvous: registered at " + strRelay, kTimeoutSeconds))
        << DescribeProcess(nodeA.process);
    ASSERT_TRUE(nodeB.Start(strRelay, 0x61, {"/orvseed=" + nodeA.id.SeedValue()}));
    // A has taken B's "version": from then on A sends B what it accepts.
    ASSERT_TRUE(nodeA.process.WaitForText("version addrMe = ", kTimeoutSeconds))
        << DescribeProcess(nodeA.process);

    // The test peer: dialled through the relay to A, which registers again after each dial it takes.
    int hPeer = -1;
    for (int nTry = 0; nTry < 100 && hPeer < 0; ++nTry) {
        hPeer = OrvServiceDial("127.0.0.1", nRelayPort, nodeA.id.pubkey, nodeA.id.encPubkey);
        if (hPeer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GE(hPeer, 0) << DescribeProcess(nodeA.process);

    const Bytes vchGoodKey = RandomBytes(32), vchBadKey = RandomBytes(32), vchLastKey = RandomBytes(32);
    const TestReview good(vchGoodKey, {{"rating", "5"}, {"text", "fair trade"}},
                          {{"rating", "5"}, {"text", "fair trade"}});
    const TestReview forged(vchBadKey, {{"rating", "1"}}, {{"rating", "5"}});
    const TestReview last(vchLastKey, {{"rating", "4"}}, {{"rating", "4"}});
    Bytes vchSend = Frame("version", VersionPayload());
    for (const TestReview* pReview : {&forged, &good, &good, &last}) {
        const Bytes vchFrame = Frame("review", pReview->vchWire);
        vchSend.insert(vchSend.end(), vchFrame.begin(), vchFrame.end());
    }
    ASSERT_TRUE(SendAll(hPeer, vchSend));

    // A handles its peer's messages in order and sends on in order: once B has the last review, it has had
    // everything A sent on before it.
    EXPECT_TRUE(
        nodeB.process.WaitForText("AcceptUserReview() : stored review " + last.LogName(), kTimeoutSeconds))
        << DescribeProcess(nodeB.process) << DescribeProcess(nodeA.process);
    for (const std::string& strCommand : ReceivedCommands(hPeer, 1000)) EXPECT_NE(strCommand, "review");
    CloseSocket(hPeer);

    EXPECT_EQ(nodeB.Stop(), 0) << DescribeProcess(nodeB.process);
    EXPECT_EQ(nodeA.Stop(), 0) << DescribeProcess(nodeA.process);
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(kTimeoutSeconds), 0);

    for (Node* pNode : {&nodeA, &nodeB}) {
        SCOPED_TRACE(pNode == &nodeA ? "first node" : "second node");
        const auto records = pNode->Reviews();
        EXPECT_EQ(ListCount(records, good.RecordKeyHex()), 1);
        EXPECT_EQ(ListCount(records, last.RecordKeyHex()), 1);
        EXPECT_EQ(records.count(forged.RecordKeyHex()), 0u);
        // The stored review is the one sent, in disk form: the list's count, then the review without its
        // user.
        const std::string strWireHex = ToHex(good.vchWire);
        EXPECT_EQ(records.at(good.RecordKeyHex()),
                  "01" + strWireHex.substr(0, 8) + strWireHex.substr(8 + 64));
    }
    // The forged review was refused where it arrived and never went further.
    EXPECT_NE(nodeA.process.Output().find("review " + forged.LogName() + " refused: bad key or signature"),
              std::string::npos)
        << DescribeProcess(nodeA.process);
    EXPECT_EQ(nodeB.process.Output().find(forged.LogName()), std::string::npos)
        << DescribeProcess(nodeB.process);
}

}  // namespace
