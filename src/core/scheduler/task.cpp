/*
 * Implements the handshake between a task's thread and its controller: signal_started() frees the
 * thread waiting in wait_for_startup(), and mark_finished() ends the controller's bounded wait in
 * wait_until_finished().
 */
#include "core/scheduler/task.h"

namespace zelk {

Task::Task(std::chrono::milliseconds stop_timeout) : stop_timeout_(stop_timeout) {
    stop_requested_.exchange(false);
}

void Task::init(ITaskOperations& /*operations*/) {}

void Task::request_stop() { stop_requested_.exchange(true); }

bool Task::is_stop_requested() const { return stop_requested_.load(); }

void Task::signal_started() {
    {
        std::lock_guard startup(startup_lock_);
        started_ = true;
        // finished_ is cleared while startup_lock_ is still held, so a thread leaving
        // wait_for_startup() cannot call mark_finished() first and have its result overwritten.
        std::lock_guard finish(finish_lock_);
        finished_ = false;
    }
    startup_condition_.notify_all();
}

void Task::wait_for_startup() {
    std::unique_lock lock(startup_lock_);
    startup_condition_.wait(lock, [this] { return started_.load(); });
}

bool Task::is_started() const { return started_.load(); }

std::chrono::milliseconds Task::stop_timeout() const { return stop_timeout_; }

int Task::stop_timeout_seconds() const {
    // Rounds up, so 50 ms gives 1 rather than 0.
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(stop_timeout()).count());
}

bool Task::wait_until_finished() {
    std::unique_lock lock(finish_lock_);
    const auto deadline = std::chrono::steady_clock::now() + stop_timeout();
    finish_condition_.wait_until(lock, deadline, [this] { return finished_; });
    return finished_;
}

void Task::mark_finished() {
    {
        std::lock_guard lock(finish_lock_);
        finished_ = true;
    }
    finish_condition_.notify_all();
}

}  // namespace zelk
