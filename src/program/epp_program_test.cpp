/*
 * Runs a whole EppProgram through init, run and destruction with scripted tasks, and checks the
 * RunResult, the log and what the tasks received. The first test feeds run_result_of directly with
 * every pairing that matters; the fixture tests then reach the same results through real ticks and
 * teardowns. Tasks enter through the factories in ProgramOptions, and their hooks decide whether a
 * test sees a reset request, a hang or an exception. init has to succeed before run or any system
 * event call, and run ends through stop, a reset request or an exception.
 */
#include "program/epp_program.h"

#include "core/logging.h"
#include "core/paths.h"
#include "program/testing/test_tasks.h"
#include "messages/gui_communicator_messages.h"
#include "messages/server_communicator_messages.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "storage/events/events.h"
#include "core/testing/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::ScriptedTask;

TEST(RunResultOf, MapsResetAndTeardownToTheResult) {
    struct Case {
        TickResult tick;
        TeardownResult teardown;
        RunResult expected;
        const char* line;
    };
    // A hanging teardown turns exit into error and warm_reset into cold_reset. A value outside
    // either enum gives error even next to a valid partner: ResetRequested with teardown -1 is an
    // error, not a reset. The log line prints both raw numbers, so AllStopped shows as 0 and
    // ResetRequested as 1.
    const Case cases[] = {
        {TickResult::KeepRunning, TeardownResult::AllStopped, RunResult::exit,
         "We should exit, and scheduler teardown was ok"},
        {TickResult::KeepRunning, TeardownResult::TasksHanging, RunResult::error,
         "We should exit, but scheduler teardown timed out, so this is an error"},
        {TickResult::ResetRequested, TeardownResult::AllStopped, RunResult::warm_reset,
         "A reset was requested, and scheduler teardown was ok, so we can do a quick warm reset"},
        {TickResult::ResetRequested, TeardownResult::TasksHanging, RunResult::cold_reset,
         "A reset was requested, but scheduler teardown timed out, so we have to do a cold reset"},
        {static_cast<TickResult>(2), TeardownResult::AllStopped, RunResult::error,
         "Unexpected enum variant in either: tick_result (2) or scheduler_teardown_result (0)"},
        {TickResult::ResetRequested, static_cast<TeardownResult>(-1), RunResult::error,
         "Unexpected enum variant in either: tick_result (1) or scheduler_teardown_result (-1)"},
    };
    testing::LogCapture logs;
    auto logger = get_logger("epp-prog");
    for (const auto& c : cases) {
        // Drops the lines of earlier cases, so a line found below was logged by this call.
        logs.clear();
        EXPECT_EQ(run_result_of(c.tick, c.teardown, *logger), c.expected) << c.line;
        EXPECT_TRUE(logs.contains(c.line)) << c.line;
    }
}

class EppProgramRun : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::LogCapture logs;

    std::unique_ptr<EppProgram> make_program(TaskFactories factories, std::chrono::milliseconds tick_wait = 5ms) {
        ProgramOptions options;
        options.tick_wait = tick_wait;
        // Must hold a value: the factories in these tests dereference the optional in their
        // TaskContext without checking it. Being short, it also keeps the cases with a hanging
        // task quick.
        options.task_stop_timeout = 100ms;
        options.task_factories = std::move(factories);
        return std::make_unique<EppProgram>(get_data_dir().string(), false, std::move(options));
    }

    // The factory keeps its own copies of both hooks and builds a new ScriptedTask on each call.
    // Whatever a hook captures by reference must outlive the program that runs it.
    static TaskFactory task(ScriptedTask::Hook on_init, ScriptedTask::Hook on_start_timers = {}) {
        return [on_init, on_start_timers](const TaskContext& context) {
            return std::make_shared<ScriptedTask>(on_init, on_start_timers, *context.task_stop_timeout);
        };
    }
    // The request comes from the on_init hook, so run ends without a call to stop.
    static TaskFactory resetting_task() {
        return task([](ITaskOperations& operations) { operations.request_reset(); });
    }
};

TEST_F(EppProgramRun, ResultFollowsResetRequestAndTeardown) {
    struct Case {
        const char* name;
        bool reset;
        bool hang;
        RunResult expected;
    };
    const Case cases[] = {
        {"stop, all stopped", false, false, RunResult::exit},
        {"stop, a task hangs", false, true, RunResult::error},
        {"reset, all stopped", true, false, RunResult::warm_reset},
        {"reset, a task hangs", true, true, RunResult::cold_reset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook of the hanging task holds a reference to this gate, so it is declared before
        // the factories and the program and outlives both. Each case needs its own, since the gate
        // is opened at the end of the case.
        Gate case_gate;
        TaskFactories factories;
        factories.gui_communicator = task({});
        if (c.reset) {
            factories.server_communicator = resetting_task();
        }
        if (c.hang) {
            // Blocks inside on_init until the gate opens after run has returned. The task
            // therefore outlasts its 100 ms stop time-out, and run's teardown reports
            // TasksHanging.
            factories.security = task([&case_gate](ITaskOperations&) { case_gate.wait(); });
        }
        auto program = make_program(std::move(factories));
        ASSERT_TRUE(program->init());
        // A reset case is not stopped beforehand, because run could then leave after its single
        // tick before the task's request is seen, and would answer exit.
        if (!c.reset) {
            program->stop();  // already set when run starts: one tick, then the teardown
        }
        EXPECT_EQ(program->run(), c.expected);
        // Let a hanging task end so that the destructor's teardown completes.
        case_gate.open();
        program.reset();
    }
}

TEST_F(EppProgramRun, StopDuringTheWaitReturnsAtOnce) {
    TaskFactories factories;
    factories.gui_communicator = task({});
    auto program = make_program(std::move(factories), std::chrono::hours(1));
    ASSERT_TRUE(program->init());
    // The explicit launch policy guarantees a thread of its own; a deferred call would make
    // wait_for answer deferred instead of timeout. The future is declared after the program and
    // its destructor waits for run, so the program is not destroyed under a running call.
    auto result = std::async(std::launch::async, [&] { return program->run(); });
    // The wait is an hour long; the result can only arrive through stop.
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(program->stop());
    // Asserted before get, which would block without any limit.
    ASSERT_EQ(result.wait_for(testing::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(result.get(), RunResult::exit);
    EXPECT_TRUE(logs.contains("We should exit, and scheduler teardown was ok"));
}

TEST_F(EppProgramRun, ExceptionFromTickGivesErrorAndTheDestructorTearsDown) {
    std::shared_ptr<ScriptedTask> victim;
    TaskFactories factories;
    factories.gui_communicator = [&victim](const TaskContext& context) {
        // The test keeps a second reference to the task, so it can still be asked about its stop
        // request after the program is gone.
        victim = std::make_shared<ScriptedTask>(
            ScriptedTask::Hook{},
            [](ITaskOperations& operations) {
                // The timer is accepted normally; the exception rises only when the scheduler
                // calls the message factory for the due timer, which puts it inside a tick of run.
                operations.add_task_timer(
                    kGuiCommunicatorTaskName, 0, 1,
                    []() -> AnyMessage { throw std::runtime_error("timer factory failed"); }, 0);
            },
            *context.task_stop_timeout);
        return victim;
    };
    auto program = make_program(std::move(factories));
    ASSERT_TRUE(program->init());
    EXPECT_EQ(program->run(), RunResult::error);
    EXPECT_TRUE(logs.contains("Error: timer factory failed"));
    // After an exception run returns without a teardown, so the task has not been asked to stop
    // yet. That is left to the destructor, which the reset below triggers.
    EXPECT_FALSE(victim->is_stop_requested());
    program.reset();
    EXPECT_TRUE(victim->is_stop_requested());
}

TEST_F(EppProgramRun, SystemEventsGoToTheServerCommunicator) {
    std::shared_ptr<ScriptedTask> receiver;
    TaskFactories factories;
    factories.server_communicator = [&receiver](const TaskContext& context) {
        receiver = std::make_shared<ScriptedTask>(ScriptedTask::Hook{}, ScriptedTask::Hook{},
                                                  *context.task_stop_timeout);
        return receiver;
    };
    auto program = make_program(std::move(factories));
    ASSERT_TRUE(program->init());
    program->on_startup(false, false);
    program->on_startup(true, true);
    program->on_shutdown();
    program->on_stop();
    program->on_sleep();
    program->on_wakeup(true);
    // In the order of the calls above. The first argument of on_startup selects between the first
    // two: false gives SystemStartup, true gives SystemStartupAfterCrash.
    const EventType expected[] = {EventType::SystemStartup, EventType::SystemStartupAfterCrash,
                                  EventType::SystemShutdown, EventType::SystemStop,
                                  EventType::SystemSleep, EventType::SystemWakeup};

    std::vector<AnyMessage> received;
    // The messages may arrive over several polls, so each poll appends what it takes. The outcome
    // of the wait is not looked at here: too few or too many messages both show in the size
    // assertion that follows.
    testing::eventually([&] {
        for (auto& message : receiver->take_received()) {
            received.push_back(std::move(message));
        }
        return received.size() >= std::size(expected);
    });
    ASSERT_EQ(received.size(), std::size(expected));
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].type(), static_cast<int>(ServerCommunicatorMessageType::Events));
        // The cast yields only the interface; dynamic_cast confirms the concrete class and gives
        // null for another one, which the next assertion stops before data is read. The pointer is
        // borrowed from received[i].
        auto* events = dynamic_cast<messages::server_communicator::Events*>(
            received[i].cast<IServerCommunicatorMessage>());
        ASSERT_NE(events, nullptr);
        ASSERT_EQ(events->data().size(), 1u);
        EXPECT_EQ(events->data()[0]->type(), expected[i]);
    }
    program->stop();
    EXPECT_EQ(program->run(), RunResult::exit);
}

}  // namespace
}  // namespace zelk
