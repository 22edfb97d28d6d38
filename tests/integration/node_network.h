// What the tests that run several node processes share: a node identity written before the first start
// (so the test knows the address and key others need), a free loopback port, a rendezvous relay process
// on 127.0.0.1 and a process's output for failure messages.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "overlay/address.h"
#include "overlay/schnorr.h"
#include "runtime/hex.h"
#include "support/child_process.h"
#include "support/test_support.h"

#ifndef ORV_RVRELAY_BINARY
#define ORV_RVRELAY_BINARY "orvalith-rvrelay"
#endif
#ifndef ORV_NODE_BINARY
#define ORV_NODE_BINARY "orvalith-node"
#endif

namespace orvtest {

struct NodeIdentity {
    std::string strAddress;       // its .orv address
    std::string strEncPubkeyHex;  // its encryption public key
};

// Writes nostr.key and orv_enc.key (secrets filled with chSeed and chSeed + 1) into the node's network
// directory, which is made if need be.
inline NodeIdentity WriteNodeIdentity(const std::string& strNetworkDir, unsigned char chSeed) {
    OrvKey32 secret, encSecret, pubkey, encPubkey;
    secret.fill(chSeed);
    encSecret.fill(static_cast<unsigned char>(chSeed + 1));
    EXPECT_GE(sodium_init(), 0);
    const CSecpContext ctx = MakeOrvSigningContext();
    EXPECT_TRUE(OrvXOnlyFromSecret(ctx.get(), secret, pubkey));
    EXPECT_EQ(crypto_scalarmult_base(encPubkey.data(), encSecret.data()), 0);
    std::filesystem::create_directories(strNetworkDir);
    EXPECT_TRUE(WriteFile(strNetworkDir + "/nostr.key", HexStr(secret)));
    EXPECT_TRUE(WriteFile(strNetworkDir + "/orv_enc.key", HexStr(encSecret)));
    return {OrvAddressFromKey(pubkey), HexStr(encPubkey)};
}

// A port nothing listens on right now, from the kernel's choice for a socket bound to port 0.
inline std::string FreeLoopbackPort() {
    const int h = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(addr);
    std::string strPort;
    if (h >= 0 && ::bind(h, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(h, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0)
        strPort = std::to_string(ntohs(addr.sin_port));
    if (h >= 0) ::close(h);
    return strPort;
}

// Every thread's stack of a process that is still running, from gdb when the machine has it: what a test
// shows when a node does not stop in time.
inline std::string ThreadStacks(pid_t pid) {
    const std::string strCommand =
        "gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' 2>/dev/null";
    std::string strOut;
    if (FILE* pPipe = ::popen(strCommand.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), pPipe)) > 0) strOut.append(buf, n);
        ::pclose(pPipe);
    }
    return strOut;
}

// Asks the process to stop with SIGTERM and waits for it; when it has not ended after nTimeoutSeconds,
// the failure shows its threads' stacks before it is killed. The exit code, -1 when it had to be killed.
inline int StopProcess(ChildProcess& process, int nTimeoutSeconds) {
    if (!process.Running()) return -1;
    const pid_t pid = process.Pid();
    process.Signal(SIGTERM);
    for (int i = 0; i < nTimeoutSeconds * 10; i++) {
        // A child that has ended stays a zombie until it is waited for.
        std::string strStat;
        if (FILE* pStat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            char buf[256] = {};
            strStat = std::fgets(buf, sizeof(buf), pStat) ? buf : "";
            std::fclose(pStat);
        }
        const size_t nParen = strStat.rfind(')');
        if (strStat.empty() ||
            (nParen != std::string::npos && nParen + 2 < strStat.size() && strStat[nParen + 2] == 'Z'))
            return process.Wait(nTimeoutSeconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "process " << pid << " did not stop within " << nTimeoutSeconds << " s; its threads:\n"
                  << ThreadStacks(pid);
    return process.Wait(1);
}

inline std::string DescribeProcess(const ChildProcess& process) {
    return "--- stdout ---\n" + process.Output() + "\n--- stderr ---\n" + process.Errors();
}

// Starts orvalith-rvrelay on a port of its choice on 127.0.0.1; strRelayRet is its "127.0.0.1:PORT".
inline bool StartRendezvousRelay(ChildProcess& relay, std::string& strRelayRet, int nTimeoutSeconds) {
    if (!relay.Start(ORV_RVRELAY_BINARY, {"--listen=127.0.0.1:0"}) ||
        !relay.WaitForText("\n", nTimeoutSeconds))
        return false;
    const std::string strListening = relay.Output();
    const size_t nColon = strListening.rfind(':');
    if (nColon == std::string::npos) return false;
    strRelayRet = "127.0.0.1:" + strListening.substr(nColon + 1, strListening.find('\n') - nColon - 1);
    return true;
}

}  // namespace orvtest
