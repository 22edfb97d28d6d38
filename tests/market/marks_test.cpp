// Reputation marks: AddMark on one user record, and SpreadMarks along the review links in reviews.dat,
// with the bounds on what one walk reads and adds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "market/review.h"
#include "market_test_util.h"

namespace {

using markettest::ReviewStoreTest;
using Marks = std::vector<uint16_t>;

// Checks how reputation marks settle on one user record and how they move along review links. The
// AddMark cases stay in memory: UserWith builds a record from its held, pending and passed-on
// lists, and the three lists are compared after the call. The SpreadMarks cases run on the
// fixture's fresh reviews.dat, where ChainOfUsers writes linked users before the walk starts and
// StoredUser reads them back. Where a walk must leave the file alone, dumps of the whole file from
// before and after are compared.
ReviewUser UserWith(Marks vIn, Marks vPending, Marks vOut) {
    ReviewUser user;
    user.vMarksIn = std::move(vIn);
    user.vMarksPending = std::move(vPending);
    user.vMarksOut = std::move(vOut);
    return user;
}

TEST(AddMarkTest, DeterministicCases) {
    struct Case {
        const char* pszName;
        ReviewUser user;
        uint16_t m;
        bool fOrigin;
        Marks vIn, vPending, vOut;  // afterwards
    };
    // The origin flag decides when marks were passed on before: with {1} already out, origin mark
    // 4 goes out at once, while mark 7 without the flag waits in the pending list. Held lists stay
    // in ascending order, so 4 lands between 1 and 9.
    const Case cases[] = {
        {"a held mark changes nothing", UserWith({2, 5}, {}, {5}), 5, false, {2, 5}, {}, {5}},
        {"a held mark changes nothing, even as origin", UserWith({2, 5}, {}, {5}), 2, true, {2, 5}, {}, {5}},
        {"a pending mark changes nothing", UserWith({2}, {9}, {2}), 9, false, {2}, {9}, {2}},
        {"mark 0 is held at once and not passed on", UserWith({3}, {}, {}), 0, false, {0, 3}, {}, {}},
        {"an origin mark is held and passed on", UserWith({1, 9}, {}, {1}), 4, true, {1, 4, 9}, {}, {1, 4}},
        {"with nothing passed on yet the first mark moves at once",
         UserWith({0}, {}, {}),
         7,
         false,
         {0, 7},
         {},
         {7}},
        {"with marks passed on a single pending mark waits", UserWith({1}, {}, {1}), 7, false, {1}, {7}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ReviewUser user = c.user;
        AddMark(user, c.m, c.fOrigin);
        EXPECT_EQ(user.vMarksIn, c.vIn);
        EXPECT_EQ(user.vMarksPending, c.vPending);
        EXPECT_EQ(user.vMarksOut, c.vOut);
    }
}

TEST(AddMarkTest, ASecondPendingMarkMergesBothAndPassesOneOnAtRandom) {
    bool fSawEach[2] = {false, false};
    // The choice is random, so rounds repeat until both outcomes were seen. If the choice is even,
    // 200 rounds miss one of them with a chance of 2^-199, so a failure means the choice is stuck.
    for (int i = 0; i < 200 && !(fSawEach[0] && fSawEach[1]); ++i) {
        ReviewUser user = UserWith({1, 8}, {}, {1});
        AddMark(user, 9, false);
        AddMark(user, 4, false);
        EXPECT_EQ(user.vMarksIn, (Marks{1, 4, 8, 9}));
        EXPECT_TRUE(user.vMarksPending.empty());
        // Must be fatal, since the lines below index the second element.
        ASSERT_EQ(user.vMarksOut.size(), 2u);
        EXPECT_EQ(user.vMarksOut[0], 1);
        ASSERT_TRUE(user.vMarksOut[1] == 9 || user.vMarksOut[1] == 4) << user.vMarksOut[1];
        fSawEach[user.vMarksOut[1] == 4 ? 1 : 0] = true;
    }
    EXPECT_TRUE(fSawEach[0] && fSawEach[1]) << "the passed-on mark is always the same one";
}

class SpreadMarksTest : public ReviewStoreTest {
protected:
    // Users 1..nCount, each having reviewed the next (and the last the first, with fRing).
    static std::vector<uint256> ChainOfUsers(size_t nCount, bool fRing = false) {
        std::vector<uint256> vUsers;
        for (size_t i = 1; i <= nCount; ++i) vUsers.push_back(uint256(0x10000 + i));
        CReviewDB db;
        for (size_t i = 0; i < nCount; ++i) {
            ReviewUser user;
            // Three users give the links 1 -> 2 -> 3, and the last user's list stays empty unless
            // fRing points it back at the first.
            if (i + 1 < nCount) user.vReviewedUsers = {vUsers[i + 1]};
            if (i + 1 == nCount && fRing) user.vReviewedUsers = {vUsers[0]};
            EXPECT_TRUE(db.WriteUser(vUsers[i], user));
        }
        return vUsers;
    }
};

TEST_F(SpreadMarksTest, MarkZeroStopsAtTheFirstUser) {
    const std::vector<uint256> vUsers = ChainOfUsers(2);
    ASSERT_TRUE(SpreadMarks(vUsers[0], {0}, false));
    EXPECT_EQ(StoredUser(vUsers[0]).vMarksIn, Marks{0});
    EXPECT_TRUE(StoredUser(vUsers[0]).vMarksOut.empty());
    // The first user does link to this one, so the empty list shows that mark 0 was held back, not
    // that it had nowhere to go.
    EXPECT_TRUE(StoredUser(vUsers[1]).vMarksIn.empty());

    // A user without a record gains one.
    ASSERT_TRUE(SpreadMarks(uint256(0xAAAA), {0}, false));
    EXPECT_EQ(StoredUser(uint256(0xAAAA)).vMarksIn, Marks{0});
}

TEST_F(SpreadMarksTest, AnOriginMarkTravelsOneLinkPerPassAndStopsWhereItChangesNothing) {
    const std::vector<uint256> vUsers = ChainOfUsers(3, true);
    ASSERT_TRUE(SpreadMarks(vUsers[0], {7}, true));
    // No user had passed anything on before, so 7 moves on at once from each; back at the first
    // user it is already held, which ends the walk even though the links form a ring.
    for (const uint256& hashUser : vUsers) {
        const ReviewUser user = StoredUser(hashUser);
        EXPECT_EQ(user.vMarksIn, Marks{7});
        EXPECT_EQ(user.vMarksOut, Marks{7});
        EXPECT_TRUE(user.vMarksPending.empty());
    }
    // Round the ring again: nothing changes, nothing is written.
    const auto records = AllRecords();
    ASSERT_TRUE(SpreadMarks(vUsers[1], {7}, false));
    EXPECT_EQ(AllRecords(), records);
}

TEST_F(SpreadMarksTest, OneWalkReadsAtMostItsShareOfUsers) {
    const std::vector<uint256> vUsers = ChainOfUsers(MAX_SPREAD_USERS + 10);
    ASSERT_TRUE(SpreadMarks(vUsers[0], {5}, true));
    for (size_t i = 0; i < vUsers.size(); ++i) {
        // The chain is ten users longer than the bound and nothing else would stop the mark, so
        // the last ten stay empty. Reaching the bound still counts as success.
        SCOPED_TRACE(i);
        EXPECT_EQ(StoredUser(vUsers[i]).vMarksIn, i < MAX_SPREAD_USERS ? Marks{5} : Marks{});
    }
}

TEST_F(SpreadMarksTest, OneWalkAddsAtMostItsShareOfMarks) {
    Marks vMany;
    // Starts at 1 because mark 0 is treated apart. The highest value has to fit in 16 bits, or the
    // cast would wrap and produce duplicates.
    for (size_t i = 1; i <= MAX_SPREAD_MARKS + 100; ++i) vMany.push_back(static_cast<uint16_t>(i));
    const uint256 hashUser(0xBEEF);
    ASSERT_TRUE(SpreadMarks(hashUser, vMany, true));
    const ReviewUser user = StoredUser(hashUser);
    ASSERT_EQ(user.vMarksIn.size(), MAX_SPREAD_MARKS);
    // The last held mark equals the bound, so the marks at the front of the list were taken and
    // the 100 surplus ones dropped.
    EXPECT_EQ(user.vMarksIn.back(), MAX_SPREAD_MARKS);
    EXPECT_TRUE(std::is_sorted(user.vMarksIn.begin(), user.vMarksIn.end()));
}

TEST_F(SpreadMarksTest, AnUnreadableRecordEndsTheWalkWithNothingWritten) {
    const std::vector<uint256> vUsers = ChainOfUsers(2);
    {
        CReviewDB db;
        // Too short to be a ReviewUser, whose disk form opens with a four-byte version, so reading
        // this user fails.
        ASSERT_TRUE(db.Write(std::make_pair(std::string("user"), vUsers[1]), std::string("\x01", 1)));
    }
    const auto records = AllRecords();
    // The first user is readable and would gain mark 3. The equal dumps show that this change is
    // not kept either when the walk fails one link further on.
    EXPECT_FALSE(SpreadMarks(vUsers[0], {3}, true));
    EXPECT_EQ(AllRecords(), records);
}

}  // namespace
