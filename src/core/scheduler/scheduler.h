#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/scheduler/task.h"
#include "core/scheduler/task_operations.h"

namespace zelk {

enum class TickResult : int {
    KeepRunning = 0,
    ResetRequested = 1,
};

enum class TeardownResult : int {
    AllStopped = 0,
    TasksHanging = 1,
};

// The task runtime: one thread and one FIFO queue per task, timers turned into messages by tick(),
// messages delivered by task name. Driven from one program thread.
class Scheduler {
public:
    class TaskOperations;

    // Timer deadlines are whole seconds of clock->steady_now().
    explicit Scheduler(std::shared_ptr<IClock> clock = SystemClock::instance());
    // Tears down; tasks that still hang are abandoned (their threads detached, their state kept alive).
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    Scheduler(Scheduler&&) = delete;
    Scheduler& operator=(Scheduler&&) = delete;

    // Starts the task's thread (parked until released) and lets it register its timers.
    // Throws std::runtime_error for a null task or a name already taken.
    void add_task(const std::string& name, std::shared_ptr<Task> task);
    // Releases every task thread.
    void signal_all_started();
    // Queues a message for every due timer; answers ResetRequested forever once a reset was asked for.
    TickResult tick();
    // Stops every task; removes them all only when all stopped within their time-outs.
    TeardownResult remove_all_tasks();
    // For senders that are not tasks.
    ITaskOperations& task_operations();

private:
    struct State;
    std::shared_ptr<State> state_;
};

class Scheduler::TaskOperations final : public ITaskOperations {
public:
    explicit TaskOperations(State* state) : state_(state) {}

    void send_message_to_task(std::string_view task_name, AnyMessage message) override;
    void request_reset() override;
    void change_timer_period(std::string_view task_name, std::optional<std::int64_t> period_seconds,
                             int message_type) override;
    void add_task_timer(std::string_view task_name, std::int64_t first_delay_seconds,
                        std::optional<std::int64_t> period_seconds, MessageFactory factory,
                        int message_type) override;

private:
    State* state_;
};

}  // namespace zelk
