/*
 * Drives PriorityEvents through add and consume_priority_events on a fake clock, so that the 360
 * seconds of waiting pass at once and can be hit to the nanosecond. The tests cover the order and
 * demotion of released events, the edges of the deadline, and the log lines, which a capture in
 * the fixture collects.
 */
#include "storage/events/priority_events.h"

#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/testing/log_capture.h"
#include "storage/events/malware_events.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

class PriorityEventsTest : public ::testing::Test {
protected:
    std::shared_ptr<EventInfo> event(EventType type = EventType::OnAccessMalware) {
        FileMalwareData d;
        d.file_path = "f";
        return std::make_shared<EventInfoWithData<FileMalwareData>>(type, std::move(d));
    }

    testing::LogCapture capture;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Declared after clock, since members are built in declaration order and this one copies the
    // pointer.
    PriorityEvents events{get_logger("sec-tsk"), clock};
};

TEST_F(PriorityEventsTest, ChosenEventFirstOthersDemotedInArrivalOrder) {
    struct Case {
        std::vector<int> priorities;
        std::vector<std::size_t> release_order;  // indices into the added events
    };
    // In {5, 2, 2} the first 2, index 1, leads; indices 0 and 2 follow as they arrived, not by
    // priority.
    const std::vector<Case> cases = {
        {{3, 1}, {1, 0}},
        {{2, 2, 5}, {0, 1, 2}},
        {{5, 2, 2}, {1, 0, 2}},
        {{7}, {0}},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<EventInfo>> added;
        for (int p : c.priorities) {
            added.push_back(event(EventType::OnDemandMalware));
            events.add("/tmp/file", added.back(), p);
        }
        // One second past the deadline. All cases share one path and one PriorityEvents, so each
        // relies on the previous release having erased the entry.
        clock->advance(361s);
        const auto released = events.consume_priority_events();
        // Stops the test on a mismatch, because the loop below indexes release_order by the
        // released count.
        ASSERT_EQ(released.size(), c.release_order.size());
        for (std::size_t i = 0; i < released.size(); ++i) {
            EXPECT_EQ(released[i], added[c.release_order[i]]) << i;  // the same shared object
            EXPECT_EQ(released[i]->type(), i == 0 ? EventType::OnDemandMalware : EventType::Uninteresting);
        }
        EXPECT_TRUE(events.consume_priority_events().empty());
    }
    // The capture spans all cases: this line comes from {7}, the next two from {3, 1}.
    EXPECT_TRUE(capture.contains("Adding additional 0 uninteresting events for /tmp/file"));
    EXPECT_TRUE(capture.contains("Choosing event of priority 1 for /tmp/file"));
    EXPECT_TRUE(capture.contains("Uploading uninteresting event of priority 3"));
}

TEST_F(PriorityEventsTest, DemotionIsSeenByEveryHolderAndKeepsPayload) {
    auto loser = event(EventType::OnAccessMalware);
    events.add("/a", event(), 0);
    events.add("/a", loser, 1);
    clock->advance(361s);
    events.consume_priority_events();
    // Read through the test's own pointer after the release, so it shows the type set there beside
    // the untouched path from the fixture.
    const auto j = loser->to_json();
    EXPECT_EQ(j["eventType"], 24);
    EXPECT_EQ(j["eventData"]["filePath"], "f");
}

TEST_F(PriorityEventsTest, NothingReleasedAtTheDeadlineOnlyAfterIt) {
    events.add("/a", event(), 1);
    // Now equals the deadline, which still counts as waiting; one nanosecond more releases the
    // event.
    clock->advance(360s);
    EXPECT_TRUE(events.consume_priority_events().empty());
    clock->advance(1ns);
    EXPECT_EQ(events.consume_priority_events().size(), 1u);
}

TEST_F(PriorityEventsTest, LaterEventJoinsTheFirstDeadline) {
    events.add("/a", event(), 1);
    clock->advance(300s);
    events.add("/a", event(), 2);
    // 300 + 60 reaches the first event's deadline exactly. Had the second add restarted the wait,
    // the deadline would be 660 and the release below would fail.
    clock->advance(60s);
    EXPECT_TRUE(events.consume_priority_events().empty());
    clock->advance(1ms);
    EXPECT_EQ(events.consume_priority_events().size(), 2u);
}

TEST_F(PriorityEventsTest, FilesReleasedInPathOrderAndUnripeFilesStay) {
    auto b = event();
    auto a = event();
    auto a_child = event();
    auto late = event();
    events.add("/b", b, 1);
    events.add("/a/x", a_child, 1);
    events.add("/a", a, 1);
    clock->advance(200s);
    events.add("/0-late", late, 1);
    // At 361 the first three are ripe, while the late one, added at 200, waits until 560. Its path
    // sorts first, so the walk must step over it, not stop there.
    clock->advance(161s);
    const auto released = events.consume_priority_events();
    EXPECT_EQ(released, (std::vector<std::shared_ptr<EventInfo>>{a, a_child, b}));
    clock->advance(200s);
    EXPECT_EQ(events.consume_priority_events(), std::vector<std::shared_ptr<EventInfo>>{late});
}

TEST_F(PriorityEventsTest, NewEventAfterReleaseWaitsAFullPeriodAgain) {
    events.add("/a", event(), 1);
    clock->advance(361s);
    ASSERT_EQ(events.consume_priority_events().size(), 1u);
    events.add("/a", event(), 1);
    // The second event arrives at 361, so its deadline is 721: still held at 721, released at 722.
    clock->advance(360s);
    EXPECT_TRUE(events.consume_priority_events().empty());
    clock->advance(1s);
    EXPECT_EQ(events.consume_priority_events().size(), 1u);
}

TEST_F(PriorityEventsTest, ReleaseLogsCarryTheFunctionName) {
    events.add("/a", event(), 4);
    clock->advance(361s);
    events.consume_priority_events();
    // Without this flag the test would pass when no line matches, as the checks inside the loop
    // would not run.
    bool seen = false;
    for (const auto& line : capture.lines()) {
        if (line.message == "/a - Quarantine coexist step 5 - Uploading events") {
            seen = true;
            EXPECT_EQ(line.level, spdlog::level::debug);
            EXPECT_NE(line.function.find("consume_priority_events"), std::string::npos);
        }
    }
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace zelk
