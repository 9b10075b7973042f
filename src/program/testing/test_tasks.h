/*
 * Gives tests a task driven from outside and a one-shot gate. The task forwards init and
 * start_timers to optional hooks and stores what run_task receives in a vector; the mutex lets
 * another thread collect it through take_received. Gate blocks its waiters until it is opened or
 * destroyed.
 */
#pragma once

// Small real tasks for the program tests.

#include "core/scheduler/task.h"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace zelk::testing {

class ScriptedTask final : public Task {
public:
    using Hook = std::function<void(ITaskOperations&)>;

    explicit ScriptedTask(Hook on_init = {}, Hook on_start_timers = {},
                          std::chrono::milliseconds stop_timeout = std::chrono::milliseconds(100))
        : Task(stop_timeout), on_init_(std::move(on_init)), on_start_timers_(std::move(on_start_timers)) {}

    void init(ITaskOperations& operations) override {
        if (on_init_) {
            on_init_(operations);
        }
    }
    void start_timers(ITaskOperations& operations) override {
        if (on_start_timers_) {
            on_start_timers_(operations);
        }
    }
    void run_task(AnyMessage message, ITaskOperations& /*operations*/) override {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(message));
    }

    std::vector<AnyMessage> take_received() {
        std::lock_guard lock(mutex_);
        // Leaves an empty vector behind, so a second call returns only messages that arrived after
        // the first.
        return std::exchange(received_, {});
    }

private:
    Hook on_init_;
    Hook on_start_timers_;
    std::mutex mutex_;
    std::vector<AnyMessage> received_;
};

// A gate that hanging tasks wait on until the test opens it.
class Gate {
public:
    void wait() const { future_.wait(); }
    void open() {
        // Setting a promise twice throws std::future_error; the flag lets the destructor call
        // open() after the test already has.
        if (!opened_) {
            opened_ = true;
            promise_.set_value();
        }
    }
    ~Gate() { open(); }

private:
    std::promise<void> promise_;
    // Built from promise_, so it must stay declared after it.
    std::shared_future<void> future_ = promise_.get_future().share();
    bool opened_ = false;
};

}  // namespace zelk::testing
