/*
 * Drives the scheduler's ticks until a stop is asked for or a tick requests a reset, then tears
 * the tasks down and turns both outcomes into one RunResult. The ticking thread sleeps between
 * ticks on a condition variable, and another thread can end that sleep through a flag guarded by a
 * mutex. System events such as startup, sleep and shutdown take a separate path: each is wrapped
 * in a message to the server communicator task and has no effect on the loop. Destruction tears
 * the tasks down again, which also covers a run that ended in an exception.
 */
#include "program/epp_program.h"

#include "program/epp_program_impl.h"
#include "messages/server_communicator_messages.h"
#include "storage/events/events.h"

#include <cstdlib>
#include <exception>
#include <utility>

namespace zelk {
namespace {

// Wraps the one event in a list, because the message carries an EventList, and addresses the task
// by name, so callers need no reference to it.
void post_system_event(Scheduler& scheduler, std::shared_ptr<EventInfo> event) {
    EventList events{std::move(event)};
    scheduler.task_operations().send_message_to_task(
        kServerCommunicatorTaskName, make_message<messages::server_communicator::Events>(std::move(events)));
}

}  // namespace

// A hanging teardown raises the severity of either outcome: KeepRunning with TasksHanging gives
// error instead of exit, and ResetRequested with TasksHanging gives cold_reset instead of
// warm_reset.
RunResult run_result_of(TickResult tick_result, TeardownResult teardown_result, spdlog::logger& logger) {
    // An enum can hold a value outside its named variants, so both are checked before the tests
    // below, which would otherwise take any unknown tick for "no reset".
    const bool known_tick = tick_result == TickResult::KeepRunning || tick_result == TickResult::ResetRequested;
    const bool known_teardown =
        teardown_result == TeardownResult::AllStopped || teardown_result == TeardownResult::TasksHanging;
    if (!known_tick || !known_teardown) {
        SPDLOG_LOGGER_ERROR(&logger,
                            "Unexpected enum variant in either: tick_result ({}) or scheduler_teardown_result ({})",
                            static_cast<int>(tick_result), static_cast<int>(teardown_result));
        return RunResult::error;
    }
    const bool reset = tick_result == TickResult::ResetRequested;
    const bool stopped = teardown_result == TeardownResult::AllStopped;
    if (!reset && stopped) {
        SPDLOG_LOGGER_INFO(&logger, "We should exit, and scheduler teardown was ok");
        return RunResult::exit;
    }
    if (!reset) {
        SPDLOG_LOGGER_ERROR(&logger, "We should exit, but scheduler teardown timed out, so this is an error");
        return RunResult::error;
    }
    if (stopped) {
        SPDLOG_LOGGER_INFO(&logger,
                           "A reset was requested, and scheduler teardown was ok, so we can do a quick warm reset");
        return RunResult::warm_reset;
    }
    SPDLOG_LOGGER_ERROR(&logger,
                        "A reset was requested, but scheduler teardown timed out, so we have to do a cold reset");
    return RunResult::cold_reset;
}

EppProgram::EppProgram(std::string data_dir, bool run_as_service, ProgramOptions options)
    : impl_(std::make_unique<Impl>(std::move(data_dir), run_as_service, std::move(options))) {}

EppProgram::~EppProgram() {
    if (impl_->scheduler->remove_all_tasks() == TeardownResult::TasksHanging) {
        // Hanging task threads may still use the settings, the storage and the database: leave all of it alive.
        // This only happens when the process is about to end.
        [[maybe_unused]] auto* abandoned = impl_.release();
        return;
    }
    // The scheduler goes first, while the rest of Impl is still alive, whatever order Impl
    // declares its members in.
    impl_->scheduler.reset();
    impl_.reset();
}

RunResult EppProgram::run() {
    auto& impl = *impl_;
    TickResult tick_result = TickResult::KeepRunning;
    try {
        bool keep_running = true;
        do {
            tick_result = impl.scheduler->tick();
            if (tick_result != TickResult::KeepRunning && tick_result != TickResult::ResetRequested) {
                SPDLOG_LOGGER_CRITICAL(impl.logger,
                                       "Sanity check failed (false) | scheduler tick result had an invalid enum "
                                       "variant {}",
                                       static_cast<int>(tick_result));
                // abort() runs no destructors or exit handlers, so log lines still buffered would
                // be lost without this flush.
                flush_main_logger();
                std::abort();
            }
            // Also after a tick that saw a reset request.
            keep_running = wait_for_stop(impl.options.tick_wait);
        } while (keep_running && tick_result == TickResult::KeepRunning);
    } catch (const std::exception& error) {
        // The destructor tears the tasks down.
        SPDLOG_LOGGER_ERROR(impl.logger, "Error: {}", error.what());
        return RunResult::error;
    }
    // After a plain stop the last tick result is still KeepRunning, which run_result_of reads as a
    // wish to exit.
    const TeardownResult teardown_result = impl.scheduler->remove_all_tasks();
    return run_result_of(tick_result, teardown_result, *impl.logger);
}

bool EppProgram::stop() {
    {
        // Setting the flag under the lock keeps the wakeup from being lost between the waiter's
        // check of the flag and its going to sleep.
        std::lock_guard lock(impl_->stop_lock);
        impl_->stop_flag = true;
    }
    impl_->stop_condition.notify_one();
    return true;
}

// Returns true when the wait ran out and the loop may go on, false once a stop was asked for. A
// stop made before the call returns at once, without waiting.
bool EppProgram::wait_for_stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->stop_lock);
    if (impl_->stop_flag) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The predicate sends spurious wakeups back to sleep until the same fixed deadline, so they
    // don't lengthen the wait.
    impl_->stop_condition.wait_until(lock, deadline, [this] { return impl_->stop_flag; });
    return !impl_->stop_flag;
}

void EppProgram::on_startup(bool after_crash, bool has_crash_dump) {
    if (after_crash) {
        post_system_event(*impl_->scheduler, std::make_shared<SystemStartupAfterCrashEvent>(has_crash_dump));
    } else {
        post_system_event(*impl_->scheduler, std::make_shared<SystemStartupEvent>());
    }
}

void EppProgram::on_shutdown() { post_system_event(*impl_->scheduler, std::make_shared<SystemShutdownEvent>()); }

// Only reports the event; ending the loop takes stop().
void EppProgram::on_stop() { post_system_event(*impl_->scheduler, std::make_shared<SystemStopEvent>()); }

void EppProgram::on_sleep() { post_system_event(*impl_->scheduler, std::make_shared<SystemSleepEvent>()); }

void EppProgram::on_wakeup(bool user_initiated) {
    post_system_event(*impl_->scheduler, std::make_shared<SystemWakeupEvent>(user_initiated));
}

}  // namespace zelk
