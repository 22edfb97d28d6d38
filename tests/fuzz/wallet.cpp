// What the wallet reads from its user: key import files (into a wallet without wallet.dat, whose key
// records go nowhere), private and public key bytes, addresses, big numbers in their text and script
// forms, amounts and recovery phrases. Byte 0 chooses the parser; each parsed value must write back to a
// form that parses to the same value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "consensus/address.h"
#include "consensus/key.h"
#include "fuzz_util.h"
#include "runtime/bignum.h"
#include "runtime/hash.h"
#include "runtime/util.h"
#include "wallet/bip32.h"
#include "wallet/bip39.h"
#include "wallet/keystore.h"
#include "wallet/walletcmd.h"
#include "wallet/walletdb.h"

namespace {

// The text goes through a real file because ImportWallet takes a path. Wallet state is reset
// before and after, so keys imported from one input do not carry over into the next.
void ImportFile(const std::string& strText) {
    const std::string strPath = fuzz::TempDir() + "/import.txt";
    fuzz::WriteFile(strPath, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(strText.data()),
                                                            strText.size()));
    ResetWalletState();
    // Reports every key record as written while storing nothing, so the import carries on as if
    // each key had been saved.
    wallethooks::WriteKeyRecord.Install(
        [](const std::vector<unsigned char>&, const CPrivKey&) { return KeyRecordWrite::Written; });
    int nAdded = 0, nPresent = 0;
    // Any text must be accepted, so lines that hold no usable key may not make the import fail as
    // a whole.
    fuzz::Check(ImportWallet(strPath, nAdded, nPresent), "a readable import file is refused");
    fuzz::Check(nAdded >= 0 && nPresent >= 0, "negative import counts");
    ResetWalletState();
}

// Splits the input into three independent parts. The lengths are upper bounds: a short input
// leaves the later parts shorter or empty.
void Keys(FuzzedDataProvider& in) {
    const std::vector<unsigned char> vchPriv = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(0, 300));
    const std::vector<unsigned char> vchPub = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(0, 80));
    const std::string strAddress = in.ConsumeRemainingBytesAsString();
    // A key_error ends only the key checks; the address and base58 checks below still run on the
    // same input.
    try {
        CKey key;
        if (key.SetPrivKey(CPrivKey(vchPriv.begin(), vchPriv.end()))) {
            const std::vector<unsigned char> vchOwn = key.GetPubKey();
            CKey pub;
            fuzz::Check(pub.SetPubKey(vchOwn), "a key's own public key is refused");
            uint160 hash;
            fuzz::Check(KeyHashFromAddress(AddressFromPubKey(vchOwn), hash) && hash == Hash160(vchOwn),
                        "a key's address does not lead back to its hash");
        }
        CKey pub;
        if (pub.SetPubKey(vchPub)) (void)AddressFromPubKey(vchPub);
    } catch (const key_error&) {
    }
    uint160 hash;
    // One text is offered to three decoders in turn, and each may refuse it. Only a decoded value
    // has to survive encoding and decoding again.
    if (KeyHashFromAddress(strAddress, hash)) {
        const std::string strCanonical = AddressFromKeyHash(hash);
        uint160 again;
        fuzz::Check(KeyHashFromAddress(strCanonical, again) && again == hash, "an address does not read back");
    }
    std::vector<unsigned char> vchDecoded;
    if (DecodeBase58(strAddress, vchDecoded)) {
        std::vector<unsigned char> vchAgain;
        fuzz::Check(DecodeBase58(EncodeBase58(vchDecoded), vchAgain) && vchAgain == vchDecoded,
                    "base58 does not read back");
    }
    // This form also needs a matching checksum, which arbitrary text seldom has, so a seed corpus
    // with real addresses helps to reach the check.
    if (DecodeBase58Check(strAddress, vchDecoded)) {
        std::vector<unsigned char> vchAgain;
        fuzz::Check(DecodeBase58Check(EncodeBase58Check(vchDecoded), vchAgain) && vchAgain == vchDecoded,
                    "checked base58 does not read back");
    }
}

void BigNumbers(FuzzedDataProvider& in) {
    const uint32_t nCompact = in.ConsumeIntegral<uint32_t>();
    const std::vector<unsigned char> vchScript = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(0, 64));
    const std::string strHex = in.ConsumeRemainingBytesAsString();
    // SetHex gives no verdict here, so whatever number it makes of malformed text is the one that
    // must survive the round trip.
    CBigNum bnHex;
    bnHex.SetHex(strHex);
    CBigNum bnBack;
    bnBack.SetHex(bnHex.GetHex());
    fuzz::Check(bnBack == bnHex, "a number's hex does not read back");
    (void)bnHex.ToString();
    (void)bnHex.GetInt();
    // Numbers are compared, not bytes, because several encodings can mean the same number: 01 and
    // 01 00 are both 1 in the usual little-endian script form.
    const CBigNum bnScript = CBigNum::FromScriptBytes(vchScript);
    fuzz::Check(CBigNum::FromScriptBytes(bnScript.ToScriptBytes()) == bnScript, "script number bytes do not read back");
    // Compact targets are not unique either: 0x04001234 and 0x03123400 both stand for 0x123400, so
    // comparing the raw 32-bit values would fail on a correct conversion.
    const CBigNum bnCompact = CBigNum::FromCompactTarget(nCompact);
    fuzz::Check(CBigNum::FromCompactTarget(bnCompact.ToCompactTarget()) == bnCompact,
                "a compact target does not read back");
}

// Compares amounts rather than texts, since FormatAmount may spell the same amount differently
// from the input.
void Amount(const std::string& strText) {
    int64_t nAmount = 0;
    if (!ParseAmount(strText, nAmount)) return;
    int64_t nAgain = 0;
    const std::string strFormatted = FormatAmount(nAmount);
    fuzz::Check(ParseAmount(strFormatted, nAgain) && nAgain == nAmount, "a formatted amount does not parse back");
}

void Phrase(FuzzedDataProvider& in) {
    std::string strError;
    if (in.ConsumeBool()) {
        // BIP39 allows 16, 20, 24, 28 or 32 bytes of entropy; the range up to 36 also tries
        // lengths on both sides that must be refused.
        const std::vector<unsigned char> vchEntropy = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(0, 36));
        SecureBytes vchPhrase;
        if (!EntropyToMnemonic(vchEntropy, vchPhrase, strError)) return;
        SecureBytes vchNormalised;
        // A generated phrase must already be in normal form, so normalising it may not change a
        // byte.
        fuzz::Check(CheckMnemonic(PhraseText(vchPhrase), vchNormalised, strError) && vchNormalised == vchPhrase,
                    "a phrase made from entropy does not check");
        return;
    }
    const std::string strPhrase = in.ConsumeRemainingBytesAsString();
    SecureBytes vchNormalised;
    if (!CheckMnemonic(strPhrase, vchNormalised, strError)) return;
    SecureBytes vchAgain;
    // Normalising must settle after one pass: the normalised phrase has to be accepted and come
    // back unchanged.
    fuzz::Check(CheckMnemonic(PhraseText(vchNormalised), vchAgain, strError) && vchAgain == vchNormalised,
                "a normalised phrase does not check again");
    SecureBytes vchSeed, vchMaster, vchChain, vchChild, vchChildChain;
    // The seed is made from the phrase as typed, not from its normalised form, so MnemonicToSeed
    // must accept every spelling that CheckMnemonic accepts.
    fuzz::Check(MnemonicToSeed(strPhrase, "", vchSeed, strError) && vchSeed.size() == 64, "a valid phrase gives no seed");
    // Either derivation step may report failure, as BIP32 allows for out-of-range results. Only a
    // child reported as derived must be a usable scalar.
    if (MasterKeyFromSeed(vchSeed, vchMaster, vchChain, strError)) {
        if (DeriveHardenedChild(vchMaster, vchChain, 0, vchChild, vchChildChain, strError))
            fuzz::Check(IsValidSecretScalar(vchChild), "a derived key is not a usable scalar");
    }
}

}  // namespace

// The temporary directory has to be in place before the first input, because ImportFile writes its
// file there.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UseTempDataDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzedDataProvider in(pData, nSize);
    // The choice comes from the last byte of the input: 7 gives 7 % 5 = 2 and runs BigNumbers.
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            ImportFile(in.ConsumeRemainingBytesAsString());
            break;
        case 1:
            Keys(in);
            break;
        case 2:
            BigNumbers(in);
            break;
        case 3:
            Amount(in.ConsumeRemainingBytesAsString());
            break;
        default:
            Phrase(in);
            break;
    }
    return 0;
}
