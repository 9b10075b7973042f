/*
 * Drives the tick sequence with a manual clock, so a ten-second interval passes only when a test
 * advances it. The sequence and its iterators hold copies of the clock, and the tests rely on
 * those copies sharing one time. A next() call that blocks runs on a second thread, while the test
 * thread advances the clock or requests a stop. The last test uses the real clocks instead.
 */
#include "clientshared/timed_sequence.h"

#include "os/testing/manual_task_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zelk::cs {
namespace {

using os::testing::ManualTaskClock;
using namespace std::chrono_literals;

class TimedSequenceTest : public ::testing::Test {
protected:
    // Starts next() on another thread and waits until it sleeps on the clock.
    std::future<bool> next_async(TimedSequence<ManualTaskClock>::Iterator& it) {
        auto f = std::async(std::launch::async, [&it, this] { return it.next(stop_.get_token()); });
        // next() computes its deadline from the current time before it sleeps. Advancing the clock
        // before the sleeper is registered could push the deadline back by the same amount, and
        // the test would then wait for a tick that never comes.
        EXPECT_TRUE(clock_.wait_for_sleepers(1));
        return f;
    }

    ManualTaskClock clock_;
    std::stop_source stop_;
    // Must stay below clock_, because members are initialised in declaration order and this one
    // copies it.
    TimedSequence<ManualTaskClock> seq_{10s, clock_};
};

TEST_F(TimedSequenceTest, FirstTickAtOnceSecondAfterInterval) {
    auto it = seq_.makeAsyncIterator();
    EXPECT_TRUE(it.next(stop_.get_token()));
    auto second = next_async(it);
    // Stops one nanosecond short of the deadline, so the next step shows that the tick comes
    // exactly at ten seconds.
    clock_.advance(10s - 1ns);
    EXPECT_FALSE(second.wait_for(20ms) == std::future_status::ready);
    clock_.advance(1ns);
    EXPECT_TRUE(second.get());
}

TEST_F(TimedSequenceTest, NoCatchUpAfterASlowConsumer) {
    auto it = seq_.makeAsyncIterator();
    EXPECT_TRUE(it.next(stop_.get_token()));
    clock_.advance(35s);  // the consumer worked for three and a half intervals
    // The wait starts at 35s, so its deadline is 45s; the ticks that would have fallen at 10s, 20s
    // and 30s are not delivered.
    auto next = next_async(it);
    EXPECT_FALSE(next.wait_for(20ms) == std::future_status::ready) << "missed ticks were made up";
    clock_.advance(10s);
    EXPECT_TRUE(next.get());
}

TEST_F(TimedSequenceTest, CancellationWhileWaitingEndsSequenceForGood) {
    auto it = seq_.makeAsyncIterator();
    EXPECT_TRUE(it.next(stop_.get_token()));
    auto waiting = next_async(it);
    stop_.request_stop();
    EXPECT_FALSE(waiting.get());
    std::stop_source fresh;  // even with a new, uncancelled token the sequence stays finished
    EXPECT_FALSE(it.next(fresh.get_token()));
    EXPECT_FALSE(it.next(stop_.get_token()));
}

TEST_F(TimedSequenceTest, FirstTickEvenWhenAlreadyCancelledThenEnd) {
    stop_.request_stop();
    auto it = seq_.makeAsyncIterator();
    // The first tick is handed out before the token is looked at. The second call reaches the
    // sleep, which reports the stop, so no clock advance is needed.
    EXPECT_TRUE(it.next(stop_.get_token()));
    EXPECT_FALSE(it.next(stop_.get_token()));
}

TEST_F(TimedSequenceTest, EachIteratorGetsItsOwnFirstTick) {
    auto a = seq_.makeAsyncIterator();
    auto b = seq_.makeAsyncIterator();
    EXPECT_TRUE(a.next(stop_.get_token()));
    EXPECT_TRUE(b.next(stop_.get_token()));
}

TEST(TaskClocks, RealClocksSleepAndStop) {
    for (int which = 0; which < 2; ++which) {
        std::stop_source stop;
        bool reached = false;
        if (which == 0) {
            os::SuspendingTaskClock c;
            reached = c.sleep_until(c.now() + 1ms, stop.get_token());
        } else {
            os::ContinuousTaskClock c;
            reached = c.sleep_until(c.now() + 1ms, stop.get_token());
        }
        EXPECT_TRUE(reached);
        stop.request_stop();
        os::SuspendingTaskClock c;
        // With the stop already requested, the sleep must return false at once instead of lasting
        // a day.
        EXPECT_FALSE(c.sleep_until(c.now() + 24h, stop.get_token()));
    }
}

}  // namespace
}  // namespace zelk::cs
