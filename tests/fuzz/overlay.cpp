// Overlay addresses and descriptors from outside: any text handed to ParseOrvAddress, a key's address
// parsing back to the key, and descriptor texts checked against a fixed key, including descriptors the
// fixed key signs over fuzzed fields, which must verify and decode to those fields.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_signer.h"
#include "fuzz_util.h"
#include "overlay/address.h"
#include "overlay/descriptor.h"

namespace {

// The qualified call reaches the template in fuzz, not this function, so both entry points below
// share one signer made from the same seed.
const fuzz::FixedKeySigner& FixedSigner() { return fuzz::FixedSigner<fuzz::OVERLAY_KEY_SEED>(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)FixedSigner();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzedDataProvider in(pData, nSize);
    const fuzz::FixedKeySigner& signer = FixedSigner();
    // FuzzedDataProvider takes integers from the end of the data, so the last byte picks the case
    // and the text in front stays whole: a last byte of 4 gives 4 % 3 = 1. Empty input gives 0.
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {
            const std::string strText = in.ConsumeRemainingBytesAsString();
            OrvKey32 key{};
            (void)NormaliseOrvText(strText);
            (void)HasOrvSuffix(strText);
            if (ParseOrvAddress(strText, key)) {
                fuzz::Check(HasOrvSuffix(strText), "an address without the suffix parses");
                // The round trip starts from the parsed key and compares keys, so an accepted text
                // need not equal the canonical spelling.
                const std::string strCanonical = OrvAddressFromKey(key);
                fuzz::Check(strCanonical.size() == ORV_ADDRESS_LENGTH, "an address of the wrong length");
                OrvKey32 again{};
                fuzz::Check(ParseOrvAddress(strCanonical, again) && again == key,
                            "a key's address does not parse back to the key");
            }
            break;
        }
        case 1: {
            const std::string strText = in.ConsumeRemainingBytesAsString();
            OrvDescriptor decoded;
            if (VerifyOrvDescriptor(signer.ctx.get(), strText, signer.pubkey, decoded)) {
                fuzz::Check(decoded.pubkey == signer.pubkey, "a descriptor verified for another key");
            }
            break;
        }
        default: {
            // A backslash followed by another character ends a string early, so these two can hold
            // any bytes and be empty.
            const std::string strEnc = in.ConsumeRandomLengthString(100);
            const std::string strMeeting = in.ConsumeRandomLengthString(100);
            const uint64_t nCreated = in.ConsumeIntegral<uint64_t>();
            const std::string strDescriptor =
                BuildOrvDescriptor(signer.ctx.get(), signer.seckey, strEnc, strMeeting, nCreated);
            // An empty text means the builder refused the fields, which counts as a valid outcome.
            if (strDescriptor.empty()) break;
            OrvDescriptor decoded;
            // Verification runs for every nCreated, but its verdict counts only up to INT64_MAX.
            // At 2^63 either answer passes and decoded is not looked at.
            const bool fOk = VerifyOrvDescriptor(signer.ctx.get(), strDescriptor, signer.pubkey, decoded);
            // "created" must be a non-negative integer as JSON reads it.
            if (nCreated <= static_cast<uint64_t>(INT64_MAX)) {
                fuzz::Check(fOk, "a descriptor the key signed does not verify");
                fuzz::Check(decoded.strEnc == strEnc && decoded.strMeetingNode == strMeeting &&
                                decoded.nCreated == nCreated && decoded.pubkey == signer.pubkey,
                            "a signed descriptor decodes to other fields");
            }
            break;
        }
    }
    return 0;
}
