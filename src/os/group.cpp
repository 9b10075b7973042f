#include "os/group.h"

#include <stdexcept>

namespace zelk::os {

void Group::State::leave() {
    // Notified under the lock: a waiter that wakes may destroy the group at once.
    std::lock_guard lk(mu);
    if (count == 0) {
        throw std::logic_error("Group::leave without a matching enter");
    }
    if (--count == 0) {
        cv.notify_all();
    }
}

void Group::enter() {
    std::lock_guard lk(state_->mu);
    ++state_->count;
}

void Group::leave() { state_->leave(); }

void Group::wait() {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->count == 0; });
}

bool Group::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_until(lk, deadline, [&] { return state_->count == 0; });
}

}  // namespace zelk::os
