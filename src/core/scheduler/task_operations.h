#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/scheduler/task_message.h"

namespace zelk {

// Makes one fresh message each time a timer fires.
using MessageFactory = std::function<AnyMessage()>;

// What a task may ask of the runtime. Times are whole seconds; an empty period means "never again".
class ITaskOperations {
public:
    // Fire-and-forget: a message for an unknown task is logged and dropped.
    virtual void send_message_to_task(std::string_view task_name, AnyMessage message) = 0;
    // Asks the program to tear every task down and start again.
    virtual void request_reset() = 0;
    virtual void change_timer_period(std::string_view task_name, std::optional<std::int64_t> period_seconds,
                                     int message_type) = 0;
    // Only valid from a task's start_timers (the scheduler holds its lock around that call).
    virtual void add_task_timer(std::string_view task_name, std::int64_t first_delay_seconds,
                                std::optional<std::int64_t> period_seconds, MessageFactory factory,
                                int message_type) = 0;

protected:
    // The runtime owns the one object; nobody deletes it through this interface.
    ~ITaskOperations() = default;
};

}  // namespace zelk
