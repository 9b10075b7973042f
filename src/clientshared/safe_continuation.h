#pragma once

#include "clientshared/client_log.h"
#include "clientshared/string_helpers.h"
#include "os/checked_continuation.h"

#include <atomic>
#include <concepts>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace zelk::cs {

namespace detail {
template <class T, class E>
struct CheckedContinuationWrapper {
    os::CheckedContinuation<T, E> wrapped;
};
}  // namespace detail

// A continuation that any number of producers on any threads may resume: the first resume reaches the
// wrapped checked continuation, every later one is a silent no-op. Share it through std::shared_ptr.
template <class T, class E = std::exception_ptr>
class SafeContinuation {
    using Wrapper = detail::CheckedContinuationWrapper<T, E>;

public:
    explicit SafeContinuation(os::CheckedContinuation<T, E> continuation)
        : wrapper_(new Wrapper{std::move(continuation)}) {}

    ~SafeContinuation() {
        std::unique_ptr<Wrapper> left(wrapper_.exchange(nullptr, std::memory_order_acq_rel));
        if (left) {
            ZK_CS_LOG(LogLevel::warning, "SafeContinuation", "deinit",
                      "SafeContinuation released without resume: " + left->wrapped.name() + " is never resumed");
        }
    }
    SafeContinuation(const SafeContinuation&) = delete;
    SafeContinuation& operator=(const SafeContinuation&) = delete;

    template <class V = T>
        requires(!std::is_void_v<V>)
    void resumeReturning(V value) {
        if (auto w = take()) {
            w->wrapped.resume(std::expected<T, E>(std::move(value)));
        }
    }

    void resume()
        requires std::is_void_v<T>
    {
        if (auto w = take()) {
            w->wrapped.resume(std::expected<void, E>());
        }
    }

    void resumeThrowing(E error) {
        if (auto w = take()) {
            w->wrapped.resume(std::unexpected<E>(std::move(error)));
        }
    }

    // With the general error type, any exception object is accepted and carried as that type.
    template <class Err>
        requires(std::is_same_v<E, std::exception_ptr> && std::derived_from<Err, std::exception>)
    void resumeThrowing(Err error) {
        resumeThrowing(std::make_exception_ptr(std::move(error)));
    }

    void resumeWith(std::expected<T, E> outcome) {
        if (auto w = take()) {
            w->wrapped.resume(std::move(outcome));
        }
    }

    // An outcome with a more specific error type; its error is converted to the general type first.
    template <class Err>
        requires(std::is_same_v<E, std::exception_ptr> && !std::is_same_v<Err, std::exception_ptr>)
    void resumeWith(std::expected<T, Err> outcome) {
        if (outcome) {
            if constexpr (std::is_void_v<T>) {
                resumeWith(std::expected<void, E>());
            } else {
                resumeWith(std::expected<T, E>(std::move(*outcome)));
            }
        } else {
            resumeWith(std::expected<T, E>(std::unexpected<E>(std::make_exception_ptr(std::move(outcome.error())))));
        }
    }

    // True until the first resume.
    bool armed() const { return wrapper_.load(std::memory_order_acquire) != nullptr; }

private:
    std::unique_ptr<Wrapper> take() {
        return std::unique_ptr<Wrapper>(wrapper_.exchange(nullptr, std::memory_order_acq_rel));
    }

    std::atomic<Wrapper*> wrapper_;
};

inline constexpr const char* kCancellableTaskCancelled = "Cancellable task cancelled";

// Runs `operation` with a new SafeContinuation on the calling thread and waits until it is first
// resumed: returns its value or throws its error. When `cancel` is requested while the call waits,
// the call ends with StringError "Cancellable task cancelled" unless a producer resumed first; a
// request made before the call began finds no continuation yet and has no effect.
template <class T, class Operation>
T withCancellableCheckedSafeThrowingContinuation(std::stop_token cancel, Operation&& operation) {
    struct Slot {
        std::mutex mu;
        std::shared_ptr<SafeContinuation<T>> value;
    };
    auto slot = std::make_shared<Slot>();
    std::stop_callback on_cancel(cancel, [slot] {
        std::shared_ptr<SafeContinuation<T>> held;
        {
            std::lock_guard lk(slot->mu);
            held = slot->value;
        }
        if (held) {
            held->resumeThrowing(makeStringError(kCancellableTaskCancelled));
        }
    });
    os::CheckedContinuation<T> checked("withCancellableCheckedSafeThrowingContinuation(operation:)");
    auto safe = std::make_shared<SafeContinuation<T>>(checked);
    {
        std::lock_guard lk(slot->mu);
        slot->value = safe;
    }
    operation(std::move(safe));
    return checked.get();
}

}  // namespace zelk::cs
