// "review" messages of the market: any payload read and filed through the review seam as the protocol
// handler does, reviews the target signs (a few fixed reviewer keys, a few reviewed users, so that marks
// spread along links), and user records read back and given marks. reviews.dat lives in a temporary
// data directory and is held to a small bound, so stored reviews carry over between inputs only that far.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "consensus/key.h"
#include "fuzz_util.h"
#include "market/review.h"
#include "net/protocol_handler.h"
#include "runtime/hash.h"
#include "runtime/sync.h"

namespace {

constexpr size_t KEY_COUNT = 4;

const std::array<CKey, KEY_COUNT>& ReviewerKeys() {
    static const std::array<CKey, KEY_COUNT> keys = [] {
        std::array<CKey, KEY_COUNT> a;
        for (size_t i = 0; i < KEY_COUNT; ++i) {
            unsigned char ab[32] = {};
            ab[31] = static_cast<unsigned char>(i + 1);
            fuzz::Check(a[i].SetSecretScalar(ab), "a fixed reviewer key does not load");
        }
        return a;
    }();
    return keys;
}

void WireReview(const std::vector<unsigned char>& vchPayload) {
    CDataStream ss(vchPayload, 0, STREAM_VERSION);
    uint256 hash;
    try {
        (void)nethooks::AcceptReview(ss, hash);
    } catch (const std::ios_base::failure&) {
        // A short or malformed payload: the protocol handler reports it and goes on.
    }
    fuzz::RoundTrip<UserReview>(vchPayload, 0, STREAM_VERSION);
    fuzz::RoundTrip<UserReview>(vchPayload, STREAM_DISK, STREAM_VERSION);
}

void SignedReview(FuzzedDataProvider& in) {
    const CKey& key = ReviewerKeys()[in.ConsumeIntegralInRange<size_t>(0, KEY_COUNT - 1)];
    UserReview review;
    // The reviewed user: another reviewer (a link marks follow) or a made-up hash.
    const size_t nUser = in.ConsumeIntegralInRange<size_t>(0, KEY_COUNT);
    review.hashReviewedUser = nUser < KEY_COUNT ? Hash256(ReviewerKeys()[nUser].GetPubKey())
                                                : Hash256(in.ConsumeBytesAsString(8));
    while (in.remaining_bytes() > 0 && review.mapValues.size() < 8)
        review.mapValues[in.ConsumeRandomLengthString(20)] = in.ConsumeRandomLengthString(40);
    review.vchReviewerPubKey = key.GetPubKey();
    fuzz::Check(key.Sign(review.GetHash(), review.vchSig), "signing a review failed");
    (void)AcceptUserReview(review);
}

void UserMarks(FuzzedDataProvider& in) {
    ReviewUser user;
    const std::vector<unsigned char> vchRecord = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(0, 512));
    if (!fuzz::RoundTrip(vchRecord, STREAM_DISK, STREAM_VERSION, &user)) user = ReviewUser();
    // AddMark's own rules presume a record it wrote: marks held sorted.
    std::sort(user.vMarksIn.begin(), user.vMarksIn.end());
    while (in.remaining_bytes() >= 3) {
        const uint16_t m = in.ConsumeIntegral<uint16_t>();
        AddMark(user, m, in.ConsumeBool());
        fuzz::Check(std::is_sorted(user.vMarksIn.begin(), user.vMarksIn.end()), "held marks out of order");
        fuzz::Check(std::binary_search(user.vMarksIn.begin(), user.vMarksIn.end(), m) ||
                        std::find(user.vMarksPending.begin(), user.vMarksPending.end(), m) != user.vMarksPending.end(),
                    "an added mark is neither held nor pending");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UseTempDataDir();
    InstallMarketSeams();
    (void)ReviewerKeys();
    LOCK(csReviews);
    nMaxReviewsFileBytes = 2 * 1024 * 1024;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzedDataProvider in(pData, nSize);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            WireReview(in.ConsumeRemainingBytes<unsigned char>());
            break;
        case 1:
            SignedReview(in);
            break;
        default:
            UserMarks(in);
            break;
    }
    return 0;
}
