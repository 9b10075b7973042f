/*
 * Drives the manager with hand-moved time, an in-memory setting and a launcher that only records,
 * so a 15-minute period takes no real waiting. Handlers still run on the manager's own queue, so
 * the fixture's helpers use a getter call to wait until the handlers queued before it have
 * finished. The cases then look at how often the client was opened, the end time, the stored date
 * and the number of live timers.
 */
#include "clientshared/always_on_bypass_manager.h"

#include "clientshared/testing/facade_log_capture.h"
#include "os/testing/fake_app_launcher.h"
#include "os/testing/manual_timer_service.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zelk::cs {
namespace {

using namespace std::chrono_literals;

class BypassManagerTest : public ::testing::Test {
protected:
    BypassManagerTest() {
        manager_ = AlwaysOnBypassManager::make(
            {timers_, launcher_, &lastKnowTime_, "/opt/test/client", std::chrono::seconds(60)});
    }

    // A getter runs on the manager's queue, after every handler handed to it before.
    std::optional<TimePoint> end_time() { return manager_->bypassModeEndTime(); }
    std::size_t opened() {
        // Called for its wait on the queue, not its value: a handler still pending would otherwise
        // be missed in the count.
        manager_->bypassModeEndTime();
        return launcher_->opened().size();
    }
    // Moves time and lets the manager's queue run what fell due, as real time would: handlers read the
    // clock when they run, so steps stay below one check interval where that matters.
    void step(std::chrono::seconds d) {
        timers_->advance(d);
        manager_->bypassModeEndTime();
    }
    void set_clock_back(std::chrono::seconds s) {
        // Moves only the wall clock; the periodic check, which counts elapsed time, comes no
        // sooner or later.
        timers_->set_system(timers_->system_now() - s);
        manager_->bypassModeEndTime();
    }

    testing::FacadeLogCapture log_;
    std::shared_ptr<os::testing::ManualTimerService> timers_ = std::make_shared<os::testing::ManualTimerService>();
    std::shared_ptr<os::testing::FakeAppLauncher> launcher_ = std::make_shared<os::testing::FakeAppLauncher>();
    std::shared_ptr<os::DefaultsStore> store_ = os::DefaultsStore::in_memory();
    PublishedUserDefault<TimePoint> lastKnowTime_{"lastKnowTime", TimePoint{}, store_};
    // Declared last, so it is destroyed first, while the setting it points to still exists.
    std::unique_ptr<AlwaysOnBypassManager> manager_;
};

TEST_F(BypassManagerTest, PeriodEndsAtItsEndAndOpensTheClient) {
    const auto start = timers_->system_now();
    manager_->bypassModeActivate(900);
    EXPECT_EQ(end_time(), start + 900s);
    EXPECT_TRUE(log_.contains("bypassModeActivate: bypass mode duration time: 900.000000"));
    EXPECT_TRUE(log_.contains("Activating bypass expiry timer with duration 900.000000 seconds"));
    // 14 steps of 60 s and one of 59 s reach 899 s, one second short of the end; the last check
    // was at 840 s.
    for (int minute = 0; minute < 14; ++minute) {
        step(60s);
    }
    step(59s);
    EXPECT_EQ(opened(), 0u);
    EXPECT_TRUE(end_time().has_value());
    EXPECT_EQ(lastKnowTime_.value(), start + 840s) << "each minute's check stores the date";
    step(1s);
    EXPECT_EQ(opened(), 1u);
    EXPECT_EQ(launcher_->opened().front(), "/opt/test/client");
    EXPECT_FALSE(end_time().has_value());
    EXPECT_TRUE(log_.contains("Bypass time ended, deactivate"));
    EXPECT_EQ(timers_->live_timers(), 0u) << "both timers are cancelled";
    step(3600s);
    EXPECT_EQ(opened(), 1u);
}

struct ClockBackCase {
    const char* name;
    std::chrono::seconds back;
    bool ends;
};

class BypassClockBack : public BypassManagerTest, public ::testing::WithParamInterface<ClockBackCase> {};

// Checks come 60 s apart: the difference at a check is 60 s minus the setback; only below -10 s ends it.
TEST_P(BypassClockBack, AtTheNextCheck) {
    manager_->bypassModeActivate(900);
    step(60s);  // first check: clock fine
    set_clock_back(GetParam().back);
    step(60s);
    EXPECT_EQ(opened(), GetParam().ends ? 1u : 0u);
    EXPECT_EQ(end_time().has_value(), !GetParam().ends);
    bool warned = false;
    for (const auto& m : log_.messages()) {
        warned = warned || m.starts_with("Detected that clock has jumped back last known time ");
    }
    EXPECT_EQ(warned, GetParam().ends);
}

// The differences at the second check are -10, -11, 55 and -3540 s in this order, so the first two
// sit on either side of the strict limit. The names become part of the test names and may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Setbacks, BypassClockBack,
                         ::testing::Values(ClockBackCase{"Back70sEndsNothing", 70s, false},
                                           ClockBackCase{"Back71sEndsPeriod", 71s, true},
                                           ClockBackCase{"Back5sEndsNothing", 5s, false},
                                           ClockBackCase{"Back1hEndsPeriod", 3600s, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(BypassManagerTest, CheckStoresTheClockAfterASmallSetback) {
    manager_->bypassModeActivate(900);
    // No check has run yet, so the next one measures from the activation date: 60 - 70 = -10,
    // which is tolerated, and the earlier clock is stored.
    set_clock_back(70s);
    step(60s);
    EXPECT_EQ(lastKnowTime_.value(), timers_->system_now());
}

TEST_F(BypassManagerTest, ExactlyTenSecondsEarlierEndsNothing) {
    manager_->bypassModeActivate(900);
    // Moving the stored date instead of the clock allows a direct check with no time passing: the
    // difference is exactly -10 s here and -10.001 s below.
    lastKnowTime_.setValue(timers_->system_now() + 10s);
    manager_->checkTimeValidForBypass();
    EXPECT_EQ(opened(), 0u);
    lastKnowTime_.setValue(timers_->system_now() + 10s + 1ms);
    manager_->checkTimeValidForBypass();
    EXPECT_EQ(opened(), 1u);
}

TEST_F(BypassManagerTest, ClockSetBackWhileIdleChangesNothing) {
    set_clock_back(3600s);
    step(600s);
    EXPECT_EQ(opened(), 0u);
    EXPECT_EQ(timers_->live_timers(), 0u);
}

TEST_F(BypassManagerTest, ClockSetForwardPastTheEndEndsAtOnce) {
    manager_->bypassModeActivate(900);
    // No time elapses, so the periodic check plays no part; the wall-clock timer alone sees its
    // deadline passed.
    timers_->set_system(timers_->system_now() + 901s);
    EXPECT_EQ(opened(), 1u);
}

TEST_F(BypassManagerTest, ZeroLengthEndsAtOnce) {
    manager_->bypassModeActivate(0);
    EXPECT_EQ(opened(), 1u);
    EXPECT_FALSE(end_time().has_value());
}

TEST_F(BypassManagerTest, TwoActivationsEndOnceAtTheSecondsEnd) {
    manager_->bypassModeActivate(100);
    step(50s);
    manager_->bypassModeActivate(100);
    // Now at 110 s: the first timer, due at 100 s, would have opened the client had the second
    // activation not cancelled it. The new end is 50 + 100 = 150 s.
    step(60s);  // past the first period's end
    EXPECT_EQ(opened(), 0u);
    step(40s);
    EXPECT_EQ(opened(), 1u);
    step(1000s);
    EXPECT_EQ(opened(), 1u);
}

TEST_F(BypassManagerTest, WithoutNewMacBypassTheClosureRunsInstead) {
    manager_->setNewMacBypass(false);
    manager_->bypassModeActivate(10);
    step(10s);  // default closure: only timers and end time go
    EXPECT_EQ(opened(), 0u);
    EXPECT_FALSE(end_time().has_value());
    EXPECT_EQ(timers_->live_timers(), 0u);

    // Atomic because the closure runs on the queue while the test reads the count from its own
    // thread.
    std::atomic<int> calls{0};
    manager_->setBypassModeDeactivateClosure([&] {
        ++calls;
        // The getter runs inline here, and the end time is already cleared because deactivation
        // does that before calling the closure.
        EXPECT_FALSE(manager_->bypassModeEndTime().has_value());  // may call back into the manager
    });
    manager_->bypassModeActivate(10);
    step(10s);
    end_time();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(BypassManagerTest, DeactivateWhileIdleStillOpensTheClient) {
    // Deactivation does not ask whether a period is running.
    manager_->bypassModeDeactivate();
    EXPECT_EQ(opened(), 1u);
}

TEST_F(BypassManagerTest, FirstCheckComparesWithTheActivationDate) {
    // Activation overwrites this date; had it stayed, the first check would compute 60 - 3600 =
    // -3540 s and end the period.
    lastKnowTime_.setValue(timers_->system_now() + 3600s);  // left over from an earlier period
    manager_->bypassModeActivate(900);
    step(60s);
    EXPECT_EQ(opened(), 0u);
}

TEST_F(BypassManagerTest, DirectTimerStartKeepsTheEndTime) {
    manager_->bypassModeActivate(900);
    const auto end = end_time();
    // Replaces the 900 s timer with one of 30 s but leaves the published end time alone, so the
    // client opens well before that time.
    manager_->startBypassModeExpiryTimer(30);
    EXPECT_EQ(end_time(), end);
    step(30s);
    EXPECT_EQ(opened(), 1u);
}

TEST_F(BypassManagerTest, PlainMembers) {
    EXPECT_EQ(manager_->bypassModeTimeSec(), 900.0);
    manager_->setBypassModeTimeSec(5);
    EXPECT_EQ(manager_->bypassModeTimeSec(), 5.0);
    EXPECT_TRUE(manager_->newMacBypass());
    const TimePoint t = timers_->system_now() - 5s;
    manager_->setLastKnownTime(t);
    EXPECT_EQ(manager_->lastKnownTime(), t);
    EXPECT_EQ(lastKnowTime_.value(), t);
}

}  // namespace
}  // namespace zelk::cs
