// The registered meeting node: empty before any registration, the last relay recorded afterwards, and
// whole texts only while the accept thread records and others read.
#include "overlay/meetingnode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace {

TEST(MeetingNode, EmptyUntilARegistrationThenTheLastOneRecorded) {
    EXPECT_EQ(GetRegisteredMeetingNode(), "");
    SetRegisteredMeetingNode("127.0.0.1:8434");
    EXPECT_EQ(GetRegisteredMeetingNode(), "127.0.0.1:8434");
    SetRegisteredMeetingNode("relay.example:9000");
    EXPECT_EQ(GetRegisteredMeetingNode(), "relay.example:9000");
    SetRegisteredMeetingNode("");
    EXPECT_EQ(GetRegisteredMeetingNode(), "");
}

TEST(MeetingNode, ReadersSeeWholeTextsWhileItChanges) {
    const std::string strA = "127.0.0.1:8434", strB(200, 'b');
    std::atomic<bool> fStop{false};
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; !fStop; ++i) SetRegisteredMeetingNode(i % 2 == 0 ? strA : strB);
    });
    int nTorn = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string str = GetRegisteredMeetingNode();
        if (!str.empty() && str != strA && str != strB) ++nTorn;
    }
    fStop = true;
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(nTorn, 0);
    SetRegisteredMeetingNode("");
}

}  // namespace
