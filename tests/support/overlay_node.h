// For black-box tests that run development-chain nodes on 127.0.0.1 and reach them through the overlay:
// an overlay identity written into a node's directory before its first start (so the test knows the
// address and encryption key others dial it with), a free port, the rendezvous relay program with the
// endpoint it listens on, and a process's output for failure messages, and a stop that shows the threads of a
// node that does not stop. Header only; links the overlay.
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
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "overlay/address.h"
#include "overlay/schnorr.h"
#include "runtime/hex.h"
#include "support/child_process.h"
#include "support/loopback_programs.h"
#include "support/test_support.h"

// The programs the tests run; the build names their paths.
#ifndef ORV_RVRELAY_BINARY
#define ORV_RVRELAY_BINARY "orvalith-rvrelay"
#endif
#ifndef ORV_NODE_BINARY
#define ORV_NODE_BINARY "orvalith-node"
#endif

namespace orvtest {

struct OverlayIdentity {
    OrvKey32 pubkey{};     // the signing key's x-only public key: what the relay pairs dials by
    OrvKey32 encPubkey{};  // the channel's encryption public key
    std::string Address() const { return OrvAddressFromKey(pubkey); }
    std::string EncHex() const { return HexStr(encPubkey); }
    // The /orvseed=ADDRESS:ENCHEX value that names this node.
    std::string SeedValue() const { return Address() + ":" + EncHex(); }
};

// Writes nostr.key and orv_enc.key (secrets made from chSeed) into the node's network directory,
// creating it.
inline OverlayIdentity WriteOverlayIdentity(const std::string& strNetworkDir, unsigned char chSeed) {
    OrvKey32 secret, encSecret;
    secret.fill(chSeed);
    encSecret.fill(static_cast<unsigned char>(chSeed + 1));
    OverlayIdentity id;
    EXPECT_GE(sodium_init(), 0);
    const CSecpContext ctx = MakeOrvSigningContext();
    EXPECT_TRUE(OrvXOnlyFromSecret(ctx.get(), secret, id.pubkey));
    EXPECT_EQ(crypto_scalarmult_base(id.encPubkey.data(), encSecret.data()), 0);
    std::filesystem::create_directories(strNetworkDir);
    EXPECT_TRUE(WriteFile(strNetworkDir + "/nostr.key", HexStr(secret)));
    EXPECT_TRUE(WriteFile(strNetworkDir + "/orv_enc.key", HexStr(encSecret)));
    return id;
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

}  // namespace orvtest
