/*
 * Moves timers between a list sorted by deadline and a map of fired ones keyed by address. A timer
 * enters the list through add, passes to the map in pop_due, and comes back through refresh with a
 * new deadline. The sorted list lets pop_due stop at the first timer that is not yet due.
 */
#include "core/scheduler/timer_store.h"

#include <algorithm>

#include "core/logging.h"

namespace zelk {

std::int64_t deadline_after(std::int64_t now, std::int64_t delay) {
    // Subtracting keeps the test itself from overflowing for a now of zero or more: with now 100
    // and an endless delay, the room left is smaller than the delay.
    if (kNeverSeconds - now < delay) {
        return kNeverSeconds;
    }
    return now + delay;
}

TimerStore::TimerStore() : logger_(get_logger("scheduler")) {}

void TimerStore::insert_armed(std::shared_ptr<TaskTimer> timer) {
    const auto deadline = timer->deadline;
    // Stops at the first strictly later deadline, so a new 105 among 100, 105, 106 lands just
    // before 106.
    auto position = std::find_if(armed_.begin(), armed_.end(),
                                 [deadline](const auto& other) { return other->deadline > deadline; });
    armed_.insert(position, std::move(timer));
}

void TimerStore::add(std::shared_ptr<TaskTimer> timer) { insert_armed(std::move(timer)); }

std::vector<std::shared_ptr<TaskTimer>> TimerStore::pop_due(std::int64_t now) {
    std::vector<std::shared_ptr<TaskTimer>> due;
    while (!armed_.empty() && armed_.front()->deadline <= now) {
        auto timer = std::move(armed_.front());
        armed_.pop_front();
        fired_.emplace(timer.get(), timer);
        due.push_back(std::move(timer));
    }
    return due;
}

void TimerStore::refresh(const std::shared_ptr<TaskTimer>& timer, std::int64_t now) {
    auto found = fired_.find(timer.get());
    // A timer dropped by remove_task or clear after it fired ends here and is not armed again.
    if (found == fired_.end()) {
        SPDLOG_LOGGER_WARN(logger_, "refresh_timer called on a non existing timer. Timer was for task {}, msg type {}",
                           timer->task ? timer->task->name : std::string(), timer->message_type);
        return;
    }
    auto armed = std::move(found->second);
    fired_.erase(found);
    armed->deadline = deadline_after(now, armed->period);
    insert_armed(std::move(armed));
}

void TimerStore::change_period(std::string_view task_name, int message_type, std::int64_t period, std::int64_t now) {
    auto matches = [&](const std::shared_ptr<TaskTimer>& timer) {
        return timer->message_type == message_type && timer->task && timer->task->name == task_name;
    };
    // Changed timers go back in after the walk; inserted during it, one could land ahead of the
    // iterator and be met again.
    std::vector<std::shared_ptr<TaskTimer>> taken;
    for (auto it = armed_.begin(); it != armed_.end();) {
        if (matches(*it)) {
            (*it)->period = period;
            (*it)->deadline = deadline_after(now, period);
            taken.push_back(std::move(*it));
            it = armed_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& timer : taken) {
        insert_armed(std::move(timer));
    }
    for (auto& [address, timer] : fired_) {
        if (matches(timer)) {
            timer->period = period;
        }
    }
}

void TimerStore::remove_task(std::string_view task_name) {
    auto of_task = [&](const std::shared_ptr<TaskTimer>& timer) { return timer->task && timer->task->name == task_name; };
    armed_.remove_if(of_task);
    std::erase_if(fired_, [&](const auto& entry) { return of_task(entry.second); });
}

void TimerStore::clear() {
    armed_.clear();
    fired_.clear();
}

}  // namespace zelk
