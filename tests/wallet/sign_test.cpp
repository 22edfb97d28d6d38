// Signing inputs with wallet keys and recognising wallet outputs: SignSignature against
// VerifySignature for both standard templates and every hash type, tampering after signing, keys the
// wallet lacks, and FindScriptKey with and without the only-mine restriction.
#include "wallet/sign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/key.h"
#include "runtime/hash.h"
#include "runtime/options.h"
#include "support/test_support.h"
#include "support/wallet_fixture.h"
#include "wallet/keystore.h"

namespace {

// The wallet holds walletKey but not foreignKey, so each test can compare a key that may sign with
// one that may not. Spend builds an unsigned pair of transactions, the tests fill in the inputs
// with SignSignature, and Pushes takes the resulting scriptSig apart.
class SignTest : public orvtest::WalletStateTest {
protected:
    void SetUp() override {
        WalletStateTest::SetUp();
        // Must be installed before AddKey: it reports every key record as written without storing
        // anything, so these tests need no key records in wallet.dat.
        wallethooks::WriteKeyRecord.Install(
            [](const std::vector<unsigned char>&, const CPrivKey&) { return KeyRecordWrite::Written; });
        walletKey.MakeNewKey();
        ASSERT_TRUE(AddKey(walletKey));
        // Never passed to AddKey, which is what makes it foreign.
        foreignKey.MakeNewKey();
        vchWalletPub = walletKey.GetPubKey();
        vchForeignPub = foreignKey.GetPubKey();
    }

    // A transaction with the given outputs, and one that spends each of them in order.
    static std::pair<CTransaction, CTransaction> Spend(const std::vector<CScript>& vScriptPubKey) {
        CTransaction txFrom;
        txFrom.vin.push_back(CTxIn(COutPoint(uint256(uint64_t{42}), 0)));
        // Amounts count up from 1000 and are not meant to balance: one script gives 1000 in
        // against 1900 out below. Only signatures are tested here.
        for (size_t i = 0; i < vScriptPubKey.size(); i++)
            txFrom.vout.push_back(CTxOut(static_cast<int64_t>(1000 + i), vScriptPubKey[i]));
        CTransaction txTo;
        // The hash covers the outputs, so txFrom must be complete before this loop. Input i spends
        // output i, which lets a test use one index for both.
        for (size_t i = 0; i < vScriptPubKey.size(); i++)
            txTo.vin.push_back(CTxIn(COutPoint(txFrom.GetHash(), static_cast<uint32_t>(i))));
        // Two outputs, because SIGHASH_SINGLE pairs an input with the output of the same index and
        // the tests sign inputs 0 and 1.
        txTo.vout.push_back(CTxOut(1500, PayToKeyHashScript(uint160(uint64_t{7}))));
        txTo.vout.push_back(CTxOut(400, PayToKeyScript(std::vector<unsigned char>(65, 0x04))));
        return {txFrom, txTo};
    }

    // Splits a scriptSig into the data it pushes, in order. An opcode above OP_PUSHDATA4 fails the
    // test but does not stop the loop.
    static std::vector<valtype> Pushes(const CScript& script) {
        std::vector<valtype> v;
        CScript::const_iterator pc = script.begin();
        opcodetype opcode;
        valtype vch;
        while (script.ReadOp(pc, opcode, vch)) {
            EXPECT_LE(opcode, static_cast<unsigned int>(OP_PUSHDATA4));
            v.push_back(vch);
        }
        // ReadOp also returns false on an operation it cannot read, so this tells a complete read
        // from one that broke off early.
        EXPECT_TRUE(pc == script.end());
        return v;
    }

    CKey walletKey;
    CKey foreignKey;
    std::vector<unsigned char> vchWalletPub;
    std::vector<unsigned char> vchForeignPub;
};

}  // namespace

TEST_F(SignTest, SignedInputsVerifyForBothTemplates) {
    auto [txFrom, txTo] = Spend({PayToKeyScript(vchWalletPub), PayToKeyHashScript(Hash160(vchWalletPub))});
    ASSERT_TRUE(SignSignature(txFrom, txTo, 0));
    // Filling in input 1 must leave input 0 valid: the digest blanks the scriptSigs of the other
    // inputs.
    ASSERT_TRUE(SignSignature(txFrom, txTo, 1));
    // A last argument of 0 accepts whichever hash type the signature carries.
    EXPECT_TRUE(VerifySignature(txFrom, txTo, 0, 0));
    EXPECT_TRUE(VerifySignature(txFrom, txTo, 1, 0));

    // Pay-to-key: the signature with its hash type byte. Pay-to-key-hash: signature, then the key.
    const std::vector<valtype> vKeySig = Pushes(txTo.vin[0].scriptSig);
    ASSERT_EQ(vKeySig.size(), 1u);
    EXPECT_EQ(vKeySig[0].back(), SIGHASH_ALL);
    // 0x30 is the tag that opens a DER-encoded signature.
    EXPECT_EQ(vKeySig[0].front(), 0x30);
    const std::vector<valtype> vHashSig = Pushes(txTo.vin[1].scriptSig);
    ASSERT_EQ(vHashSig.size(), 2u);
    EXPECT_EQ(vHashSig[0].back(), SIGHASH_ALL);
    EXPECT_EQ(vHashSig[1], vchWalletPub);
}

TEST_F(SignTest, ChangesAfterSigningBreakTheSignatures) {
    auto [txFrom, txSigned] =
        Spend({PayToKeyScript(vchWalletPub), PayToKeyHashScript(Hash160(vchWalletPub))});
    ASSERT_TRUE(SignSignature(txFrom, txSigned, 0));
    ASSERT_TRUE(SignSignature(txFrom, txSigned, 1));

    // Each change has to break both inputs, since the loop below checks 0 and 1 after every one.
    struct Tamper {
        const char* pszName;
        void (*fn)(CTransaction&);
    };
    const Tamper tampers[] = {
        {"output value", [](CTransaction& tx) { tx.vout[0].nValue += 1; }},
        {"output script", [](CTransaction& tx) { tx.vout[1].scriptPubKey.back() ^= 0x01; }},
        {"lock time", [](CTransaction& tx) { tx.nLockTime = 1; }},
        {"sequence",
         [](CTransaction& tx) {
             tx.vin[0].nSequence = 0;
             tx.vin[1].nSequence = 0;
         }},
        {"extra output", [](CTransaction& tx) { tx.vout.push_back(tx.vout[0]); }},
        {"signatures swapped",
         [](CTransaction& tx) {
             // Both are valid signatures by the same key, but over different digests.
             valtype vSig0 = Pushes(tx.vin[0].scriptSig)[0];
             // Both signatures are taken out before either scriptSig is overwritten.
             valtype vSig1 = Pushes(tx.vin[1].scriptSig)[0];
             tx.vin[0].scriptSig = CScript() << vSig1;
             // The key push is kept, so the input still matches its key hash and fails only on the
             // signature.
             tx.vin[1].scriptSig = CScript() << vSig0 << Pushes(tx.vin[1].scriptSig)[1];
         }},
        {"signature byte",
         [](CTransaction& tx) {
             // Byte 0 is the push length, so index 10 is signature byte 9. The DER header takes 4
             // bytes, which puts the flipped bit in byte 5 of R and leaves the encoding intact.
             for (CTxIn& txin : tx.vin) txin.scriptSig[10] ^= 0x01;
         }},
        {"hash type byte",
         [](CTransaction& tx) {
             for (CTxIn& txin : tx.vin) {
                 std::vector<valtype> v = Pushes(txin.scriptSig);
                 // The signature itself is untouched, but the verifier now computes the digest for
                 // SIGHASH_NONE and it no longer matches.
                 v[0].back() = SIGHASH_NONE;
                 CScript script;
                 for (const valtype& vch : v) script << vch;
                 txin.scriptSig = script;
             }
         }},
    };
    for (const Tamper& t : tampers) {
        SCOPED_TRACE(t.pszName);
        // A fresh copy each round keeps the changes from adding up and leaves txSigned intact for
        // the final checks.
        CTransaction tx = txSigned;
        t.fn(tx);
        EXPECT_FALSE(VerifySignature(txFrom, tx, 0, 0));
        EXPECT_FALSE(VerifySignature(txFrom, tx, 1, 0));
    }
    // Nothing changed: still valid.
    EXPECT_TRUE(VerifySignature(txFrom, txSigned, 0, 0));
    EXPECT_TRUE(VerifySignature(txFrom, txSigned, 1, 0));
}

TEST_F(SignTest, EveryHashTypeRoundTrips) {
    const int types[] = {SIGHASH_ALL,
                         SIGHASH_NONE,
                         SIGHASH_SINGLE,
                         SIGHASH_ALL | SIGHASH_ANYONECANPAY,
                         SIGHASH_NONE | SIGHASH_ANYONECANPAY,
                         SIGHASH_SINGLE | SIGHASH_ANYONECANPAY};
    for (int nHashType : types) {
        SCOPED_TRACE(nHashType);
        auto [txFrom, txTo] =
            Spend({PayToKeyHashScript(Hash160(vchWalletPub)), PayToKeyScript(vchWalletPub)});
        // Both inputs are signed before either is verified, so a signature that disturbed the
        // other input would show up for each type.
        for (unsigned int nIn = 0; nIn < 2; nIn++) {
            ASSERT_TRUE(SignSignature(txFrom, txTo, nIn, nHashType));
            // The type is stored as one byte: SIGHASH_ALL with SIGHASH_ANYONECANPAY ends the
            // signature with 0x81.
            EXPECT_EQ(Pushes(txTo.vin[nIn].scriptSig)[0].back(), static_cast<unsigned char>(nHashType));
        }
        for (unsigned int nIn = 0; nIn < 2; nIn++) {
            EXPECT_TRUE(VerifySignature(txFrom, txTo, nIn, 0));
            EXPECT_TRUE(VerifySignature(txFrom, txTo, nIn, nHashType));
            // A verifier that insists on another type refuses the signature.
            EXPECT_FALSE(
                VerifySignature(txFrom, txTo, nIn, nHashType == SIGHASH_ALL ? SIGHASH_NONE : SIGHASH_ALL));
        }
    }
}

TEST_F(SignTest, KeysTheWalletLacksCannotSign) {
    // A hash the wallet knows, without its private key (a watched key).
    CKey watched;
    watched.MakeNewKey();
    {
        LOCK(keyMapsLock);
        // Only the hash map gets an entry, not mapWalletKeys, so the lookup by hash succeeds and
        // the one for the private key must fail.
        mapKeyHashes[Hash160(watched.GetPubKey())] = watched.GetPubKey();
    }
    const struct {
        const char* pszName;
        CScript script;
    } cases[] = {
        {"foreign pay-to-key", PayToKeyScript(vchForeignPub)},
        {"foreign pay-to-key-hash", PayToKeyHashScript(Hash160(vchForeignPub))},
        {"watched pay-to-key", PayToKeyScript(watched.GetPubKey())},
        {"watched pay-to-key-hash", PayToKeyHashScript(Hash160(watched.GetPubKey()))},
        {"not a template", CScript() << OP_TRUE},
        {"empty script", CScript()},
        {"32-byte key push", CScript()
                                 << valtype(vchWalletPub.begin(), vchWalletPub.begin() + 32) << OP_CHECKSIG},
        {"template with extra opcode", PayToKeyScript(vchWalletPub) << OP_NOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScript scriptSig = CScript() << OP_1;
        // A non-zero hash asks for a real signature; a zero hash only asks whether the wallet
        // could sign.
        EXPECT_FALSE(BuildScriptSig(c.script, uint256(uint64_t{1}), SIGHASH_ALL, scriptSig));
        EXPECT_FALSE(IsWalletScript(c.script));

        auto [txFrom, txTo] = Spend({c.script});
        EXPECT_FALSE(SignSignature(txFrom, txTo, 0));
        // (OP_TRUE alone needs no signature at all, so only the keyed scripts stay locked.)
        if (c.script != CScript() << OP_TRUE) {
            // The empty script is checked here too: with an empty scriptSig nothing is left on the
            // stack, which counts as failure.
            EXPECT_FALSE(VerifySignature(txFrom, txTo, 0, 0));
        }
    }
}

TEST_F(SignTest, OwnershipChecksSignNothing) {
    for (const CScript& script : {PayToKeyScript(vchWalletPub), PayToKeyHashScript(Hash160(vchWalletPub))}) {
        EXPECT_TRUE(IsWalletScript(script));
        // Starts non-empty so that the check below proves BuildScriptSig cleared it.
        CScript scriptSig = CScript() << OP_1;
        EXPECT_TRUE(BuildScriptSig(script, uint256(), SIGHASH_ALL, scriptSig));
        EXPECT_TRUE(scriptSig.empty());
    }
}

// A pay-to-key script carries its key, so even a foreign one is found when only-mine is off. A key
// hash needs an entry in mapKeyHashes, and only-mine also needs the private key.
TEST_F(SignTest, FindScriptKeyWithAndWithoutOnlyMine) {
    CKey watched;
    watched.MakeNewKey();
    const std::vector<unsigned char> vchWatched = watched.GetPubKey();
    {
        LOCK(keyMapsLock);
        mapKeyHashes[Hash160(vchWatched)] = vchWatched;
    }
    const std::vector<unsigned char> vchNone;
    const struct {
        const char* pszName;
        CScript script;
        std::vector<unsigned char> vchAny;   // expected with only-mine off (empty: none)
        std::vector<unsigned char> vchMine;  // expected with only-mine on
    } cases[] = {
        {"wallet pay-to-key", PayToKeyScript(vchWalletPub), vchWalletPub, vchWalletPub},
        {"wallet pay-to-key-hash", PayToKeyHashScript(Hash160(vchWalletPub)), vchWalletPub, vchWalletPub},
        {"foreign pay-to-key", PayToKeyScript(vchForeignPub), vchForeignPub, vchNone},
        {"unknown pay-to-key-hash", PayToKeyHashScript(Hash160(vchForeignPub)), vchNone, vchNone},
        {"watched pay-to-key-hash", PayToKeyHashScript(Hash160(vchWatched)), vchWatched, vchNone},
        {"not a template", CScript() << OP_TRUE, vchNone, vchNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        for (bool fOnlyMine : {false, true}) {
            SCOPED_TRACE(fOnlyMine ? "only mine" : "any");
            const std::vector<unsigned char>& vchExpected = fOnlyMine ? c.vchMine : c.vchAny;
            // The filler byte must be gone even when no key is found: a failed lookup has to
            // return an empty vector, not leave the old content.
            std::vector<unsigned char> vchFound{0xAA};
            EXPECT_EQ(FindScriptKey(c.script, fOnlyMine, vchFound), !vchExpected.empty());
            EXPECT_EQ(vchFound, vchExpected);
        }
    }
}

TEST_F(SignTest, OutOfRangeIndicesAreRefused) {
    auto [txFrom, txTo] = Spend({PayToKeyScript(vchWalletPub)});
    // txTo has a single input, so index 1 is just past the end.
    EXPECT_FALSE(SignSignature(txFrom, txTo, 1));
    // Now the input index is valid but the output it names is not: txFrom has only output 0.
    txTo.vin[0].prevout.n = 5;
    EXPECT_FALSE(SignSignature(txFrom, txTo, 0));
}

TEST_F(SignTest, PrerequisiteScriptLeadsTheScriptSig) {
    auto [txFrom, txTo] = Spend({PayToKeyHashScript(Hash160(vchWalletPub))});
    // Five bytes: OP_NOP, a length byte and three data bytes.
    const CScript scriptPrereq = CScript() << OP_NOP << valtype{1, 2, 3};
    ASSERT_TRUE(SignSignature(txFrom, txTo, 0, SIGHASH_ALL, scriptPrereq));
    const CScript& scriptSig = txTo.vin[0].scriptSig;
    // Guards the comparison below, which reads scriptPrereq.size() bytes from scriptSig.
    ASSERT_GT(scriptSig.size(), scriptPrereq.size());
    EXPECT_TRUE(std::equal(scriptPrereq.begin(), scriptPrereq.end(), scriptSig.begin()));

    // The signature covers the prerequisite followed by the output script.
    const CScript scriptRest(scriptSig.begin() + scriptPrereq.size(), scriptSig.end());
    // The prerequisite had to be cut off first, because Pushes reports OP_NOP as a failure.
    const std::vector<valtype> vPushes = Pushes(scriptRest);
    ASSERT_EQ(vPushes.size(), 2u);
    valtype vchSig = vPushes[0];
    // Drops the hash type byte, which is not part of the signature that Verify checks.
    vchSig.pop_back();
    // The digest can be rebuilt from the signed txTo because the scriptSig already in the input is
    // not part of it.
    const uint256 hash = SignatureHash(scriptPrereq + txFrom.vout[0].scriptPubKey, txTo, 0, SIGHASH_ALL);
    EXPECT_TRUE(walletKey.Verify(hash, vchSig));
}
