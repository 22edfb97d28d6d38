// The participant's side of the stratum dialect: what each pool line does to a connection's state, and
// the submit line it sends for a share.
#include "mining/participant.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/log_capture.h"

namespace {

using json = nlohmann::json;
using orvtest::LogCapture;

// Builds a job line whose header is nHeaderBytes of 0xaa and whose target is nTargetBytes of 0xff.
// Two hex digits make one byte, hence the doubled lengths; the sizes are parameters so that a test
// can send fields that are too short or too long.
std::string Notify(const std::string& strJob, size_t nHeaderBytes, size_t nTargetBytes) {
    return json({{"id", nullptr},
                 {"method", "mining.notify"},
                 {"params",
                  {strJob, std::string(2 * nHeaderBytes, 'a'), "00", std::string(2 * nTargetBytes, 'f'),
                   true}}})
        .dump();
}

TEST(ParticipantState, AnswersAndNotifications) {
    CParticipantState st;
    st.HandleLine(R"({"id":1,"result":[[["mining.notify","01000000"]],"01000000",4],"error":null})");
    EXPECT_TRUE(st.fGotSubscribeAck);
    st.HandleLine(R"({"id":2,"result":true,"error":null})");
    EXPECT_TRUE(st.fAuthorized);
    EXPECT_GT(st.nAuthorizedAt, 0);

    st.HandleLine(Notify("01000000", 80, 32));
    ASSERT_TRUE(st.fHaveJob);
    EXPECT_EQ(st.strJobId, "01000000");
    // Index 79 is the last byte of an 80-byte header, so this shows that the hex was decoded to
    // its end.
    EXPECT_EQ(st.header[79], 0xaa);
    // A value other than 1, so that the restart checked after the next accepted job is visible.
    st.nNonce = 500;
    st.HandleLine(Notify("02000000", 79, 32));
    EXPECT_EQ(st.strJobId, "01000000") << "a 79-byte header leaves the job";
    st.HandleLine(Notify("02000000", 80, 31));
    EXPECT_EQ(st.strJobId, "01000000") << "a 31-byte target leaves the job";
    // One byte too many in each field is still accepted: the lengths are minimums, not exact
    // sizes.
    st.HandleLine(Notify("03000000", 81, 33));
    EXPECT_EQ(st.strJobId, "03000000");
    EXPECT_EQ(st.nNonce, 1u) << "a new job restarts the nonce";

    LogCapture log;
    st.HandleLine(R"({"id":null,"method":"mining.set_difficulty","params":[1.0]})");
    st.HandleLine(R"({"id":null,"method":"mining.set_difficulty","params":[2.5]})");
    EXPECT_DOUBLE_EQ(st.dDifficulty, 2.5);
    // Valid JSON that is not an object, then text that does not parse: neither may throw out of
    // HandleLine.
    st.HandleLine("[1]");
    st.HandleLine("{broken");
    const std::string text = log.Text();
    EXPECT_NE(text.find("set_difficulty 1.000000 (initial)"), std::string::npos);
    // The "(updated)" line comes from the same rate-limited call site within 3 s, so it is folded.
}

TEST(ParticipantState, SharesAreSubmittedAndTheirAnswersCounted) {
    CParticipantState st;
    st.strPayoutAddress = "Baddr";
    st.HandleLine(Notify("07000000", 80, 32));
    // The nonce travels as hex of its little-endian bytes: 0x12345678 becomes 78 56 34 12.
    const json submit = json::parse(st.SubmitLine(0x12345678));
    EXPECT_EQ(submit,
              json({{"id", 3}, {"method", "mining.submit"}, {"params", {"Baddr", "07000000", "78563412"}}}));
    // Called for its side effect: it takes the next id, 4, and records it as pending.
    st.SubmitLine(2);
    EXPECT_EQ(st.setPendingShares, (std::set<int>{3, 4}));
    LogCapture log;
    st.HandleLine(R"({"id":3,"result":true,"error":null})");
    // A refusal also clears its id from the pending set, but leaves the accepted count alone.
    st.HandleLine(R"({"id":4,"result":false,"error":"stale job"})");
    st.HandleLine(R"({"id":99,"result":true,"error":null})");
    EXPECT_EQ(st.nSharesAccepted, 1u) << "an id never used is ignored";
    EXPECT_TRUE(st.setPendingShares.empty());
    EXPECT_NE(log.Text().find("share id=4 REJECTED: stale job"), std::string::npos);
}

TEST(DecodeHexPrefix, StopsAtTheFirstNonHexPair) {
    EXPECT_EQ(DecodeHexPrefix("0aff"), std::string("\x0a\xff", 2));
    // The pair "zz" ends the decoding, so the valid "11" after it is dropped.
    EXPECT_EQ(DecodeHexPrefix("0azz11"), std::string("\x0a", 1));
    // The odd digit at the end has no partner and yields no byte.
    EXPECT_EQ(DecodeHexPrefix("abc"), std::string("\xab", 1));
}

}  // namespace
