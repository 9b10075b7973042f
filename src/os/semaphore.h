#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zelk::os {

// Counting semaphore whose waits can time out.
class Semaphore {
public:
    explicit Semaphore(long initial = 0) : count_(initial) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    void wait();
    // True when a signal was taken before the time-out.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    bool wait_for(std::chrono::nanoseconds timeout) {
        return wait_until(std::chrono::steady_clock::now() + timeout);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    long count_;
};

}  // namespace zelk::os
