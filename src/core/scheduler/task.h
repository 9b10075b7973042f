#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/scheduler/task_message.h"
#include "core/scheduler/task_operations.h"

namespace zelk {

class ITask {
public:
    virtual ~ITask() = default;
    virtual void init(ITaskOperations& operations) = 0;
    virtual void run_task(AnyMessage message, ITaskOperations& operations) = 0;
    virtual void start_timers(ITaskOperations& operations) = 0;
    virtual void request_stop() = 0;
    virtual bool is_stop_requested() const = 0;
    virtual void signal_started() = 0;
    virtual void wait_for_startup() = 0;
    virtual bool is_started() const = 0;
    // How long a teardown waits for this task to stop.
    virtual std::chrono::milliseconds stop_timeout() const = 0;
    virtual bool wait_until_finished() = 0;
    virtual void mark_finished() = 0;

    // Registers a periodic payload-less message M (a TaskMessage<Enum, value, void, Interface>).
    template <typename M>
        requires std::is_void_v<typename M::data_type>
    static void add_task_timer(std::string_view task_name, std::int64_t first_delay_seconds,
                               std::optional<std::int64_t> period_seconds, ITaskOperations& operations) {
        operations.add_task_timer(
            task_name, first_delay_seconds, period_seconds, [] { return make_message<M>(); },
            static_cast<int>(M::kValue));
    }
};

// Base of every task: start and stop latches around a thread that the Scheduler owns.
class Task : public ITask {
public:
    static constexpr std::chrono::milliseconds kDefaultStopTimeout = std::chrono::seconds(15);

    // Tasks that need longer to stop pass a longer time-out; tests pass short ones.
    explicit Task(std::chrono::milliseconds stop_timeout = kDefaultStopTimeout);
    ~Task() override = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task(Task&&) = delete;
    Task& operator=(Task&&) = delete;

    void init(ITaskOperations& operations) override;
    void request_stop() override;
    bool is_stop_requested() const override;
    void signal_started() override;
    void wait_for_startup() override;
    bool is_started() const override;
    std::chrono::milliseconds stop_timeout() const override;
    // Waits up to stop_timeout() for mark_finished; a task never started counts as finished.
    bool wait_until_finished() override;
    void mark_finished() override;

    // stop_timeout() in whole seconds, rounded up (for log lines).
    int stop_timeout_seconds() const;

private:
    std::atomic<bool> stop_requested_{false};
    std::mutex startup_lock_;
    std::condition_variable startup_condition_;
    std::mutex finish_lock_;
    std::condition_variable finish_condition_;
    std::atomic<bool> started_{false};
    bool finished_ = true;
    const std::chrono::milliseconds stop_timeout_;
};

}  // namespace zelk
