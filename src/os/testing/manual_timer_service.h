/*
 * Drives timers from test calls instead of real time. Scheduling stores entries in one map, and
 * advance() or set_system() moves the clocks, collects what is due under the mutex, and hands it
 * to the executors after releasing it. That order lets a handler that runs at once call back into
 * the service without deadlocking. One-shot wall timers leave the map when collected; periodic
 * ones stay until cancelled.
 */
#pragma once

#include "os/timer_service.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace zelk::os::testing {

// Timers on clocks that move only when the test says: advance() moves both clocks together and fires
// what falls due on the way, in time order; set_system() moves only the wall clock (a clock change).
class ManualTimerService final : public ITimerService {
public:
    // The wall clock starts 490,560 hours, or 20,440 days, after the epoch, while the steady clock
    // starts at zero.
    ManualTimerService() : system_(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56))) {}

    std::chrono::system_clock::time_point system_now() const override {
        std::lock_guard lk(mu_);
        return system_;
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lk(mu_);
        return steady_;
    }

    TimerId schedule_wall_once(std::chrono::system_clock::time_point deadline, TimerExecutor executor,
                               TimerBlock handler) override {
        std::vector<Due> due;
        TimerId id;
        {
            std::lock_guard lk(mu_);
            id = next_id_++;
            timers_[id] = Entry{true, deadline, {}, {}, std::move(executor),
                                std::make_shared<TimerBlock>(std::move(handler)),
                                std::make_shared<detail::TimerLiveness>()};
            // A deadline that has already passed is collected here, so its handler is handed over
            // before the caller receives the id.
            collect_wall_due(due);
        }
        hand_over(due);
        return id;
    }

    TimerId schedule_periodic(std::chrono::nanoseconds first, std::chrono::nanoseconds period, TimerExecutor executor,
                              TimerBlock handler) override {
        std::lock_guard lk(mu_);
        const TimerId id = next_id_++;
        // The period is at least 1 ns; with zero, the entry would stay due and advance() would
        // loop forever. A first delay of zero fires on the next advance, not here.
        timers_[id] = Entry{false, {}, steady_ + first, std::max(period, std::chrono::nanoseconds(1)),
                            std::move(executor), std::make_shared<TimerBlock>(std::move(handler)),
                            std::make_shared<detail::TimerLiveness>()};
        return id;
    }

    void cancel(TimerId id) override {
        std::shared_ptr<detail::TimerLiveness> live;
        {
            std::lock_guard lk(mu_);
            auto it = timers_.find(id);
            if (it == timers_.end()) {
                return;
            }
            // The liveness is shared with firings already collected, so the mark reaches them
            // after the entry is gone. The two mutexes are taken one after the other, not nested.
            live = it->second.live;
            timers_.erase(it);
        }
        std::lock_guard lk(live->mu);
        live->cancelled = true;
    }

    // Moves from event to event instead of jumping to the target. With a timer first due at 10 ns,
    // a period of 10 ns and an advance of 25 ns, it stops at 10 and 20, firing each time, then
    // moves on to 25. The map is read again for each step, so a timer added by a handler on the
    // way can still fire.
    void advance(std::chrono::nanoseconds d) {
        const auto target = steady_now() + d;
        for (;;) {
            std::vector<Due> due;
            {
                std::lock_guard lk(mu_);
                // The next event on the way: a periodic deadline or a wall deadline, whichever comes first.
                std::optional<std::chrono::nanoseconds> step;
                for (const auto& [id, e] : timers_) {
                    // Distances are comparable across the two clocks because both move by the same
                    // step.
                    const auto at = e.wall ? e.wall_deadline - system_ : e.next - steady_;
                    if (steady_ + at <= target && (!step || at < *step)) {
                        step = at;
                    }
                }
                if (!step) {
                    system_ += target - steady_;
                    steady_ = target;
                    return;
                }
                // A negative first delay gives a negative distance; clamping it keeps the clocks
                // from running backwards.
                const auto s = std::max(*step, std::chrono::nanoseconds::zero());
                steady_ += s;
                system_ += s;
                collect_wall_due(due);
                for (auto& [id, e] : timers_) {
                    if (!e.wall && e.next <= steady_) {
                        due.push_back({e.live, e.executor, e.handler});
                        // Counted from the previous deadline rather than from now, which keeps the
                        // original rhythm.
                        e.next += e.period;
                    }
                }
            }
            hand_over(due);
        }
    }

    // Steady time stands still, so periodic timers are unaffected. A jump forward fires the wall
    // timers it passes, in order of id rather than deadline; a jump back fires none.
    void set_system(std::chrono::system_clock::time_point t) {
        std::vector<Due> due;
        {
            std::lock_guard lk(mu_);
            system_ = t;
            collect_wall_due(due);
        }
        hand_over(due);
    }

    std::size_t live_timers() const {
        std::lock_guard lk(mu_);
        return timers_.size();
    }

private:
    // The wall flag selects the fields in use: wall_deadline for one-shot timers, next and period
    // for periodic ones.
    struct Entry {
        bool wall;
        std::chrono::system_clock::time_point wall_deadline;
        std::chrono::steady_clock::time_point next;
        std::chrono::nanoseconds period;
        TimerExecutor executor;
        std::shared_ptr<TimerBlock> handler;
        std::shared_ptr<detail::TimerLiveness> live;
    };
    struct Due {
        std::shared_ptr<detail::TimerLiveness> live;
        TimerExecutor executor;
        std::shared_ptr<TimerBlock> handler;
    };

    // The caller must hold mu_. Due entries keep the handler alive through shared pointers after
    // the erase.
    void collect_wall_due(std::vector<Due>& due) {
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->second.wall && it->second.wall_deadline <= system_) {
                due.push_back({it->second.live, it->second.executor, it->second.handler});
                it = timers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    static void hand_over(std::vector<Due>& due) {
        for (auto& d : due) {
            detail::hand_over(d.live, d.executor, d.handler);
        }
    }

    mutable std::mutex mu_;
    std::chrono::steady_clock::time_point steady_{};
    std::chrono::system_clock::time_point system_;
    std::map<TimerId, Entry> timers_;
    TimerId next_id_ = 1;
};

}  // namespace zelk::os::testing
