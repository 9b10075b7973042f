/*
 * Puts a task through start, stop and finish with no scheduler present: the test thread gives the
 * signals that a runtime would give. A task with empty overrides is enough, since what is under
 * test is how long wait_until_finished waits and what it answers.
 */
#include "core/scheduler/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace zelk {
namespace {

using namespace std::chrono_literals;

class IdleTask final : public Task {
public:
    using Task::Task;
    void run_task(AnyMessage, ITaskOperations&) override {}
    void start_timers(ITaskOperations&) override {}
};

TEST(TaskTest, NeverStartedTaskCountsAsFinished) {
    // Waiting for a task that never started would take the whole hour.
    IdleTask task(std::chrono::hours(1));
    // std::launch::async starts the wait at once on another thread; a deferred call would not
    // begin and wait_for could not report it ready.
    auto finished = std::async(std::launch::async, [&] { return task.wait_until_finished(); });
    ASSERT_EQ(finished.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    EXPECT_FALSE(task.is_started());
}

TEST(TaskTest, StartedTaskThatNeverFinishesTimesOut) {
    IdleTask task(50ms);
    task.signal_started();
    EXPECT_TRUE(task.is_started());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(task.wait_until_finished());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms);
}

TEST(TaskTest, MarkFinishedWakesTheWaiterAndStartupWakesTheThread) {
    IdleTask task(10s);
    std::thread worker([&] {
        task.wait_for_startup();
        while (!task.is_stop_requested()) {
            std::this_thread::yield();
        }
        task.mark_finished();
    });
    // The start signal has to come before the wait, because a task that never started counts as
    // finished at once and the true below would prove nothing.
    task.signal_started();
    task.request_stop();
    EXPECT_TRUE(task.wait_until_finished());
    worker.join();
}

TEST(TaskTest, StopTimeoutDefaultsToFifteenSeconds) {
    IdleTask task;
    EXPECT_EQ(task.stop_timeout(), 15s);
    EXPECT_EQ(task.stop_timeout_seconds(), 15);
    EXPECT_EQ(IdleTask(75s).stop_timeout_seconds(), 75);
    // Part of a second counts as a whole one: 100 ms gives 1, not 0.
    EXPECT_EQ(IdleTask(100ms).stop_timeout_seconds(), 1);
}

}  // namespace
}  // namespace zelk
