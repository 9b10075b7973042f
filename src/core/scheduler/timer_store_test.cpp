/*
 * Checks the timer store with invented times passed in as plain numbers, so no test sleeps or
 * reads a clock. The fixture builds timers by hand and leaves their factory empty, since the store
 * moves timers but makes no messages. The message type doubles as a label: types turns popped
 * timers into a list of numbers that shows their order.
 */
#include "core/scheduler/timer_store.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/testing/log_capture.h"

namespace zelk {
namespace {

class TimerStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<TaskTimer> timer(const std::string& task_name, int type, std::int64_t deadline,
                                     std::int64_t period) {
        // The first use of a name creates an empty slot that is filled below, so timers of one
        // task share a single TaskDetails.
        auto& details = tasks_[task_name];
        if (!details) {
            details = std::make_shared<TaskDetails>();
            details->name = task_name;
        }
        auto made = std::make_shared<TaskTimer>();
        made->task = details;
        made->deadline = deadline;
        made->period = period;
        made->message_type = type;
        return made;
    }

    static std::vector<int> types(const std::vector<std::shared_ptr<TaskTimer>>& timers) {
        std::vector<int> result;
        for (const auto& t : timers) {
            result.push_back(t->message_type);
        }
        return result;
    }

    testing::LogCapture logs_;  // before the store, which looks its logger up once
    std::map<std::string, std::shared_ptr<TaskDetails>> tasks_;
    TimerStore store_;
};

TEST_F(TimerStoreTest, DueTimersComeInDeadlineOrderAndEqualDeadlinesInInsertionOrder) {
    store_.add(timer("a", 1, 105, 10));
    store_.add(timer("a", 2, 100, 10));
    store_.add(timer("b", 3, 105, 10));
    store_.add(timer("a", 4, 100, 10));
    store_.add(timer("a", 5, 106, 10));
    EXPECT_TRUE(store_.pop_due(99).empty());
    // Both timers at 100 come first as 2, 4, then those at 105 as 1, 3; number 5 at 106 stays
    // armed.
    EXPECT_EQ(types(store_.pop_due(105)), (std::vector<int>{2, 4, 1, 3}));
    EXPECT_EQ(store_.armed_count(), 1u);
    EXPECT_EQ(store_.fired_count(), 4u);
}

TEST_F(TimerStoreTest, RefreshRearmsAfterEqualDeadlinesAlreadyArmed) {
    auto first = timer("a", 1, 100, 10);
    store_.add(first);
    ASSERT_EQ(store_.pop_due(100).size(), 1u);
    store_.add(timer("a", 2, 110, 10));
    // Re-armed at 100 + 10 = 110, level with timer 2, which was armed earlier and therefore stays
    // in front.
    store_.refresh(first, 100);
    EXPECT_EQ(first->deadline, 110);
    EXPECT_EQ(types(store_.pop_due(110)), (std::vector<int>{2, 1}));
}

TEST_F(TimerStoreTest, RefreshOfAnUnknownTimerOnlyWarns) {
    auto stray = timer("security", 12, 100, 60);
    store_.refresh(stray, 100);
    EXPECT_TRUE(logs_.contains("refresh_timer called on a non existing timer. Timer was for task security, msg type 12"));
    EXPECT_EQ(store_.armed_count(), 0u);
    EXPECT_EQ(stray->deadline, 100);
}

TEST_F(TimerStoreTest, TimerWithoutPeriodIsNeverDueAgainButStaysRegistered) {
    auto once = timer("a", 1, 100, kNeverSeconds);
    store_.add(once);
    ASSERT_EQ(store_.pop_due(100).size(), 1u);
    store_.refresh(once, 100);
    EXPECT_EQ(once->deadline, kNeverSeconds);
    // One second before kNeverSeconds is the last time that can show this, since pop_due also
    // takes a deadline equal to now.
    EXPECT_TRUE(store_.pop_due(kNeverSeconds - 1).empty());
    EXPECT_EQ(store_.armed_count(), 1u);
}

TEST_F(TimerStoreTest, ChangePeriodCountsArmedTimersFromNowAndFiredOnesFromTheirRefresh) {
    auto armed = timer("s", 1, 130, 30);
    auto other_type = timer("s", 2, 130, 30);
    auto other_task = timer("t", 1, 130, 30);
    store_.add(armed);
    store_.add(other_type);
    store_.add(other_task);
    store_.change_period("s", 1, 20, 115);
    // 115 + 20 = 135: the old deadline of 130 plays no part.
    EXPECT_EQ(armed->deadline, 135);
    EXPECT_EQ(armed->period, 20);
    EXPECT_EQ(other_type->deadline, 130);
    EXPECT_EQ(other_task->period, 30);
    // The two untouched timers are still at 130 and come first, 2 and then the 1 of task t; the
    // changed one follows at 135.
    EXPECT_EQ(types(store_.pop_due(135)), (std::vector<int>{2, 1, 1}));

    // Fired: only the period changes; the deadline follows the refresh.
    store_.change_period("s", 1, 5, 140);
    EXPECT_EQ(armed->deadline, 135);
    store_.refresh(armed, 150);
    // 150 + 5 = 155, where counting from the change at 140 would give 145.
    EXPECT_EQ(armed->deadline, 155);

    // Never: stops the timer; a later period starts it again, counting from the change.
    store_.change_period("s", 1, kNeverSeconds, 151);
    EXPECT_EQ(armed->deadline, kNeverSeconds);
    // The stopped timer is still in the armed list, which is why change_period can find it and set
    // 160 + 7 = 167.
    store_.change_period("s", 1, 7, 160);
    EXPECT_EQ(armed->deadline, 167);
}

TEST_F(TimerStoreTest, RemoveTaskDropsArmedAndFiredTimersOfThatTaskOnly) {
    store_.add(timer("a", 1, 100, 10));
    store_.add(timer("a", 2, 200, 10));
    store_.add(timer("b", 1, 200, 10));
    // Fires one timer of a while its other one stays armed, so the removal has something to drop
    // in both places.
    ASSERT_EQ(store_.pop_due(100).size(), 1u);
    store_.remove_task("a");
    EXPECT_EQ(store_.fired_count(), 0u);
    EXPECT_EQ(types(store_.pop_due(200)), (std::vector<int>{1}));
}

TEST(DeadlineTest, SaturatesInsteadOfOverflowing) {
    EXPECT_EQ(deadline_after(100, 20), 120);
    EXPECT_EQ(deadline_after(100, kNeverSeconds), kNeverSeconds);
    // Here the sum fits exactly and equals kNeverSeconds; one second more, below, takes the
    // overflow branch.
    EXPECT_EQ(deadline_after(kNeverSeconds - 5, 5), kNeverSeconds);
    EXPECT_EQ(deadline_after(kNeverSeconds - 5, 6), kNeverSeconds);
}

}  // namespace
}  // namespace zelk
