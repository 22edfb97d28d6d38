// Market reviews: signed reviews of users (UserReview) that peers send in "review" messages, the
// reputation state of each user (ReviewUser) and reviews.dat, the database file that keeps both in the
// wallet's database environment. Owns csReviews, which serialises every read-modify-write of reviews.dat.
// Called on the message thread (with csChain held) through the review seam InstallMarketSeams installs,
// and by tests. Lock order: csChain -> csReviews -> the database layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/serialize.h"
#include "runtime/sync.h"
#include "runtime/uint256.h"
#include "storage/db.h"

// ---- What one peer can make the node store and compute ----
// Reviews are signed with keys anyone can make and name users anyone can invent, so nothing about a
// review's origin limits how many arrive. These bounds do: reviews.dat cannot grow without end, and one
// review costs a bounded amount of reading, writing and mark spreading.

// Largest review accepted, in its wire form (the "review" payload). Real reviews are a few hundred bytes:
// a version, a user hash, a few short values, a 65-byte key and a 72-byte signature.
constexpr size_t MAX_REVIEW_SIZE = 16 * 1024;
// Reviews kept under one reviewed user. The whole list is one record, read and written back for every
// review of that user: at most 1 MiB.
constexpr size_t MAX_REVIEWS_PER_USER = 64;
// Users one reviewer's vReviewedUsers names; also the fan-out of one user in the mark walk.
constexpr size_t MAX_REVIEWED_USERS = 1024;
// User records one SpreadMarks walk reads, and AddMark calls it makes. The walk stops when either runs
// out; marks it did not deliver stay where they are.
constexpr size_t MAX_SPREAD_USERS = 64;
constexpr size_t MAX_SPREAD_MARKS = 1024;
// Once reviews.dat has reached this size no further review is stored. Every accepted review grows the
// file by at most one review record list and one user record, so the file stays within this bound plus
// one review's growth.
constexpr uint64_t MAX_REVIEWS_FILE_BYTES = 64ull * 1024 * 1024;

// Serialises every read-modify-write of reviews.dat: held while AcceptUserReview files a review and
// through a whole SpreadMarks walk.
extern CRecursiveMutex csReviews;
// The bound reviews.dat is held to: MAX_REVIEWS_FILE_BYTES, lowered only by tests.
extern uint64_t nMaxReviewsFileBytes;  // guarded by csReviews

// One review of a user. Three serialized forms: the wire form (stream type 0) carries every field; the
// disk form (STREAM_DISK) leaves out the reviewed user, which is the key the review is filed under; the
// hash form (STREAM_HASH) leaves out the signature, which signs it. nReceivedTime is never serialized.
class UserReview {
public:
    int32_t nVersion = 1;
    uint256 hashReviewedUser;
    std::map<std::string, std::string> mapValues;
    std::vector<unsigned char> vchReviewerPubKey;  // SEC 1 octets of a secp256k1 key
    std::vector<unsigned char> vchSig;             // DER ECDSA signature of GetHash()
    uint32_t nReceivedTime = 0;                    // set on arrival; memory only

    SERIALIZE_METHODS(obj) {
        READWRITE(obj.nVersion);
        if (!(nType & STREAM_DISK)) READWRITE(obj.hashReviewedUser);
        READWRITE(obj.mapValues, obj.vchReviewerPubKey);
        if (!(nType & STREAM_HASH)) READWRITE(obj.vchSig);
    }

    // Hash256 of the hash form (STREAM_HASH, STREAM_VERSION): the review's inventory hash and the digest
    // its signature signs.
    uint256 GetHash() const;
    // The reviewer's user hash: Hash256 of the public key bytes.
    uint256 ReviewerHash() const;
};

// The reputation state of one user hash. A user without a record reads as all lists empty.
class ReviewUser {
public:
    std::vector<uint16_t> vMarksIn;       // marks the user holds, sorted ascending
    std::vector<uint16_t> vMarksPending;  // marks received and not yet merged
    std::vector<uint16_t> vMarksOut;      // marks passed on to the users it reviewed
    std::vector<uint256> vReviewedUsers;  // users it reviewed, in order of review (repeats allowed)

    SERIALIZE_METHODS(obj) {
        int32_t nRecordVersion = nVersion;  // the stream version when written; read and ignored
        READWRITE(nRecordVersion);
        READWRITE(obj.vMarksIn, obj.vMarksPending, obj.vMarksOut, obj.vReviewedUsers);
    }
};

// A handle on reviews.dat (created when missing) with one method per record kind:
//   ("reviews", reviewed user) -> the user's reviews in disk form, in order of arrival;
//   ("user", user hash) -> ReviewUser.
// The read methods return true with an empty value when the record is absent, and false only when a
// record is there but cannot be read (logged). Throws like CDB's constructor.
class CReviewDB : public CDB {
public:
    explicit CReviewDB(const char* pszMode = "cr+") : CDB("reviews.dat", pszMode) {}

    bool ReadReviews(const uint256& hashUser, std::vector<UserReview>& vReviews);
    bool WriteReviews(const uint256& hashUser, const std::vector<UserReview>& vReviews) {
        return Write(std::make_pair(std::string("reviews"), hashUser), vReviews);
    }
    bool ReadUser(const uint256& hashUser, ReviewUser& user);
    bool WriteUser(const uint256& hashUser, const ReviewUser& user) {
        return Write(std::make_pair(std::string("user"), hashUser), user);
    }
};

// Checks a review and files it: stamps its received time, verifies the signature over GetHash() with the
// reviewer's key, appends it to the reviewed user's list and the reviewed user to the reviewer's
// vReviewedUsers (both records in one transaction), then spreads the reviewer's passed-on marks (or the
// mark 0 when it has none) from the reviewed user. True when the review was stored and the spreading
// succeeded; the caller then relays it. False, logged in category "market", when the review is larger
// than MAX_REVIEW_SIZE, its key or signature is bad, it is already stored (same hash under the same
// user), the user's list or the reviewer's vReviewedUsers is full, reviews.dat has reached
// nMaxReviewsFileBytes or a stored record cannot be read; nothing is stored then. False with an error
// logged when the records cannot be written (nothing is stored either) or when the spreading fails (the
// review stays stored).
// Throws key_error when the key library fails and std::runtime_error when reviews.dat cannot be opened.
// Takes csReviews.
bool AcceptUserReview(UserReview& review);

// Adds mark m to a user. A mark already held or pending changes nothing. The mark 0, and any mark with
// fOrigin, is held at once (fOrigin also passes it on); any other mark waits in vMarksPending until two
// are pending or the user passes nothing on yet, when a random one of the pending marks is passed on and
// all of them are merged into vMarksIn.
void AddMark(ReviewUser& user, uint16_t m, bool fOrigin);

// Spreads marks from hashStart along the review links, one link per pass: each user gets the marks
// handed to it (fOrigin applies to the first user only), and the marks it newly passes on go to every
// user it reviewed, in the next pass. A user whose marks do not change is not written and passes
// nothing on. The walk reads at most MAX_SPREAD_USERS user records and makes at most MAX_SPREAD_MARKS
// AddMark calls; reaching either ends it early (logged), which is not a failure. All writes go into one
// transaction. False, with nothing written, when a record cannot be read or written. Throws like
// CReviewDB. Takes csReviews.
bool SpreadMarks(const uint256& hashStart, const std::vector<uint16_t>& vMarks, bool fOrigin);

// Joins the market to the peer network: "review" messages are read and filed by AcceptUserReview
// (nethooks::AcceptReview). Start-up calls it before StartNode; calling it again changes nothing.
void InstallMarketSeams();
