#include "storage/events/unjournaled_events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"

namespace zelk {
namespace {

JournalGroup group(const std::string& name, std::vector<std::string> items = {}, std::size_t events = 1) {
    JournalGroup g{std::move(items), {}};
    for (std::size_t i = 0; i < events; ++i) {
        g.events.push_back(NewEvent{28, R"({"eventType":28,"name":")" + name + "\"}", static_cast<std::int64_t>(i)});
    }
    return g;
}

std::vector<std::string> names(const std::vector<UnjournaledEvents::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        const std::string& text = e.group.events.front().raw_event;
        const auto at = text.find("\"name\":\"") + 8;
        out.push_back(text.substr(at, text.find('"', at) - at));
    }
    return out;
}

class UnjournaledEventsTest : public ::testing::Test {
protected:
    testing::LogCapture logs;
    std::shared_ptr<spdlog::logger> logger = get_logger("sec-tsk");
    testing::TempDir dir;
    std::filesystem::path reserve = dir.path() / kUnjournaledEventsFile;
};

TEST_F(UnjournaledEventsTest, AnEntryIsClaimedByOneAtATimeAndGoesOnlyWhenRemoved) {
    UnjournaledEvents held(logger, UnjournaledEvents::Options{.max_events = 5});
    ASSERT_TRUE(held.add(group("a", {"qa"})));
    ASSERT_TRUE(held.add(group("b", {}, 2)));
    ASSERT_TRUE(held.add(group("c", {"qc1", "qc2"})));
    EXPECT_FALSE(held.add(group("d", {}, 2))) << "beyond five events";
    EXPECT_EQ(held.size(), 4u);

    EXPECT_TRUE(held.holds_items({"qa"}));
    EXPECT_TRUE(held.holds_items({"qc2", "qa"}));
    EXPECT_FALSE(held.holds_items({"qa", "qx"}));
    EXPECT_FALSE(held.holds_items({})) << "an event without items is never a repeat";

    // At most two events: "a" and then "b" would be three.
    const auto first = held.claim(2);
    EXPECT_EQ(names(first), (std::vector<std::string>{"a"}));
    const auto rest = held.claim();
    EXPECT_EQ(names(rest), (std::vector<std::string>{"b", "c"})) << "a claimed entry is nobody else's";
    EXPECT_TRUE(held.claim().empty());

    held.release(first);
    held.remove(rest);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(names(held.claim()), (std::vector<std::string>{"a"})) << "released: to be claimed again";
    EXPECT_FALSE(held.holds_items({"qc1"}));
}

TEST_F(UnjournaledEventsTest, ABatchTakesAtLeastOneEntryAndStopsAtItsByteBudget) {
    UnjournaledEvents held(logger);
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(held.add(group(name)));
    const std::size_t one = group("a").events.front().raw_event.size();
    EXPECT_EQ(names(held.claim(0, one * 2)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(held.claim(0, 1)), (std::vector<std::string>{"c"})) << "a larger entry still goes alone";
}

TEST_F(UnjournaledEventsTest, WhatIsLeftAtTheEndIsTakenBackAtTheNextStartOnce) {
    {
        UnjournaledEvents held(logger, reserve);
        ASSERT_TRUE(held.add(group("a", {"qa"})));
        ASSERT_TRUE(held.add(group("b", {}, 2)));
        ASSERT_TRUE(held.add(group("gone")));
        held.remove(held.claim(0, 1) /* "a" */);
    }
    EXPECT_TRUE(logs.contains_substring("3 event(s) that the database did not take are kept in the reserve file"));
    EXPECT_EQ(std::filesystem::file_size(reserve), UnjournaledEvents::Options{}.reserve_bytes) << "made whole";
    {
        UnjournaledEvents held(logger, reserve);
        EXPECT_EQ(held.size(), 3u);
        const auto back = held.claim();
        ASSERT_EQ(names(back), (std::vector<std::string>{"b", "gone"}));
        EXPECT_EQ(back[0].group.events.size(), 2u);
        EXPECT_EQ(back[0].group.events[1].timestamp_micro, 1);
        EXPECT_EQ(back[0].group.events[1].type_id, 28);
        // Journaled: the file must not hand them over again, whatever ends this run.
        held.remove(back);
        ASSERT_TRUE(held.add(group("new")));
        held.release(held.claim());
    }
    UnjournaledEvents held(logger, reserve);
    EXPECT_EQ(names(held.claim()), (std::vector<std::string>{"new"}));
}

TEST_F(UnjournaledEventsTest, KilledRunsAndDamageHandNothingOverTwiceOrHalf) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::size_t expected;
    };
    const Case cases[] = {
        {"untouched", [] {}, 2},
        {"a byte of the body changed",
         [&] {
             std::fstream f(reserve, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(30);
             f.put('#');
         },
         0},
        {"cut short", [&] { std::filesystem::resize_file(reserve, 26); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(reserve);
        {
            UnjournaledEvents held(logger, reserve);
            ASSERT_TRUE(held.add(group("a")));
            ASSERT_TRUE(held.add(group("b")));
        }
        c.damage();
        UnjournaledEvents held(logger, reserve);
        EXPECT_EQ(held.size(), c.expected);
        held.remove(held.claim());
    }
    EXPECT_TRUE(logs.contains_substring("The reserve file for events cannot be read, its events are lost"));
}

TEST_F(UnjournaledEventsTest, AReserveTooSmallKeepsTheOldestThatFitAndCountsTheRest) {
    const UnjournaledEvents::Options small{.max_events = 2000, .reserve_bytes = 24 + 200};
    {
        UnjournaledEvents held(logger, reserve, small);
        for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(held.add(group(name)));
    }
    UnjournaledEvents held(logger, reserve, small);
    const auto back = held.claim();
    ASSERT_FALSE(back.empty());
    EXPECT_LT(back.size(), 5u);
    EXPECT_EQ(names(back).front(), "a");
    EXPECT_TRUE(logs.contains_substring(std::to_string(5 - back.size()) +
                                        " event(s) that waited in memory for the event journal are lost"));
}

TEST_F(UnjournaledEventsTest, WithoutAReserveFileWhatIsLeftIsLostAndSaid) {
    {
        UnjournaledEvents held(logger);
        ASSERT_TRUE(held.add(group("a", {}, 3)));
    }
    EXPECT_TRUE(logs.contains("3 event(s) that waited in memory for the event journal are lost"));
}

}  // namespace
}  // namespace zelk
