#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "core/scheduler/task.h"
#include "core/scheduler/task_operations.h"

namespace zelk {

struct TaskTimer;

// One queue entry: the message and the timer that made it (empty for messages that tasks send).
struct QueuedMessage {
    AnyMessage message;
    std::shared_ptr<TaskTimer> timer;
};

// One registered task with its thread and its queue.
struct TaskDetails {
    std::string name;
    std::shared_ptr<Task> task;
    std::thread thread;
    std::deque<QueuedMessage> queue;
    std::mutex queue_lock;
    std::condition_variable queue_condition;
};

// Deadlines and periods in whole seconds of the steady clock.
inline constexpr std::int64_t kNeverSeconds = std::numeric_limits<std::int64_t>::max();

// now + delay, or kNeverSeconds when that would overflow.
std::int64_t deadline_after(std::int64_t now, std::int64_t delay);

struct TaskTimer {
    std::shared_ptr<TaskDetails> task;
    std::int64_t deadline = kNeverSeconds;
    std::int64_t period = kNeverSeconds;  // kNeverSeconds: fires once
    MessageFactory factory;
    int message_type = 0;
};

// The timers of all tasks. Every timer is either armed (waiting for its deadline) or fired (its message
// is queued or running). Not thread-safe: the Scheduler guards it with its lock.
class TimerStore {
public:
    TimerStore();

    // Arms a timer; equal deadlines keep the order of insertion.
    void add(std::shared_ptr<TaskTimer> timer);
    // Moves every timer due at `now` from armed to fired and answers them in deadline order.
    std::vector<std::shared_ptr<TaskTimer>> pop_due(std::int64_t now);
    // Re-arms a fired timer one period after `now`.
    void refresh(const std::shared_ptr<TaskTimer>& timer, std::int64_t now);
    // New period for the timers of that task and message type: an armed one counts from `now`,
    // a fired one from the end of its running message.
    void change_period(std::string_view task_name, int message_type, std::int64_t period, std::int64_t now);
    void remove_task(std::string_view task_name);
    void clear();

    std::size_t armed_count() const { return armed_.size(); }
    std::size_t fired_count() const { return fired_.size(); }

private:
    void insert_armed(std::shared_ptr<TaskTimer> timer);

    std::shared_ptr<spdlog::logger> logger_;
    std::list<std::shared_ptr<TaskTimer>> armed_;
    std::map<const TaskTimer*, std::shared_ptr<TaskTimer>> fired_;
};

}  // namespace zelk
