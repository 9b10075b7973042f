#include "runtime/thread_utilization.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace zelk::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The registry reads this test's own time, moved by hand; every record belongs to the test's thread unless
// a test starts one.
class ThreadUtilizationTest : public ::testing::Test {
protected:
    Clock::time_point start_ = Clock::time_point{} + 1000h;
    Clock::time_point now_ = start_;
    ThreadUtilization registry_{[this] { return now_; }};

    void at(Clock::duration since_start) { now_ = start_ + since_start; }

    // A record switched on at the start of its first window.
    ThreadStats& enabled_record(const std::string& name) {
        ThreadStats& stats = registry_.register_thread(name);
        registry_.set_enabled(true);
        stats.wait_begin();  // takes the flag; the window runs from here
        stats.wait_end();
        return stats;
    }
};

TEST_F(ThreadUtilizationTest, PercentOfTheSecondSpentOutsideWaits) {
    struct Case {
        Clock::duration waited;
        int percent;
    };
    for (const Case& c : std::vector<Case>{{0ns, 100},
                                           {1us, 99},
                                           {250ms, 75},
                                           {10ms, 99},
                                           {10ms + 1us, 98},
                                           {999'999'999ns, 0}}) {
        SCOPED_TRACE(c.waited.count());
        ThreadUtilization registry([this] { return now_; });
        ThreadStats& stats = registry.register_thread("worker");
        EXPECT_EQ(stats.percent(), 0);
        registry.set_enabled(true);
        stats.wait_begin();
        now_ += c.waited;
        stats.wait_end();
        stats.tick();
        EXPECT_EQ(stats.percent(), 0) << "published before the window closed";
        now_ += 1s - c.waited;
        stats.tick();
        EXPECT_EQ(stats.percent(), c.percent);
        EXPECT_EQ(registry.snapshot(), (std::map<std::string, int>{{"worker", c.percent}}));
        registry.release_thread_stats(&stats);
        at(0s);
    }
}

TEST_F(ThreadUtilizationTest, AWaitAcrossTheWindowEndCountsOnBothSides) {
    ThreadStats& stats = enabled_record("io");
    at(500ms);
    stats.wait_begin();
    at(1250ms);
    stats.wait_end();  // closes the first window: half of it was waited
    EXPECT_EQ(stats.percent(), 50);
    at(2s);
    stats.tick();  // the second window was waited for its first quarter
    EXPECT_EQ(stats.percent(), 75);
}

TEST_F(ThreadUtilizationTest, ASilentThreadPublishesTheClosedWindowAndKeepsTheGrid) {
    ThreadStats& stats = enabled_record("quiet");
    at(100ms);
    stats.wait_begin();
    at(350ms);
    stats.wait_end();
    at(3400ms);  // nothing for three seconds
    stats.tick();
    EXPECT_EQ(stats.percent(), 75);
    // The current window is [3 s, 4 s): 100 ms waited in it shows at 4 s, not at 4.4 s.
    at(3500ms);
    stats.wait_begin();
    at(3600ms);
    stats.wait_end();
    at(3999ms);
    stats.tick();
    EXPECT_EQ(stats.percent(), 75);
    at(4s);
    stats.tick();
    EXPECT_EQ(stats.percent(), 90);
}

TEST_F(ThreadUtilizationTest, SwitchingTakesEffectAtTheNextWaitBegin) {
    ThreadStats& stats = registry_.register_thread("t");
    registry_.set_enabled(true);
    EXPECT_TRUE(stats.enabled());
    at(5s);
    stats.tick();  // not yet active: no window is measured
    EXPECT_EQ(stats.percent(), 0);

    stats.wait_begin();  // active from here: window [5 s, 6 s)
    stats.wait_end();
    at(6s);
    stats.tick();
    EXPECT_EQ(stats.percent(), 100);

    registry_.set_enabled(false);
    stats.tick();
    EXPECT_EQ(stats.percent(), 100);  // still active until the record takes the flag
    stats.wait_begin();
    EXPECT_EQ(stats.percent(), 0);
    at(20s);
    stats.wait_end();
    stats.tick();
    EXPECT_EQ(stats.percent(), 0);
    EXPECT_EQ(registry_.snapshot().at("t"), 0);

    // Switched on again, the window starts afresh at that wait_begin.
    registry_.set_enabled(true);
    at(20500ms);
    stats.wait_begin();
    at(20750ms);
    stats.wait_end();
    at(21499ms);
    stats.tick();
    EXPECT_EQ(stats.percent(), 0);
    at(21500ms);
    stats.tick();
    EXPECT_EQ(stats.percent(), 75);
}

TEST_F(ThreadUtilizationTest, RegisteringTwiceKeepsOneEntryAndRenamesIt) {
    ThreadStats& first = registry_.register_thread("old");
    ThreadStats& second = registry_.register_thread("new");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(registry_.current(), &first);
    EXPECT_EQ(registry_.snapshot(), (std::map<std::string, int>{{"new", 0}}));
}

TEST_F(ThreadUtilizationTest, ThreadsHaveTheirOwnRecordsUntilTheyEnd) {
    ThreadStats& mine = enabled_record("same");
    at(1s);
    mine.tick();
    ASSERT_EQ(mine.percent(), 100);

    std::promise<void> registered;
    std::promise<void> finish;
    std::shared_future<void> finish_signal = finish.get_future().share();
    int other_id = -1;
    std::thread other([&] {
        ThreadStats& stats = registry_.register_thread("same");
        other_id = stats.id();
        registered.set_value();
        finish_signal.wait();
    });
    registered.get_future().wait();
    EXPECT_NE(other_id, mine.id());
    EXPECT_EQ(registry_.snapshot().at("same"), 0);  // the later entry wins
    finish.set_value();
    other.join();
    // The ended thread's record went with it.
    EXPECT_EQ(registry_.snapshot().at("same"), 100);
    EXPECT_EQ(registry_.current(), &mine);
}

TEST_F(ThreadUtilizationTest, SetEnabledReachesEveryThread) {
    std::promise<ThreadStats*> registered;
    std::promise<void> finish;
    std::thread other([&] {
        registered.set_value(&registry_.register_thread("other"));
        finish.get_future().wait();
    });
    ThreadStats* record = registered.get_future().get();
    EXPECT_FALSE(record->enabled());
    registry_.set_enabled(true);
    EXPECT_TRUE(record->enabled());
    finish.set_value();
    other.join();
    EXPECT_TRUE(registry_.snapshot().empty());
}

TEST_F(ThreadUtilizationTest, UnregisterRemovesTheEntryOnly) {
    ThreadStats& stats = registry_.register_thread("gone");
    registry_.unregister(stats);
    EXPECT_TRUE(registry_.snapshot().empty());
    EXPECT_EQ(registry_.current(), &stats);  // the thread still owns its record
}

TEST(ThisThreadStats, AnswersTheRecordOfARegisteredThread) {
    std::thread worker([] {
        ThreadStats& registered = ThreadUtilization::instance().register_thread("this-thread-test");
        EXPECT_EQ(&thisThreadStats(), &registered);
    });
    worker.join();
    EXPECT_EQ(ThreadUtilization::instance().snapshot().count("this-thread-test"), 0u);
}

TEST(ThisThreadStatsDeathTest, StopsTheProcessOnAnUnregisteredThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(thisThreadStats(), "thisThreadStats.*thisThread");
}

}  // namespace
}  // namespace zelk::rt
