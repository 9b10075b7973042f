#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk::os {

using TimerBlock = std::function<void()>;
// Where a timer's handler runs: a serial executor's submit operation.
using TimerExecutor = std::function<void(TimerBlock)>;
using TimerId = std::uint64_t;

// Timers on the wall clock and on the monotonic clock. Handlers are handed to the executor given with
// each timer; a cancelled timer's handler does not start afterwards, even when it was already handed
// over (the check runs on the executor). Tests substitute a manual implementation.
class ITimerService {
public:
    virtual ~ITimerService() = default;
    virtual std::chrono::system_clock::time_point system_now() const = 0;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Once, when the wall clock reaches `deadline`: at once when it already has, and as soon as the
    // clock is set forward past it.
    virtual TimerId schedule_wall_once(std::chrono::system_clock::time_point deadline, TimerExecutor executor,
                                       TimerBlock handler) = 0;
    // First after `first`, then every `period` of elapsed (monotonic) time; missed periods are skipped.
    virtual TimerId schedule_periodic(std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                                      TimerExecutor executor, TimerBlock handler) = 0;
    virtual void cancel(TimerId id) = 0;
};

// The system's clocks, with timerfd: a wall-clock deadline is re-evaluated whenever the clock is set
// (TFD_TIMER_CANCEL_ON_SET). One thread of its own.
class TimerService final : public ITimerService {
public:
    TimerService();
    ~TimerService() override;
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    TimerId schedule_wall_once(std::chrono::system_clock::time_point deadline, TimerExecutor executor,
                               TimerBlock handler) override;
    TimerId schedule_periodic(std::chrono::nanoseconds first, std::chrono::nanoseconds period, TimerExecutor executor,
                              TimerBlock handler) override;
    void cancel(TimerId id) override;

private:
    struct Entry;
    // Registers the entry with its executor and handler and wakes the timer thread.
    TimerId add(std::shared_ptr<Entry> entry, TimerExecutor executor, TimerBlock handler);
    void loop();
    void wake();
    void fire_due();
    void arm();

    std::mutex mu_;
    std::map<TimerId, std::shared_ptr<Entry>> timers_;
    TimerId next_id_ = 1;
    int wall_fd_ = -1;
    int mono_fd_ = -1;
    int wake_fd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

namespace detail {
// Shared by the implementations: hands a handler over so that it runs only while the timer is live.
struct TimerLiveness {
    std::mutex mu;
    bool cancelled = false;
};
inline void hand_over(const std::shared_ptr<TimerLiveness>& live, const TimerExecutor& executor,
                      const std::shared_ptr<TimerBlock>& handler) {
    executor([live, handler] {
        {
            std::lock_guard lk(live->mu);
            if (live->cancelled) {
                return;
            }
        }
        (*handler)();
    });
}
}  // namespace detail

}  // namespace zelk::os
