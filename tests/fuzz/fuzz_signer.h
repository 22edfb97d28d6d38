// The fixed overlay key the descriptor targets sign with: one per seed, loaded on first use and kept for
// the life of the process.
#pragma once

#include "fuzz_util.h"
#include "overlay/schnorr.h"

namespace fuzz {

struct FixedKeySigner {
    CSecpContext ctx = MakeOrvSigningContext();
    OrvKey32 seckey;
    OrvKey32 pubkey{};
    explicit FixedKeySigner(unsigned char nSeed) : seckey(FixedBytes32(nSeed)) {
        Check(ctx && OrvXOnlyFromSecret(ctx.get(), seckey, pubkey), "the fixed key does not load");
    }
};

// The signer of the key FixedBytes32(nSeed); a target uses one seed only.
template <unsigned char nSeed>
const FixedKeySigner& FixedSigner() {
    static const FixedKeySigner signer(nSeed);
    return signer;
}

}  // namespace fuzz
