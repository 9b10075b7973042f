#include "os/timer_service.h"

#include "os/app_launcher.h"
#include "os/testing/manual_timer_service.h"
#include "os/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>

namespace zelk::os {
namespace {

using namespace std::chrono_literals;

// A serial executor for the tests: runs handed-over blocks on one thread, in order.
class TestExecutor {
public:
    TestExecutor() : thread_([this] { loop(); }) {}
    ~TestExecutor() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    TimerExecutor executor() {
        return [this](TimerBlock b) {
            {
                std::lock_guard lk(mu_);
                q_.push_back(std::move(b));
                cv_.notify_all();  // under the lock: the executor may be destroyed right after
            }
        };
    }

private:
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
            if (q_.empty()) {
                return;
            }
            auto b = std::move(q_.front());
            q_.pop_front();
            lk.unlock();
            b();
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<TimerBlock> q_;
    bool stop_ = false;
    std::thread thread_;
};

TEST(TimerService, WallDeadlineInThePastFiresAtOnceAndFutureOneLater) {
    TestExecutor ex;  // outlives the timer service, whose thread hands blocks to it
    TimerService timers;
    std::promise<void> past;
    std::promise<void> future;
    timers.schedule_wall_once(timers.system_now() - 1h, ex.executor(), [&] { past.set_value(); });
    timers.schedule_wall_once(timers.system_now() + 20ms, ex.executor(), [&] { future.set_value(); });
    EXPECT_EQ(past.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TimerService, PeriodicRepeatsUntilCancelled) {
    TestExecutor ex;  // outlives the timer service, whose thread hands blocks to it
    TimerService timers;
    std::atomic<int> ticks{0};
    std::promise<void> three;
    const TimerId id = timers.schedule_periodic(5ms, 5ms, ex.executor(), [&] {
        if (ticks.fetch_add(1) == 2) {
            three.set_value();
        }
    });
    ASSERT_EQ(three.get_future().wait_for(10s), std::future_status::ready);
    timers.cancel(id);
    // A tick that had started before the cancel may still be running: let the executor drain first.
    std::promise<void> drained;
    timers.schedule_wall_once(timers.system_now(), ex.executor(), [&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    const int at_cancel = ticks.load();
    // A later timer on the same executor: the periodic one had time to fire again, but must not.
    std::promise<void> later;
    timers.schedule_wall_once(timers.system_now() + 30ms, ex.executor(), [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ticks.load(), at_cancel);
}

TEST(TimerService, CancelledWallTimerNeverRuns) {
    TestExecutor ex;  // outlives the timer service, whose thread hands blocks to it
    TimerService timers;
    std::atomic<bool> ran{false};
    const TimerId id = timers.schedule_wall_once(timers.system_now() + 20ms, ex.executor(), [&] { ran = true; });
    timers.cancel(id);
    std::promise<void> later;
    timers.schedule_wall_once(timers.system_now() + 40ms, ex.executor(), [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(ran.load());
}

// Runs handed-over blocks at once on the calling thread.
TimerExecutor inline_executor() {
    return [](TimerBlock b) { b(); };
}

TEST(ManualTimerService, AdvanceFiresInTimeOrderAndClockChangesMoveOnlyWallTimers) {
    testing::ManualTimerService timers;
    std::vector<std::string> fired;
    timers.schedule_periodic(60s, 60s, inline_executor(), [&] { fired.push_back("tick"); });
    const auto start = timers.system_now();
    timers.schedule_wall_once(start + 90s, inline_executor(), [&] { fired.push_back("wall"); });
    timers.advance(130s);
    EXPECT_EQ(fired, (std::vector<std::string>{"tick", "wall", "tick"}));
    fired.clear();
    timers.schedule_wall_once(start + 1000s, inline_executor(), [&] { fired.push_back("late"); });
    timers.set_system(start - 100s);  // set back: nothing fires, ticks continue
    timers.advance(60s);
    EXPECT_EQ(fired, std::vector<std::string>{"tick"});
    timers.set_system(start + 2000s);  // set forward past the deadline: fires at once
    EXPECT_EQ(fired, (std::vector<std::string>{"tick", "late"}));
}

TEST(PosixAppLauncher, SpawnsAbsolutePathsOnlyAndNeverAShell) {
    PosixAppLauncher launcher;
    testing::TempDir dir;
    EXPECT_TRUE(launcher.open("/bin/true"));
    EXPECT_FALSE(launcher.open("true"));
    EXPECT_FALSE(launcher.open(dir.path() / "missing"));
    const auto marker = dir.path() / "marker";
    EXPECT_FALSE(launcher.open("/bin/true; touch " + marker.string()));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace zelk::os
