/*
 * Runs a real scheduler with real task threads but a fake clock, so each timer deadline is reached
 * by an explicit advance. A test moves the clock, calls tick() to queue the due messages, and the
 * task's own thread then records each message type it receives. Because that thread runs on its
 * own time, drain() sends a probe and waits for it before the record is compared. Gates hold a
 * handler inside a message for as long as a test needs, and captured log lines show what was
 * refused, dropped or left hanging.
 */
#include "core/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler/task_message.h"
#include "core/testing/log_capture.h"
#include "core/testing/eventually.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Bound on waits for other threads; never a period of the runtime.
using zelk::testing::kWaitLimit;
// Must differ from every type a test sends or expects, because drain() strips all messages of this
// value from its result.
constexpr int kProbe = 99;

// The receiver interface of the test tasks.
class ITestMessage : public ITaskMessage {};

// A message of any type value, so that one test task can receive them all.
class TestMessage final : public ITestMessage {
public:
    using interface_type = ITestMessage;
    explicit TestMessage(int type) : type_(type) {}
    // The number as text is what the scheduler's log lines show, as in "Message was 3".
    std::string name() const override { return std::to_string(type_); }
    int type() const override { return type_; }

private:
    int type_;
};

AnyMessage test_message(int type) { return AnyMessage(std::make_unique<TestMessage>(type)); }

// A message with a shared payload, as the actions carry.
enum class PayloadMessageType : int { Payload = 1 };
using PayloadMessage = TaskMessage<PayloadMessageType, PayloadMessageType::Payload, std::shared_ptr<int>, ITestMessage>;

// A one-way latch that holds a handler until the test lets it go. Once open it stays open, so
// later runs of the same handler pass straight through. pass() has no time-out, so a test must
// call open() before it expects the held thread to end.
class Gate {
public:
    void open() {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        condition_.notify_all();
    }
    void pass() {
        std::unique_lock guard(lock_);
        // The predicate covers an open() that came before the wait as well as spurious wake-ups.
        condition_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable condition_;
    bool open_ = false;
};

// Both times are in seconds, and first counts from registration. An empty period means the timer
// fires once.
struct TimerSpec {
    int type;
    std::int64_t first;
    std::optional<std::int64_t> period;
};

// Records the type of every message it runs; hooks shape its behaviour per test.
class RecordingTask final : public Task {
public:
    // The name must equal the one given to add_task, because start_timers registers the timers
    // under it. SchedulerTest::add passes the same string to both.
    RecordingTask(std::string name, std::vector<TimerSpec> timers, std::chrono::milliseconds stop_timeout = 5s)
        : Task(stop_timeout), name_(std::move(name)), timers_(std::move(timers)) {}
    // Runs on whichever thread drops the last reference, which lets a test observe when an
    // abandoned task is really freed.
    ~RecordingTask() override {
        if (on_destroy) {
            on_destroy();
        }
    }

    // The hooks are read without a lock, so set them before the task's thread can reach them:
    // on_init before signal_all_started(), on_message before the first message can run. Setting
    // them after add() works because the thread is still parked then.
    std::function<void(ITaskOperations&)> on_init;
    std::function<void(int, ITaskOperations&)> on_message;
    std::function<void()> on_destroy;

    void init(ITaskOperations& operations) override {
        {
            std::lock_guard guard(lock_);
            // Counted before the hook, so an init that throws is counted too.
            ++init_count_;
        }
        if (on_init) {
            on_init(operations);
        }
    }

    void start_timers(ITaskOperations& operations) override {
        for (const auto& spec : timers_) {
            const int type = spec.type;
            // The type is captured by value because the factory outlives this loop. The same
            // number is passed as the message type, which is the key change_timer_period uses to
            // find the timer.
            operations.add_task_timer(name_, spec.first, spec.period, [type] { return test_message(type); }, type);
        }
    }

    void run_task(AnyMessage message, ITaskOperations& operations) override {
        const int type = message.cast<ITestMessage>()->type();
        {
            std::lock_guard guard(lock_);
            // Recorded before the hook runs, so wait_for_count() can return while the handler is
            // still held at a gate, and a message whose handler throws still shows up in
            // received().
            received_.push_back(type);
        }
        changed_.notify_all();
        // Called without lock_, so the test can read received() while the hook blocks.
        if (on_message) {
            on_message(type, operations);
        }
    }

    std::vector<int> received() {
        std::lock_guard guard(lock_);
        return received_;
    }
    int init_count() {
        std::lock_guard guard(lock_);
        return init_count_;
    }
    bool wait_for_count(std::size_t count) {
        std::unique_lock guard(lock_);
        // Waits for at least this many messages in total since the task was created, probes
        // included, and answers false after kWaitLimit.
        return changed_.wait_for(guard, kWaitLimit, [&] { return received_.size() >= count; });
    }

private:
    std::string name_;
    std::vector<TimerSpec> timers_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> received_;
    int init_count_ = 0;
};

class SchedulerTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingTask> add(const std::string& name, std::vector<TimerSpec> timers,
                                       std::chrono::milliseconds stop_timeout = 5s) {
        // The test keeps its own reference, so the record can still be read after a teardown has
        // removed the task from the scheduler.
        auto task = std::make_shared<RecordingTask>(name, std::move(timers), stop_timeout);
        scheduler_->add_task(name, task);
        return task;
    }

    // Everything queued for the task before this call has run once the probe comes back.
    std::vector<int> drain(const std::string& name, RecordingTask& task) {
        const auto before = task.received().size();
        scheduler_->task_operations().send_message_to_task(name, test_message(kProbe));
        EXPECT_TRUE(task.wait_for_count(before + 1));
        // The count alone may be met by an earlier message. With 1 and the probe queued on an
        // empty record, the first wait can end at {1}, so the loop waits for a second entry and
        // sees {1, 99}.
        for (;;) {
            auto seen = task.received();
            if (!seen.empty() && seen.back() == kProbe) {
                // Only the copy loses its probes. The result is the task's whole history, not just
                // what is new, which is why expectations grow from {1} to {1, 2} within a test.
                seen.erase(std::remove(seen.begin(), seen.end(), kProbe), seen.end());
                return seen;
            }
            EXPECT_TRUE(task.wait_for_count(seen.size() + 1));
        }
    }

    void advance(std::int64_t seconds) { clock_->advance(std::chrono::seconds(seconds)); }

    // Declaration order matters here: the scheduler is built from clock_ and, being last, is
    // destroyed first, while the log capture still exists. The optional lets a test destroy the
    // scheduler early.
    testing::LogCapture logs_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::optional<Scheduler> scheduler_{std::in_place, clock_};
};

TEST_F(SchedulerTest, FirstDelayZeroFiresAtTheFirstTickAndLaterTimersWaitForTheirSecond) {
    auto task = add("t", {{1, 0, 10}, {2, 5, 10}});
    scheduler_->signal_all_started();
    EXPECT_EQ(scheduler_->tick(), TickResult::KeepRunning);
    EXPECT_EQ(drain("t", *task), (std::vector<int>{1}));
    // Second 4 is one short of the delay of 5, so the history stays {1}. At second 5 only type 2
    // is due, as type 1 next fires at second 10.
    advance(4);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task), (std::vector<int>{1}));
    advance(1);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task), (std::vector<int>{1, 2}));
}

TEST_F(SchedulerTest, TimerWithoutPeriodFiresOnce) {
    auto task = add("t", {{3, 0, std::nullopt}});
    scheduler_->signal_all_started();
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task), (std::vector<int>{3}));
    for (int i = 0; i < 3; ++i) {
        advance(1'000'000);
        scheduler_->tick();
    }
    EXPECT_EQ(drain("t", *task), (std::vector<int>{3}));
}

TEST_F(SchedulerTest, EqualDeadlinesFireInRegistrationOrder) {
    auto task = add("t", {{7, 10, 10}, {4, 10, 10}, {6, 10, 10}, {5, 3, 100}});
    scheduler_->signal_all_started();
    // One tick at second 10 finds all four timers due. Type 5 leads with its deadline of 3, and
    // the three that share deadline 10 keep the order 7, 4, 6 in which they were registered, not
    // the order of their types.
    advance(10);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task), (std::vector<int>{5, 7, 4, 6}));
}

TEST_F(SchedulerTest, SlowHandlerGetsItsNextMessageOnePeriodAfterItEnds) {
    auto gate = std::make_shared<Gate>();
    auto task = add("t", {{1, 0, 10}});
    task->on_message = [gate](int type, ITaskOperations&) {
        if (type == 1) {
            gate->pass();
        }
    };
    scheduler_->signal_all_started();
    scheduler_->tick();
    ASSERT_TRUE(task->wait_for_count(1));
    // While the handler runs the timer is not due, however long it takes.
    for (int i = 0; i < 3; ++i) {
        advance(10);
        scheduler_->tick();
    }
    gate->open();
    // The drain must come before the next advance: the probe runs only after the held handler has
    // ended, so the timer is re-armed from second 30. The next deadline is 40, hence nothing at 39
    // and one message at 40, even with two ticks there.
    EXPECT_EQ(drain("t", *task), (std::vector<int>{1}));
    advance(9);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task), (std::vector<int>{1}));
    advance(1);
    scheduler_->tick();
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task), (std::vector<int>{1, 1}));
}

TEST_F(SchedulerTest, ChangeTimerPeriodOnArmedAndFiredTimers) {
    auto gate = std::make_shared<Gate>();
    auto task = add("t", {{2, 0, 30}});
    task->on_message = [gate](int type, ITaskOperations& operations) {
        if (type == 2) {
            gate->pass();
        } else if (type == 50) {
            operations.change_timer_period("t", 5, 2);
        }
    };
    auto& operations = scheduler_->task_operations();
    scheduler_->signal_all_started();
    scheduler_->tick();
    ASSERT_TRUE(task->wait_for_count(1));
    // Fired: the new period applies after the running message.
    scheduler_->task_operations().send_message_to_task("t", test_message(50));
    // Message 50 waits in the queue behind the held message 2, so both finish at second 3. The new
    // period of 5 puts the next deadline at 8: silent at 7, fired at 8.
    advance(3);
    gate->open();
    EXPECT_EQ(drain("t", *task), (std::vector<int>{2, 50}));
    advance(4);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task).size(), 2u);
    advance(1);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task), (std::vector<int>{2, 50, 2}));

    // Armed: 20 s counted from the change.
    advance(2);
    operations.change_timer_period("t", 20, 2);
    // The change was made at second 10, so the deadline moves from 13 to 30. The tick at 29 finds
    // nothing and the one at 30 fires.
    advance(19);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task).size(), 3u);
    advance(1);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task).size(), 4u);

    // Never: the timer stays registered but silent until it gets a period again.
    operations.change_timer_period("t", std::nullopt, 2);
    advance(1'000'000);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task).size(), 4u);
    operations.change_timer_period("t", 7, 2);
    advance(7);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task).size(), 5u);
    // Another message type or task name changes nothing and logs nothing.
    operations.change_timer_period("t", 1, 3);
    operations.change_timer_period("nobody", 1, 2);
    EXPECT_FALSE(logs_.contains_substring("nobody"));
}

TEST_F(SchedulerTest, PeriodBelowOneSecondIsRaisedToOneSecond) {
    auto task = add("t", {{1, 0, 0}});
    // These lines are already logged by add(), since add_task registers the timers before the
    // thread is released.
    EXPECT_TRUE(logs_.contains("Timer period of 0 seconds for task t is below 1 second, using 1 second"));
    EXPECT_TRUE(logs_.contains("Set timer for task t: next is 0 seconds, period is 1 seconds"));
    scheduler_->signal_all_started();
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task).size(), 1u);
    // The clock has not moved since the first tick, so with the period raised to 1 the timer is
    // not due again until second 1.
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task).size(), 1u);
    advance(1);
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task).size(), 2u);
}

TEST_F(SchedulerTest, MessagesBehindTheStopNeverRun) {
    auto gate = std::make_shared<Gate>();
    auto task = add("t", {});
    task->on_message = [gate](int type, ITaskOperations&) {
        if (type == 1) {
            gate->pass();
        }
    };
    scheduler_->signal_all_started();
    auto& operations = scheduler_->task_operations();
    operations.send_message_to_task("t", test_message(1));
    ASSERT_TRUE(task->wait_for_count(1));
    operations.send_message_to_task("t", test_message(2));
    // remove_all_tasks() blocks until the held task ends, so it needs its own thread while this
    // one opens the gate.
    auto teardown = std::async(std::launch::async, [this] { return scheduler_->remove_all_tasks(); });
    // The gate may open only after the stop request is visible. Otherwise the task could finish
    // message 1 and run message 2 before the stop.
    zelk::testing::eventually([&] { return task->is_stop_requested(); });
    gate->open();
    EXPECT_EQ(teardown.get(), TeardownResult::AllStopped);
    // Neither message 2 nor the wake-up reached run_task.
    EXPECT_EQ(task->received(), (std::vector<int>{1}));
    // A complete teardown has also removed the name, so this send ends in a log line.
    operations.send_message_to_task("t", test_message(3));
    EXPECT_TRUE(logs_.contains("Task does not exist: t. Message was 3"));
}

TEST_F(SchedulerTest, HangingTaskMakesTeardownAnswerOneAndRemovesNothing) {
    auto gate = std::make_shared<Gate>();
    auto calm = add("calm", {{1, 0, 10}});
    // The short time-out bounds each failed teardown, because the gate keeps this task from
    // stopping.
    auto stuck = add("stuck", {}, 100ms);
    stuck->on_message = [gate](int, ITaskOperations&) { gate->pass(); };
    scheduler_->signal_all_started();
    auto& operations = scheduler_->task_operations();
    operations.send_message_to_task("stuck", test_message(1));
    ASSERT_TRUE(stuck->wait_for_count(1));

    EXPECT_EQ(scheduler_->remove_all_tasks(), TeardownResult::TasksHanging);
    EXPECT_TRUE(logs_.contains("Task stuck is hanging"));
    EXPECT_FALSE(logs_.contains("Task calm is hanging"));
    EXPECT_TRUE(logs_.contains("Detected hanging tasks. Cannot shutdown gracefully."));
    EXPECT_TRUE(logs_.contains("task stuck failed to stop in a timely matter"));
    // Nothing was removed: both names are still known.
    operations.send_message_to_task("calm", test_message(5));
    operations.send_message_to_task("stuck", test_message(5));
    EXPECT_FALSE(logs_.contains_substring("Task does not exist"));

    // A second teardown waits for the hanging task again (and no longer for the joined one).
    logs_.clear();
    // The log was cleared first so that the hanging line below can come only from this second
    // teardown.
    EXPECT_EQ(scheduler_->remove_all_tasks(), TeardownResult::TasksHanging);
    EXPECT_TRUE(logs_.contains("Task stuck is hanging"));

    gate->open();
    EXPECT_EQ(scheduler_->remove_all_tasks(), TeardownResult::AllStopped);
    EXPECT_TRUE(logs_.contains("All task threads stopped successfully"));
    // No tick ran, so the timer never produced message 1, and message 5 was sent after this task's
    // thread had already stopped.
    EXPECT_EQ(calm->received(), std::vector<int>{});
    operations.send_message_to_task("calm", test_message(6));
    EXPECT_TRUE(logs_.contains("Task does not exist: calm. Message was 6"));
}

TEST_F(SchedulerTest, TickAnswersResetForeverAfterARequest) {
    auto task = add("t", {});
    task->on_message = [](int type, ITaskOperations& operations) {
        if (type == 8) {
            operations.request_reset();
        }
    };
    scheduler_->signal_all_started();
    EXPECT_EQ(scheduler_->tick(), TickResult::KeepRunning);
    scheduler_->task_operations().send_message_to_task("t", test_message(8));
    // Waits until message 8 has been handled, so the request is in place before the next tick.
    drain("t", *task);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(scheduler_->tick(), TickResult::ResetRequested);
        advance(1);
    }
    EXPECT_EQ(scheduler_->remove_all_tasks(), TeardownResult::AllStopped);
    // The request outlives the tasks: even with all of them removed, tick() gives the same answer.
    EXPECT_EQ(scheduler_->tick(), TickResult::ResetRequested);
}

TEST_F(SchedulerTest, AddTaskRefusesADuplicateNameAndANullTask) {
    auto first = add("security", {});
    try {
        // The refused task carries a timer that is due at second 0 under the name already taken.
        // Had it been registered before the name check, the tick below would deliver message 1 to
        // the first task.
        add("security", {{1, 0, 1}});
        FAIL() << "duplicate accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Task named security already exists in schedular");
    }
    try {
        scheduler_->add_task("telemetry", nullptr);
        FAIL() << "null task accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Got a nullptr task when trying to add a task named telemetry");
    }
    EXPECT_TRUE(logs_.contains("Got a nullptr task when trying to add a task named telemetry"));
    // The first task is untouched and the refused ones left no timer or record behind.
    scheduler_->signal_all_started();
    scheduler_->tick();
    EXPECT_EQ(drain("security", *first), std::vector<int>{});
    scheduler_->task_operations().send_message_to_task("telemetry", test_message(1));
    EXPECT_TRUE(logs_.contains("Task does not exist: telemetry. Message was 1"));
}

TEST_F(SchedulerTest, MessagesAndTimersForUnknownTasksAreDropped) {
    scheduler_->task_operations().send_message_to_task(
        "self_update", make_message<PayloadMessage>(std::shared_ptr<int>{}));
    // The log uses the message's own name, which is the enumerator's name here and a number for
    // TestMessage.
    EXPECT_TRUE(logs_.contains("Task does not exist: self_update. Message was Payload"));
    auto task = add("t", {});
    task->on_init = [](ITaskOperations&) {};
    scheduler_->task_operations().add_task_timer("ghost", 0, 1, [] { return test_message(1); }, 1);
    EXPECT_TRUE(logs_.contains("Task does not exist: ghost"));
}

TEST_F(SchedulerTest, HandlerFailuresCostOnlyTheirMessage) {
    auto task = add("t", {{1, 0, 10}});
    task->on_message = [](int type, ITaskOperations&) {
        if (type == 1) {
            throw std::runtime_error("boom");
        }
        if (type == 2) {
            // Not derived from std::exception, so there is no what() to log and the text falls
            // back to "unknown exception".
            throw 42;
        }
    };
    scheduler_->signal_all_started();
    scheduler_->tick();
    scheduler_->task_operations().send_message_to_task("t", test_message(2));
    EXPECT_EQ(drain("t", *task), (std::vector<int>{1, 2}));
    EXPECT_TRUE(logs_.contains("Task t failed running message 1: boom"));
    EXPECT_TRUE(logs_.contains("Task t failed running message 2: unknown exception"));
    // The failed timer message was still re-armed.
    advance(10);
    // The timer fired at second 0 and its handler threw at that same second, so its next deadline
    // is 10.
    scheduler_->tick();
    EXPECT_EQ(drain("t", *task), (std::vector<int>{1, 2, 1}));
}

TEST_F(SchedulerTest, StoppingATaskThatWasNeverReleasedRunsItsInitOnce) {
    auto task = add("t", {{1, 0, 1}});
    // Queues the timer's message although the thread is still parked. The teardown has to let the
    // thread go, and init runs once, but the stop keeps that message from reaching run_task.
    scheduler_->tick();
    EXPECT_EQ(scheduler_->remove_all_tasks(), TeardownResult::AllStopped);
    EXPECT_EQ(task->init_count(), 1);
    EXPECT_EQ(task->received(), std::vector<int>{});
}

TEST_F(SchedulerTest, TaskWhoseInitFailedIsReportedHanging) {
    auto task = add("broken", {{1, 0, 1}}, 50ms);
    // Can be set after add() because init runs only once signal_all_started() has released the
    // thread.
    task->on_init = [](ITaskOperations&) { throw std::runtime_error("no engine"); };
    auto odd = add("odd", {}, 50ms);
    odd->on_init = [](ITaskOperations&) { throw 7; };
    scheduler_->signal_all_started();
    scheduler_->tick();
    EXPECT_EQ(scheduler_->remove_all_tasks(), TeardownResult::TasksHanging);
    EXPECT_TRUE(logs_.contains("Error caught in init of task broken: no engine"));
    EXPECT_TRUE(logs_.contains("Unknown error occured during init of task odd"));
    EXPECT_TRUE(logs_.contains("Task broken is hanging"));
    EXPECT_TRUE(logs_.contains("Task odd is hanging"));
    EXPECT_EQ(task->received(), std::vector<int>{});
}

TEST_F(SchedulerTest, DestroyingTheSchedulerWhileATaskHangsAbandonsItSafely) {
    auto gate = std::make_shared<Gate>();
    auto destroyed = std::make_shared<std::promise<void>>();
    auto gone = destroyed->get_future();
    {
        // The inner scope drops the test's own reference, so that after the scheduler is gone only
        // the abandoned state keeps the task alive. For the same reason the hook captures the gate
        // and not the task, which would otherwise hold itself.
        auto task = add("stuck", {{1, 0, 1}}, 50ms);
        task->on_message = [gate](int, ITaskOperations& operations) {
            gate->pass();
            // The runtime the thread uses is still there after the Scheduler was destroyed.
            operations.send_message_to_task("stuck", test_message(2));
            operations.request_reset();
        };
        task->on_destroy = [destroyed] { destroyed->set_value(); };
        scheduler_->signal_all_started();
        scheduler_->tick();
        ASSERT_TRUE(task->wait_for_count(1));
    }
    scheduler_.reset();
    EXPECT_TRUE(logs_.contains("Abandoning hanging task stuck"));
    // The handler is still held at the gate, so the task must not have been destroyed yet.
    EXPECT_EQ(gone.wait_for(0s), std::future_status::timeout);
    gate->open();
    // The thread ends at its next message and frees the abandoned state, task included.
    EXPECT_EQ(gone.wait_for(kWaitLimit), std::future_status::ready);
}

}  // namespace
}  // namespace zelk
