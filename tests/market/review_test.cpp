// Reviews and reviews.dat: the three serialized forms of a review and its hashes, the user record's disk
// form, what AcceptUserReview stores and refuses, and each bound on what a peer can make the node store.
#include "market/review.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "market_test_util.h"
#include "runtime/hash.h"
#include "support/hex.h"

namespace {

using markettest::NewKey;
using markettest::ReviewStoreTest;
using markettest::SignedReview;
using orvtest::FromHex;
using orvtest::ToHex;

// Checks reviews from their exact bytes up to the rules of the store. The plain tests compare
// serialized objects with hex written out by hand, so a change of format shows up even if writing
// and reading still agree with each other. The ReviewStoreTest cases sign reviews with fresh keys,
// pass them to AcceptUserReview and read reviews.dat back through the fixture. A signature covers
// GetHash, so a review changed after signing has to be signed again before it can be accepted.
// Refusals are checked in the stored data as well as in the return value.
template <typename T>
std::string SerializedHex(const T& obj, int nType) {
    CDataStream ss(nType, STREAM_VERSION);
    ss << obj;
    return ToHex(ss);
}

// A review with short made-up key and signature bytes, so that every byte of its forms is written out.
UserReview SmallReview() {
    UserReview review;
    review.nVersion = 1;
    review.hashReviewedUser = uint256(0x42);
    review.mapValues = {{"rating", "5"}, {"note", "ok"}};
    review.vchReviewerPubKey = {0x02, 0x03, 0x04};
    review.vchSig = {0xaa, 0xbb};
    // Not zero on purpose: the forms are read back with a received time of 0, which shows that
    // this value was left out.
    review.nReceivedTime = 1234;
    return review;
}

TEST(UserReviewTest, EachFormCarriesItsFields) {
    const std::string strVersion = "01000000";
    // The lowest byte comes first: 42, then 31 zero bytes, which are 62 hex digits.
    const std::string strUser = "42" + std::string(62, '0');
    // Keys in ascending order: "note" before "rating".
    const std::string strValues =
        "02"
        "046e6f7465"
        "026f6b"
        "06726174696e67"
        "0135";
    // Byte strings carry their length in front: 03, then 02 03 04. The map above follows the same
    // pattern: 02 entries, then 04 "note", 02 "ok", 06 "rating", 01 "5".
    const std::string strKey = "03020304";
    const std::string strSig = "02aabb";
    struct Case {
        const char* pszName;
        int nType;
        std::string strHex;
    };
    // The disk form leaves out the reviewed user, which is already part of the record's key, and
    // the hash form leaves out the signature, which is made over that hash. The hash check further
    // down picks the third row by index, so the order of the rows matters.
    const Case cases[] = {
        {"wire", 0, strVersion + strUser + strValues + strKey + strSig},
        {"disk", STREAM_DISK, strVersion + strValues + strKey + strSig},
        {"hash", STREAM_HASH, strVersion + strUser + strValues + strKey},
    };
    const UserReview review = SmallReview();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(SerializedHex(review, c.nType), c.strHex);

        // Read back: every field the form carries; the received time never travels.
        CDataStream ss(FromHex(c.strHex), c.nType);
        UserReview read;
        ss >> read;
        EXPECT_TRUE(ss.empty());
        EXPECT_EQ(read.nVersion, 1);
        // A field that the form does not carry keeps its default after reading. Code that reads
        // the disk form has to take the reviewed user from elsewhere.
        EXPECT_EQ(read.hashReviewedUser, c.nType == STREAM_DISK ? uint256() : review.hashReviewedUser);
        EXPECT_EQ(read.mapValues, review.mapValues);
        EXPECT_EQ(read.vchReviewerPubKey, review.vchReviewerPubKey);
        EXPECT_EQ(read.vchSig, c.nType == STREAM_HASH ? std::vector<unsigned char>() : review.vchSig);
        EXPECT_EQ(read.nReceivedTime, 0u);
    }

    // The review hash is the double SHA-256 of the hash form; the reviewer's user hash that of the key.
    EXPECT_EQ(review.GetHash(), Hash256(FromHex(cases[2].strHex)));
    // substr(2) drops the two hex digits of the length byte, so the hash runs over the bare key 02
    // 03 04.
    EXPECT_EQ(review.ReviewerHash(), Hash256(FromHex(strKey.substr(2))));
    // A new signature leaves the hash as it was, while a changed value does not. The store's
    // refusal of a review signed a second time rests on this.
    UserReview resigned = review;
    resigned.vchSig = {0x01};
    EXPECT_EQ(resigned.GetHash(), review.GetHash());
    resigned.mapValues["rating"] = "4";
    EXPECT_NE(resigned.GetHash(), review.GetHash());
}

TEST(ReviewUserTest, DiskFormIsTheStreamVersionThenTheFourLists) {
    ReviewUser user;
    // 0x0302 has two different bytes, so the expected 02 03 shows that marks are written low byte
    // first.
    user.vMarksIn = {1, 0x0302};
    user.vMarksPending = {3};
    user.vMarksOut = {1};
    user.vReviewedUsers = {uint256(7)};
    const std::string strHex =
        "65000000"
        "02"
        "0100"
        "0203"
        "01"
        "0300"
        "01"
        "0100"
        "01"
        "07" +
        std::string(62, '0');
    // The hex opens with the version, 0x65 = 101, in four bytes. Each list follows with its own
    // count: two held marks, one pending, one passed on and one reviewed user of 32 bytes.
    EXPECT_EQ(SerializedHex(user, STREAM_DISK), strHex);
    CDataStream ss(FromHex(strHex), STREAM_DISK);
    ReviewUser read;
    ss >> read;
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(read.vMarksIn, user.vMarksIn);
    EXPECT_EQ(read.vMarksPending, user.vMarksPending);
    EXPECT_EQ(read.vMarksOut, user.vMarksOut);
    EXPECT_EQ(read.vReviewedUsers, user.vReviewedUsers);
}

TEST_F(ReviewStoreTest, AnAcceptedReviewIsFiledUnderItsUserAndLinksItsReviewer) {
    const CKey key = NewKey();
    const uint256 hashUser(0x5151);
    UserReview review = SignedReview(key, hashUser, {{"rating", "5"}});
    // Taken before the call, so it is a lower bound for the received time that AcceptUserReview
    // writes into the review.
    const int64_t nBefore = NowSeconds();
    ASSERT_TRUE(AcceptUserReview(review));
    EXPECT_GE(review.nReceivedTime, static_cast<uint32_t>(nBefore));

    // The record holds the review in disk form, under ("reviews", user).
    const auto records = AllRecords();
    // The name is written with its length, 07 for "reviews", and the user hash follows as 32 bare
    // bytes. The value is a list, so a count of 01 stands before the single review.
    const std::string strKey = "07" + ToHex(std::string("reviews")) + ToHex(hashUser);
    ASSERT_EQ(records.count(strKey), 1u);
    EXPECT_EQ(records.at(strKey), "01" + SerializedHex(review, STREAM_DISK));
    const std::vector<UserReview> vStored = StoredReviews(hashUser);
    ASSERT_EQ(vStored.size(), 1u);
    EXPECT_EQ(vStored[0].GetHash(), review.GetHash());

    // A reviewer without a record gains one naming the reviewed user; the reviewed user holds mark 0.
    EXPECT_EQ(StoredUser(review.ReviewerHash()).vReviewedUsers, std::vector<uint256>{hashUser});
    const ReviewUser reviewed = StoredUser(hashUser);
    EXPECT_EQ(reviewed.vMarksIn, std::vector<uint16_t>{0});
    EXPECT_TRUE(reviewed.vMarksOut.empty());
    EXPECT_TRUE(reviewed.vReviewedUsers.empty());
}

TEST_F(ReviewStoreTest, ABadKeyOrSignatureStoresNothing) {
    const CKey key = NewKey();
    const uint256 hashUser(0x77);
    // One accepted review by the same key for the same user comes first, so both records already
    // exist and a refused review that altered either would show in the dump.
    UserReview earlier = SignedReview(key, hashUser, {{"n", "1"}});
    ASSERT_TRUE(AcceptUserReview(earlier));
    const auto recordsBefore = AllRecords();

    struct Case {
        const char* pszName;
        void (*tamper)(UserReview&);
    };
    // Each row breaks one thing in a review that was valid when signed. Index 64 is the last byte
    // of an uncompressed 65-byte key; flipping a bit there changes Y while X stays, which takes
    // the point off the curve. A changed reviewed user fails because the signed hash covers that
    // field.
    const Case cases[] = {
        {"signed over other values", [](UserReview& r) { r.mapValues["rating"] = "1"; }},
        {"signature byte flipped", [](UserReview& r) { r.vchSig[10] ^= 0x01; }},
        {"signature missing", [](UserReview& r) { r.vchSig.clear(); }},
        {"key not a curve point", [](UserReview& r) { r.vchReviewerPubKey[64] ^= 0x01; }},
        {"key missing", [](UserReview& r) { r.vchReviewerPubKey.clear(); }},
        {"other reviewed user", [](UserReview& r) { r.hashReviewedUser = uint256(0x78); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Signed anew for each case, so no damage carries over from the row before.
        UserReview review = SignedReview(key, hashUser, {{"rating", "5"}});
        c.tamper(review);
        EXPECT_FALSE(AcceptUserReview(review));
        EXPECT_EQ(AllRecords(), recordsBefore);
    }
}

TEST_F(ReviewStoreTest, ReviewsOfOneUserAreKeptInArrivalOrder) {
    const uint256 hashUser(0x99);
    UserReview first = SignedReview(NewKey(), hashUser, {{"rating", "2"}});
    UserReview second = SignedReview(NewKey(), hashUser, {{"rating", "4"}});
    ASSERT_TRUE(AcceptUserReview(first));
    ASSERT_TRUE(AcceptUserReview(second));
    const std::vector<UserReview> vStored = StoredReviews(hashUser);
    // Fatal, because both elements are indexed below.
    ASSERT_EQ(vStored.size(), 2u);
    EXPECT_EQ(vStored[0].GetHash(), first.GetHash());
    EXPECT_EQ(vStored[1].GetHash(), second.GetHash());
}

TEST_F(ReviewStoreTest, AStoredReviewIsNeverStoredAgain) {
    const CKey key = NewKey();
    const uint256 hashUser(0xABC);
    UserReview review = SignedReview(key, hashUser, {{"rating", "3"}});
    ASSERT_TRUE(AcceptUserReview(review));
    const auto recordsAfterFirst = AllRecords();

    // Again; signed again (another valid signature of the same review); and after the environment was
    // closed and opened again, as across a restart.
    UserReview again = review;
    UserReview resigned = review;
    // The new signature is valid for the same hash, so the refusal below comes from the review
    // being known already and not from a bad signature.
    ASSERT_TRUE(key.Sign(resigned.GetHash(), resigned.vchSig));
    EXPECT_FALSE(AcceptUserReview(again));
    EXPECT_FALSE(AcceptUserReview(resigned));
    DBFlush(true);
    EXPECT_FALSE(AcceptUserReview(again));
    EXPECT_EQ(AllRecords(), recordsAfterFirst);
    EXPECT_EQ(StoredReviews(hashUser).size(), 1u);
    // The reviewer's links did not grow either, so repeating a review cannot use up the room in
    // that list.
    EXPECT_EQ(StoredUser(review.ReviewerHash()).vReviewedUsers.size(), 1u);
}

// A review padded until its wire form is exactly nSize bytes (the signature's length varies, so it is
// signed again until it fits).
UserReview ReviewOfWireSize(const CKey& key, const uint256& hashUser, size_t nSize) {
    UserReview review = SignedReview(key, hashUser, {{"text", ""}});
    for (int nTry = 0; nTry < 20; ++nTry) {
        const size_t nNow = SerializedLength(review, 0);
        if (nNow == nSize) return review;
        std::string& strText = review.mapValues["text"];
        // Corrects the text by the difference in either direction: with a target of 1000 and a
        // present size of 1002 the text loses two bytes. One pass may not be enough, since a
        // longer text can need a wider length prefix and the new signature can differ in length.
        // The target has to be at least the size of the review with an empty text.
        strText.resize(strText.size() + nSize - nNow);
        EXPECT_TRUE(key.Sign(review.GetHash(), review.vchSig));
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the caller asserts the size again.
    ADD_FAILURE() << "no review of " << nSize << " bytes";
    return review;
}

TEST_F(ReviewStoreTest, AReviewAboveTheSizeLimitIsRefused) {
    const CKey key = NewKey();
    struct Case {
        size_t nSize;
        bool fAccepted;
    };
    // The limit itself is still accepted; one byte more is refused.
    const Case cases[] = {
        {MAX_REVIEW_SIZE, true}, {MAX_REVIEW_SIZE + 1, false}, {4 * MAX_REVIEW_SIZE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nSize);
        // A different user for each size, so the count read back belongs to this case alone.
        const uint256 hashUser(1000 + c.nSize);
        UserReview review = ReviewOfWireSize(key, hashUser, c.nSize);
        ASSERT_EQ(SerializedLength(review, 0), c.nSize);
        EXPECT_EQ(AcceptUserReview(review), c.fAccepted);
        EXPECT_EQ(StoredReviews(hashUser).size(), c.fAccepted ? 1u : 0u);
    }
}

TEST_F(ReviewStoreTest, AUsersListStopsGrowingAtItsCap) {
    const CKey key = NewKey();
    const uint256 hashUser(0xF00D);
    for (size_t i = 0; i < MAX_REVIEWS_PER_USER; ++i) {
        // The changing number gives each review its own hash; with equal values the second one
        // would be refused as already stored.
        UserReview review = SignedReview(key, hashUser, {{"n", std::to_string(i)}});
        ASSERT_TRUE(AcceptUserReview(review)) << i;
    }
    // Signed by a new key with no links yet, so the refusal can only come from the reviewed user's
    // full list.
    UserReview oneMore = SignedReview(NewKey(), hashUser, {{"n", "last"}});
    EXPECT_FALSE(AcceptUserReview(oneMore));
    EXPECT_EQ(StoredReviews(hashUser).size(), MAX_REVIEWS_PER_USER);
    EXPECT_TRUE(StoredUser(oneMore.ReviewerHash()).vReviewedUsers.empty());
    // Other users still take reviews.
    UserReview other = SignedReview(NewKey(), uint256(0xF00E), {{"n", "x"}});
    EXPECT_TRUE(AcceptUserReview(other));
}

TEST_F(ReviewStoreTest, AReviewersLinksStopGrowingAtTheirCap) {
    const CKey key = NewKey();
    // The same value as ReviewerHash() gives for this key, which lets the reviewer's record be
    // stored before any review exists.
    const uint256 hashReviewer = Hash256(key.GetPubKey());
    ReviewUser reviewer;
    // Filled directly to one below the cap, which saves accepting that many reviews. The entries
    // may repeat, since it is the length of the list that is tested. The link to 0xD1 then takes
    // the last place.
    reviewer.vReviewedUsers.assign(MAX_REVIEWED_USERS - 1, uint256(0xD0));
    StoreUser(hashReviewer, reviewer);

    UserReview last = SignedReview(key, uint256(0xD1), {{"n", "1"}});
    ASSERT_TRUE(AcceptUserReview(last));
    EXPECT_EQ(StoredUser(hashReviewer).vReviewedUsers.size(), MAX_REVIEWED_USERS);

    // Full: the review is not stored either, so no stored review lacks its link.
    UserReview beyond = SignedReview(key, uint256(0xD2), {{"n", "2"}});
    EXPECT_FALSE(AcceptUserReview(beyond));
    EXPECT_TRUE(StoredReviews(uint256(0xD2)).empty());
    EXPECT_EQ(StoredUser(hashReviewer).vReviewedUsers.size(), MAX_REVIEWED_USERS);
}

TEST_F(ReviewStoreTest, AFullReviewsFileTakesNoMoreReviews) {
    UserReview first = SignedReview(NewKey(), uint256(0xE1), {{"n", "1"}});
    ASSERT_TRUE(AcceptUserReview(first));
    {
        LOCK(csReviews);
        // Sets the bound to the present size, and a file that has reached its bound counts as
        // full. The lock is held just for the assignment and ends with the block, before the next
        // review is offered.
        nMaxReviewsFileBytes = FileBytes();
    }
    const auto recordsFull = AllRecords();
    UserReview second = SignedReview(NewKey(), uint256(0xE2), {{"n", "2"}});
    EXPECT_FALSE(AcceptUserReview(second));
    EXPECT_EQ(AllRecords(), recordsFull);

    // The bound holds across a restart, since it is the file's own size; below it reviews are stored again.
    DBFlush(true);
    EXPECT_FALSE(AcceptUserReview(second));
    {
        LOCK(csReviews);
        // One byte above the present size is enough to open the store again: a file of 8192 bytes
        // is full at a bound of 8192 but not at 8193.
        nMaxReviewsFileBytes = FileBytes() + 1;
    }
    EXPECT_TRUE(AcceptUserReview(second));
    // Holds the default bound at 64 MiB, 67108864 bytes, so changing the constant has to be a
    // deliberate step here too.
    EXPECT_EQ(MAX_REVIEWS_FILE_BYTES, 64u * 1024 * 1024);
}

}  // namespace
