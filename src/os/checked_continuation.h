#pragma once

#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelk::os {

// The one-shot resumption handle of a waiting task: the waiter blocks in wait() until a producer
// delivers a value or an error. Resuming twice is misuse and throws std::logic_error naming the
// continuation. Copies share one state.
template <class T, class E = std::exception_ptr>
class CheckedContinuation {
    struct State {
        explicit State(std::string n) : name(std::move(n)) {}
        std::string name;
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::expected<T, E>> result;
    };

public:
    explicit CheckedContinuation(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

    void resume(std::expected<T, E> outcome) const {
        {
            std::lock_guard lk(state_->mu);
            if (state_->result) {
                throw std::logic_error(state_->name + ": continuation resumed more than once");
            }
            state_->result.emplace(std::move(outcome));
        }
        state_->cv.notify_all();
    }

    // Blocks until resumed; the outcome is taken once.
    std::expected<T, E> wait() const {
        std::unique_lock lk(state_->mu);
        state_->cv.wait(lk, [&] { return state_->result.has_value(); });
        return std::move(*state_->result);
    }

    // Blocks until resumed; returns the value or throws the error (an exception_ptr is rethrown).
    T get() const {
        auto outcome = wait();
        if (!outcome) {
            if constexpr (std::is_same_v<E, std::exception_ptr>) {
                std::rethrow_exception(outcome.error());
            } else {
                throw outcome.error();
            }
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*outcome);
        }
    }

    bool resumed() const {
        std::lock_guard lk(state_->mu);
        return state_->result.has_value();
    }
    const std::string& name() const { return state_->name; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelk::os
