#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <time.h>

namespace zelk::os {

// A clock of the asynchronous helpers: the current instant and a sleep until an instant that a stop
// request ends early (sleep_until answers false then).
template <class C>
concept TaskClock = requires(const C& c, typename C::time_point t, std::stop_token st) {
    typename C::duration;
    { c.now() } -> std::same_as<typename C::time_point>;
    { c.sleep_until(t, st) } -> std::same_as<bool>;
};

namespace detail {
// Sleeps in steady-clock slices until `reached()` or a stop request.
template <class Reached>
bool sleep_slices(std::stop_token stop, Reached reached, std::chrono::nanoseconds slice_limit) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    for (;;) {
        const auto left = reached();
        if (left <= std::chrono::nanoseconds::zero()) {
            return true;
        }
        if (cv.wait_for(lk, stop, std::min(left, slice_limit), [] { return false; }); stop.stop_requested()) {
            return false;
        }
    }
}
}  // namespace detail

// Monotonic clock that pauses while the machine sleeps (CLOCK_MONOTONIC).
struct SuspendingTaskClock {
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    time_point now() const { return std::chrono::steady_clock::now(); }
    bool sleep_until(time_point t, std::stop_token stop) const {
        return detail::sleep_slices(stop, [&] { return t - now(); }, std::chrono::hours(24));
    }
};

// Monotonic clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME).
struct ContinuousTaskClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ContinuousTaskClock, duration>;
    time_point now() const {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
    // Re-reads the clock at least once a second, so time spent suspended counts.
    bool sleep_until(time_point t, std::stop_token stop) const {
        return detail::sleep_slices(stop, [&] { return t - now(); }, std::chrono::seconds(1));
    }
};

}  // namespace zelk::os
