/*
 * Takes in signed user reviews, files them in reviews.dat and spreads marks from reviewers to the
 * users they reviewed. A peer's message is parsed, then AcceptUserReview checks it, stores it with
 * the reviewer's updated record in one transaction, and hands the reviewer's marks to SpreadMarks.
 * That walk follows the lists of reviewed users, with AddMark deciding which marks each user keeps
 * and passes on. Reviewers and reviewed users share one kind of record, keyed by a hash, which is
 * what links one step to the next. csReviews guards each read-check-write sequence.
 */
#include "market/review.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "consensus/key.h"
#include "net/protocol_handler.h"
#include "runtime/hash.h"
#include "runtime/options.h"
#include "runtime/util.h"

uint64_t nMaxReviewsFileBytes = MAX_REVIEWS_FILE_BYTES;
CRecursiveMutex csReviews{LockRank::Reviews, "csReviews"};

namespace {

// Reads one record; an absent record leaves value empty and counts as read.
template <typename K, typename V>
bool ReadOrEmpty(CDB& db, const K& key, V& value) {
    value = V();
    if (db.Read(key, value)) return true;
    // A failed read can mean no record or a damaged one. Only the damaged one is a failure;
    // otherwise a user's first review could never be stored.
    if (!db.Exists(key)) return true;
    // CDB::Read has logged why the stored bytes do not parse.
    value = V();
    return false;
}

// A refusal of AcceptUserReview: logged (with /debug) and false, so that peers cannot fill debug.log.
bool Refuse(const uint256& hash, const char* pszReason) {
    LOG_RATE_LIMITED("market", "AcceptUserReview() : review %s refused: %s\n", ShortHex(hash, 14).c_str(),
                     pszReason);
    return false;
}

// Size of reviews.dat on disk. Every handle on it checkpoints the environment when it closes, so between
// two calls (which csReviews keeps apart) the file holds every page written.
uint64_t ReviewsFileBytes() {
    std::error_code ec;
    const uintmax_t nBytes = std::filesystem::file_size(DataDirectory() + "/reviews.dat", ec);
    // A size that cannot be read counts as 0, so a file that does not exist yet does not block the
    // first review.
    return ec ? 0 : static_cast<uint64_t>(nBytes);
}

bool VerifyReviewSignature(const UserReview& review, const uint256& hash) {
    CKey key;
    if (!key.SetPubKey(review.vchReviewerPubKey)) return false;
    return key.Verify(hash, review.vchSig);
}

// What "review" messages reach through nethooks::AcceptReview.
bool AcceptReviewMessage(CDataStream& vRecv, uint256& hashRet) {
    UserReview review;
    vRecv >> review;
    // Set before the review is judged, so the caller gets the hash of a refused review too.
    hashRet = review.GetHash();
    return AcceptUserReview(review);
}

}  // namespace

uint256 UserReview::GetHash() const {
    return HashOfSerialization(*this);
}

uint256 UserReview::ReviewerHash() const {
    return Hash256(vchReviewerPubKey);
}

bool CReviewDB::ReadReviews(const uint256& hashUser, std::vector<UserReview>& vReviews) {
    if (!ReadOrEmpty(*this, std::make_pair(std::string("reviews"), hashUser), vReviews)) return false;
    // The disk form leaves out the key the list is filed under.
    for (UserReview& review : vReviews) review.hashReviewedUser = hashUser;
    return true;
}

bool CReviewDB::ReadUser(const uint256& hashUser, ReviewUser& user) {
    return ReadOrEmpty(*this, std::make_pair(std::string("user"), hashUser), user);
}

bool AcceptUserReview(UserReview& review) {
    // Overwrites whatever time the sender supplied, in the caller's object as well.
    review.nReceivedTime = static_cast<uint32_t>(NowSeconds());
    const uint256 hash = review.GetHash();

    // The cheap checks first: a review that fails them costs no database access.
    if (SerializedLength(review, 0) > MAX_REVIEW_SIZE) return Refuse(hash, "too large");
    if (!VerifyReviewSignature(review, hash)) return Refuse(hash, "bad key or signature");

    const uint256 hashReviewer = review.ReviewerHash();
    std::vector<uint16_t> vMarks;
    {
        LOCK(csReviews);
        // Checked under the lock but before writing, so the last review accepted may carry the
        // file past the limit.
        if (ReviewsFileBytes() >= nMaxReviewsFileBytes) return Refuse(hash, "reviews.dat is full");

        CReviewDB reviewdb;
        CDBTxn txn(reviewdb);
        if (!txn) return LogError("AcceptUserReview() : no database transaction on reviews.dat");

        std::vector<UserReview> vReviews;
        if (!reviewdb.ReadReviews(review.hashReviewedUser, vReviews))
            return Refuse(hash, "the user's stored reviews do not read");
        // The hash leaves out the signature, so a review signed again is still the same review.
        for (const UserReview& stored : vReviews) {
            if (stored.GetHash() == hash) return Refuse(hash, "already stored");
        }
        if (vReviews.size() >= MAX_REVIEWS_PER_USER) return Refuse(hash, "the user has all the reviews kept");

        ReviewUser reviewer;
        if (!reviewdb.ReadUser(hashReviewer, reviewer))
            return Refuse(hash, "the reviewer's record does not read");
        if (reviewer.vReviewedUsers.size() >= MAX_REVIEWED_USERS)
            return Refuse(hash, "the reviewer has reviewed all the users kept");

        vReviews.push_back(review);
        // A second, different review of the same user lists that user again. AddMark ignores the
        // marks repeated this way, though they still count towards the limit of the walk.
        reviewer.vReviewedUsers.push_back(review.hashReviewedUser);
        if (!reviewdb.WriteReviews(review.hashReviewedUser, vReviews) ||
            !reviewdb.WriteUser(hashReviewer, reviewer) || !txn.Commit())
            return LogError("AcceptUserReview() : review %s could not be written to reviews.dat",
                            ShortHex(hash, 14).c_str());
        // A reviewer with no outgoing marks hands on the single mark 0. The copy is needed because
        // the record goes out of scope before the marks are spread.
        vMarks = reviewer.vMarksOut.empty() ? std::vector<uint16_t>{0} : reviewer.vMarksOut;
    }
    LOG_CATEGORY("market", "AcceptUserReview() : stored review %s of user %s\n", ShortHex(hash, 14).c_str(),
                 ShortHex(review.hashReviewedUser, 14).c_str());
    // Runs in a transaction of its own after the review is committed, so a false from here does
    // not mean that the review was not stored.
    return SpreadMarks(review.hashReviewedUser, vMarks, false);
}

void AddMark(ReviewUser& user, uint16_t m, bool fOrigin) {
    if (std::binary_search(user.vMarksIn.begin(), user.vMarksIn.end(), m)) return;
    if (std::find(user.vMarksPending.begin(), user.vMarksPending.end(), m) != user.vMarksPending.end())
        return;

    // Mark 0 is kept at once but goes into vMarksOut only at the origin, so elsewhere it travels
    // no further. Inserting at upper_bound keeps vMarksIn sorted, which the binary search above
    // relies on.
    if (m == 0 || fOrigin) {
        user.vMarksIn.insert(std::upper_bound(user.vMarksIn.begin(), user.vMarksIn.end(), m), m);
        if (fOrigin) user.vMarksOut.push_back(m);
        return;
    }

    user.vMarksPending.push_back(m);
    // The first mark goes out alone; after that, marks wait in pairs and one of the two is picked
    // at random. For an empty user, 7 goes straight to vMarksIn and vMarksOut, 9 then waits, and 4
    // completes the pair: vMarksIn becomes {4, 7, 9} and vMarksOut gains either 9 or 4.
    if (user.vMarksPending.size() < 2 && !user.vMarksOut.empty()) return;
    user.vMarksOut.push_back(user.vMarksPending[RandomBelow(user.vMarksPending.size())]);
    // set_union needs both ranges sorted, and the pending marks are in order of arrival until
    // here.
    std::sort(user.vMarksPending.begin(), user.vMarksPending.end());
    std::vector<uint16_t> vMerged;
    vMerged.reserve(user.vMarksIn.size() + user.vMarksPending.size());
    std::set_union(user.vMarksIn.begin(), user.vMarksIn.end(), user.vMarksPending.begin(),
                   user.vMarksPending.end(), std::back_inserter(vMerged));
    user.vMarksIn.swap(vMerged);
    user.vMarksPending.clear();
}

// Walks breadth first, one pass per step away from hashStart, all in one transaction. Reviews may
// form a circle, so a user can come up again in a later pass; the walk ends when no user has new
// outgoing marks or a limit is reached.
bool SpreadMarks(const uint256& hashStart, const std::vector<uint16_t>& vMarks, bool fOrigin) {
    LOCK(csReviews);
    CReviewDB reviewdb;
    CDBTxn txn(reviewdb);
    if (!txn) return LogError("SpreadMarks() : no database transaction");

    // User hash -> marks handed to it: this pass's and the next one's.
    std::map<uint256, std::vector<uint16_t>> mapThisPass{{hashStart, vMarks}}, mapNextPass;
    size_t nUsersRead = 0, nMarksAdded = 0;
    bool fStopped = false, fCut = false;
    while (!mapThisPass.empty() && !fStopped) {
        for (const auto& [hashUser, vHanded] : mapThisPass) {
            if (nUsersRead >= MAX_SPREAD_USERS || nMarksAdded >= MAX_SPREAD_MARKS) {
                fStopped = fCut = true;
                break;
            }
            ++nUsersRead;
            ReviewUser user;
            if (!reviewdb.ReadUser(hashUser, user))
                return LogError("SpreadMarks() : the record of user %s does not read",
                                ShortHex(hashUser, 14).c_str());
            const size_t nInBefore = user.vMarksIn.size(), nPendingBefore = user.vMarksPending.size(),
                         nOutBefore = user.vMarksOut.size();
            // The test at the top of the loop keeps nMarksAdded below the limit, so the
            // subtraction cannot wrap. With room for 3 marks and 5 handed over, the first 3 are
            // taken.
            const size_t nTake = std::min(vHanded.size(), MAX_SPREAD_MARKS - nMarksAdded);
            if (nTake < vHanded.size()) fCut = true;
            for (size_t i = 0; i < nTake; ++i) AddMark(user, vHanded[i], fOrigin);
            nMarksAdded += nTake;
            // Only the starting user can be the origin.
            fOrigin = false;
            // vMarksIn never shrinks, and pending marks are cleared only when it grows, so two
            // equal sizes prove that the record is unchanged and needs no write.
            if (user.vMarksIn.size() == nInBefore && user.vMarksPending.size() == nPendingBefore) continue;

            // AddMark only appends to vMarksOut, so the entries from nOutBefore on are the new
            // ones, and only those are passed on.
            if (user.vMarksOut.size() > nOutBefore) {
                for (const uint256& hashReviewed : user.vReviewedUsers) {
                    std::vector<uint16_t>& vNext = mapNextPass[hashReviewed];
                    // More than the walk can still add would never be handed on.
                    for (size_t i = nOutBefore; i < user.vMarksOut.size() && vNext.size() < MAX_SPREAD_MARKS;
                         ++i)
                        vNext.push_back(user.vMarksOut[i]);
                }
            }
            if (!reviewdb.WriteUser(hashUser, user))
                return LogError("SpreadMarks() : the record of user %s could not be written",
                                ShortHex(hashUser, 14).c_str());
        }
        mapThisPass.clear();
        mapThisPass.swap(mapNextPass);
    }
    // Reaching a limit is not a failure: the marks added so far are still committed, and the rest
    // are dropped.
    if (fCut)
        LOG_RATE_LIMITED("market", "SpreadMarks() : walk from %s stopped after %d users and %d marks\n",
                         ShortHex(hashStart, 14).c_str(), static_cast<int>(nUsersRead),
                         static_cast<int>(nMarksAdded));
    if (!txn.Commit()) return LogError("SpreadMarks() : reviews.dat could not be written");
    return true;
}

void InstallMarketSeams() {
    nethooks::AcceptReview.Install(AcceptReviewMessage);
}
