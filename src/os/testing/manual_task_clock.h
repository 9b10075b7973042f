#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace zelk::os::testing {

// A task clock that moves only when a test advances it; sleepers wake when their instant is reached.
// Copies share one time line.
class ManualTaskClock {
public:
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ManualTaskClock, duration>;

    ManualTaskClock() : s_(std::make_shared<State>()) {}

    time_point now() const {
        std::lock_guard lk(s_->mu);
        return s_->now;
    }

    void advance(duration d) const {
        {
            std::lock_guard lk(s_->mu);
            s_->now += d;
        }
        s_->cv.notify_all();
    }

    bool sleep_until(time_point t, std::stop_token stop) const {
        std::unique_lock lk(s_->mu);
        ++s_->sleepers;
        s_->cv.notify_all();
        const bool reached = s_->cv.wait(lk, stop, [&] { return s_->now >= t; });
        --s_->sleepers;
        s_->cv.notify_all();
        return reached;
    }

    // Blocks until at least `n` callers sleep on the clock (bounded by a real-time limit).
    bool wait_for_sleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lk(s_->mu);
        return s_->cv.wait_for(lk, limit, [&] { return s_->sleepers >= n; });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable_any cv;
        time_point now{};
        int sleepers = 0;
    };
    std::shared_ptr<State> s_;
};

}  // namespace zelk::os::testing
