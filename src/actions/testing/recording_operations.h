#pragma once

// Task operations that record what the actions hand to other tasks, with a hook that plays the receiving task.

#include "core/scheduler/task_operations.h"

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zelk::testing {

class ActionRecordingOperations final : public ITaskOperations {
public:
    struct Sent {
        std::string task;
        AnyMessage message;
    };

    void send_message_to_task(std::string_view task_name, AnyMessage message) override {
        if (on_send) {
            on_send(task_name, message);
        }
        std::lock_guard lock(mu_);
        sent.push_back(Sent{std::string(task_name), std::move(message)});
    }
    void request_reset() override { ++resets; }
    void change_timer_period(std::string_view, std::optional<std::int64_t>, int) override {}
    void add_task_timer(std::string_view task_name, std::int64_t first, std::optional<std::int64_t> period,
                        MessageFactory factory, int type) override {
        timers.emplace_back(std::string(task_name), first, period, type, factory().type());
    }

    // Called before a message is recorded, on the sending thread.
    std::function<void(std::string_view, const AnyMessage&)> on_send;
    std::vector<Sent> sent;
    int resets = 0;
    // (task, first delay, period, declared type, type of the message the factory makes)
    std::vector<std::tuple<std::string, std::int64_t, std::optional<std::int64_t>, int, int>> timers;

private:
    std::mutex mu_;
};

// The payload of a message of type M, or nullptr when the message is another one.
template <typename M>
typename M::data_type* payload_if(const AnyMessage& message) {
    try {
        auto* typed = dynamic_cast<M*>(message.cast<typename M::interface_type>());
        return typed ? &typed->data() : nullptr;
    } catch (const std::runtime_error&) {  // made for another receiver
        return nullptr;
    }
}

}  // namespace zelk::testing
