#pragma once

// Task operations that record what a task asks of the runtime, for tests that drive a task by hand.

#include "core/scheduler/task_message.h"
#include "core/scheduler/task_operations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zelk::testing {

// One message a task sent; shared so that records can be copied and filtered.
struct SentMessage {
    std::string task;
    int type = -1;
    std::shared_ptr<const AnyMessage> message;
};

// Whether the sent message is an M.
template <typename M>
bool is(const SentMessage& sent) {
    try {
        return dynamic_cast<const M*>(sent.message->cast<typename M::interface_type>()) != nullptr;
    } catch (const std::runtime_error&) {
        return false;  // made for another task's interface
    }
}

// The payload of a sent M, or nullptr when it is another message (for tests that look for one of several).
template <typename M>
const auto* payload_if(const SentMessage& sent) {
    return is<M>(sent) ? &dynamic_cast<const M&>(*sent.message->cast<typename M::interface_type>()).data() : nullptr;
}

// The payload of a sent M; a test failure (and an exception, to stop the test) on another message.
template <typename M>
const auto& payload(const SentMessage& sent) {
    const auto* data = payload_if<M>(sent);
    if (data == nullptr) {
        ADD_FAILURE() << "message " << sent.type << " to " << sent.task << " is not the one expected";
        throw std::logic_error("unexpected message");
    }
    return *data;
}

class RecordingOperations final : public ITaskOperations {
public:
    // Task, first delay, period, message type.
    using Timer = std::tuple<std::string, std::int64_t, std::optional<std::int64_t>, int>;
    // Task, new period, message type.
    using PeriodChange = std::tuple<std::string, std::optional<std::int64_t>, int>;

    // Plays the receiving task: sees each message on the sending thread before it is recorded. It runs outside
    // the recorder's lock, so it may send messages or read what was recorded.
    using SendHook = std::function<void(const SentMessage&)>;

    void set_on_send(SendHook hook) {
        std::lock_guard lock(mu_);
        on_send_ = std::move(hook);
    }

    void send_message_to_task(std::string_view task_name, AnyMessage message) override {
        const int type = message.type();
        SentMessage sent{std::string(task_name), type, std::make_shared<const AnyMessage>(std::move(message))};
        SendHook hook;
        {
            std::lock_guard lock(mu_);
            hook = on_send_;
        }
        if (hook) {
            hook(sent);
        }
        std::lock_guard lock(mu_);
        sent_.push_back(std::move(sent));
    }
    void request_reset() override {
        std::lock_guard lock(mu_);
        ++resets_;
    }
    void change_timer_period(std::string_view task_name, std::optional<std::int64_t> period_seconds,
                             int message_type) override {
        std::lock_guard lock(mu_);
        periods_.emplace_back(std::string(task_name), period_seconds, message_type);
    }
    // A factory whose messages are of another type than the timer's is a test failure.
    void add_task_timer(std::string_view task_name, std::int64_t first_delay_seconds,
                        std::optional<std::int64_t> period_seconds, MessageFactory factory,
                        int message_type) override {
        EXPECT_EQ(factory().type(), message_type) << "timer of " << task_name;
        std::lock_guard lock(mu_);
        timers_.emplace_back(std::string(task_name), first_delay_seconds, period_seconds, message_type);
        factories_.push_back(std::move(factory));
    }

    // Every message sent so far, in order.
    std::vector<SentMessage> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    std::vector<SentMessage> sent_to(std::string_view task_name) const {
        std::vector<SentMessage> out;
        for (auto& s : sent()) {
            if (s.task == task_name) out.push_back(std::move(s));
        }
        return out;
    }
    // The messages sent since the last take.
    std::vector<SentMessage> take() {
        std::lock_guard lock(mu_);
        return std::exchange(sent_, {});
    }
    std::vector<Timer> timers() const {
        std::lock_guard lock(mu_);
        return timers_;
    }
    // The factory of the index-th timer added.
    MessageFactory timer_factory(std::size_t index) const {
        std::lock_guard lock(mu_);
        return factories_.at(index);
    }
    std::vector<PeriodChange> periods() const {
        std::lock_guard lock(mu_);
        return periods_;
    }
    int resets() const {
        std::lock_guard lock(mu_);
        return resets_;
    }
    // Forgets everything recorded.
    void clear() {
        std::lock_guard lock(mu_);
        sent_.clear();
        timers_.clear();
        factories_.clear();
        periods_.clear();
        resets_ = 0;
    }

private:
    mutable std::mutex mu_;
    std::vector<SentMessage> sent_;
    std::vector<Timer> timers_;
    std::vector<MessageFactory> factories_;
    std::vector<PeriodChange> periods_;
    int resets_ = 0;
    SendHook on_send_;
};

}  // namespace zelk::testing
