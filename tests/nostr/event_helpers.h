// Test helpers of the Nostr suite: a data directory of its own for the node identity (never ~/.orvalith),
// and events signed with any secret key, as another node or a hostile author would sign them.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "nostr/event.h"
#include "overlay/identity.h"
#include "overlay/schnorr.h"
#include "runtime/hex.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace orvtest {

// Points the data directory at a fresh TempDir, so the identity's key files are made there, and
// restores the previous directory, the identity and the clock afterwards.
class NostrIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestDataDir();
        LogFilePath();  // debug.log stays in the process's test directory
        strSavedDataDir_ = strDataDir;
        strDataDir = dir.path();
        ResetOrvIdentity();
    }
    void TearDown() override {
        ResetOrvIdentity();
        SetMockTime(0);
        strDataDir = strSavedDataDir_;
    }

    TempDir dir;

private:
    std::string strSavedDataDir_;
};

// Tests that never set a directory still log (and make debug.log) in a temporary one.
[[maybe_unused]] inline ::testing::Environment* const pNostrTestDataDirEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestDataDirEnvironment);

// A secret key whose last byte is nLast and every other byte zero (valid for any nLast > 0).
inline OrvKey32 SmallSecret(unsigned char nLast) {
    OrvKey32 key{};
    key[31] = nLast;
    return key;
}

// An event signed with secret over its own members; with aux all zero, so the same inputs give the same
// signature. Null when signing fails.
inline nlohmann::json SignEventWith(const OrvKey32& secret, int64_t nCreatedAt, int nKind,
                                    const nlohmann::json& tags, const std::string& strContent) {
    CSecpContext ctx = MakeOrvSigningContext();
    COrvKeyPair keypair;
    OrvKey32 pubkey;
    if (!ctx || !keypair.Set(ctx.get(), secret) || !keypair.XOnlyPublicKey(ctx.get(), pubkey)) return {};
    Sha256Digest id;
    if (!NostrEventId(HexStr(pubkey), nCreatedAt, nKind, tags, strContent, id)) return {};
    const unsigned char aux[32] = {};
    OrvSignature sig;
    if (!keypair.Sign32(ctx.get(), id, aux, sig)) return {};
    return {{"id", HexStr(id)}, {"pubkey", HexStr(pubkey)}, {"created_at", nCreatedAt}, {"kind", nKind},
            {"tags", tags},     {"content", strContent},    {"sig", HexStr(sig)}};
}

}  // namespace orvtest
