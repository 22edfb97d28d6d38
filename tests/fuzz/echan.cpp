// Encrypted-channel frames as they arrive: OpenFrame on the body of a frame under a fixed key must refuse
// anything it cannot authenticate, and a frame sealed from the input's bytes must open to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "overlay/echan.h"

namespace {

const CEchanKey& FixedKey() {
    static const CEchanKey key(fuzz::FixedBytes32(fuzz::ECHAN_KEY_SEED));
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Check(EchanReady(), "libsodium does not start");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::span<const unsigned char> input(pData, nSize);

    // The input as a received body (what follows the length field).
    std::vector<unsigned char> vPlain;
    if (OpenFrame(FixedKey(), input, vPlain)) {
        fuzz::Check(nSize >= ECHAN_MIN_FRAME_LENGTH && vPlain.size() == nSize - ECHAN_MIN_FRAME_LENGTH,
                    "an opened frame of the wrong length");
    } else {
        fuzz::Check(vPlain.empty(), "a refused frame leaves plaintext");
    }

    // The input as plaintext: sealed, then opened from the sealed body, with and without one flipped bit.
    const std::vector<unsigned char> vFrame = SealFrame(FixedKey(), input);
    fuzz::Check(vFrame.size() == nSize + ECHAN_MIN_FRAME_LENGTH + ECHAN_LENGTH_BYTES, "a sealed frame's size");
    const uint32_t nLength = (uint32_t{vFrame[0]} << 24) | (uint32_t{vFrame[1]} << 16) |
                             (uint32_t{vFrame[2]} << 8) | uint32_t{vFrame[3]};
    fuzz::Check(nLength == vFrame.size() - ECHAN_LENGTH_BYTES, "a sealed frame's length field");
    const std::span<const unsigned char> body(vFrame.data() + ECHAN_LENGTH_BYTES, nLength);
    std::vector<unsigned char> vOpened;
    fuzz::Check(OpenFrame(FixedKey(), body, vOpened) && vOpened == std::vector<unsigned char>(input.begin(), input.end()),
                "a sealed frame does not open to its plaintext");
    if (nSize > 0) {
        std::vector<unsigned char> vTampered(body.begin(), body.end());
        vTampered[pData[0] % vTampered.size()] ^= static_cast<unsigned char>(1u << (pData[nSize - 1] % 8));
        fuzz::Check(!OpenFrame(FixedKey(), vTampered, vOpened), "a tampered frame opens");
    }
    return 0;
}
