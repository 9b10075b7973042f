#include "os/semaphore.h"

namespace zelk::os {

void Semaphore::signal() {
    // Notified under the lock: a waiter that wakes may destroy the semaphore at once.
    std::lock_guard lk(mu_);
    ++count_;
    cv_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ > 0; });
    --count_;
}

bool Semaphore::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return count_ > 0; })) {
        return false;
    }
    --count_;
    return true;
}

}  // namespace zelk::os
