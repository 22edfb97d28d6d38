// Helpers for the market tests: reviews signed with fresh keys, a fresh data directory (and so a fresh
// reviews.dat) around each test with the store's bound put back afterwards, and the stored records read
// back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "consensus/key.h"
#include "market/review.h"
#include "runtime/options.h"
#include "runtime/util.h"
#include "storage/db.h"
#include "support/db_records.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace markettest {

// A fresh secp256k1 key pair.
inline CKey NewKey() {
    CKey key;
    key.MakeNewKey();
    return key;
}

// A review of hashUser with the values, signed by key.
inline UserReview SignedReview(const CKey& key, const uint256& hashUser,
                               const std::map<std::string, std::string>& mapValues) {
    UserReview review;
    review.hashReviewedUser = hashUser;
    review.mapValues = mapValues;
    review.vchReviewerPubKey = key.GetPubKey();
    EXPECT_TRUE(key.Sign(review.GetHash(), review.vchSig));
    return review;
}

// Each test gets its own data directory, so its own database environment and reviews.dat; debug.log stays
// in the suite's directory.
class ReviewStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvtest::UseTestDataDir();
        LogFilePath();  // fixed now, before the data directory changes
        DBFlush(true);
        strSavedDataDir = strDataDir;
        strDataDir = dir.path();
        LOCK(csReviews);
        nMaxReviewsFileBytes = MAX_REVIEWS_FILE_BYTES;
    }
    void TearDown() override {
        DBFlush(true);
        strDataDir = strSavedDataDir;
        LOCK(csReviews);
        nMaxReviewsFileBytes = MAX_REVIEWS_FILE_BYTES;
    }

    // The reviews stored under hashUser, in order.
    static std::vector<UserReview> StoredReviews(const uint256& hashUser) {
        CReviewDB db;
        std::vector<UserReview> vReviews;
        EXPECT_TRUE(db.ReadReviews(hashUser, vReviews));
        return vReviews;
    }
    static ReviewUser StoredUser(const uint256& hashUser) {
        CReviewDB db;
        ReviewUser user;
        EXPECT_TRUE(db.ReadUser(hashUser, user));
        return user;
    }
    static void StoreUser(const uint256& hashUser, const ReviewUser& user) {
        CReviewDB db;
        ASSERT_TRUE(db.WriteUser(hashUser, user));
    }
    // Every record of reviews.dat, key hex -> value hex.
    static std::map<std::string, std::string> AllRecords() {
        CReviewDB db;
        return orvtest::DumpRecords(db);
    }
    uint64_t FileBytes() const { return std::filesystem::file_size(dir.file("reviews.dat")); }

    orvtest::TempDir dir;
    std::string strSavedDataDir;
};

}  // namespace markettest
