/*
 * Runs timers from one thread that sleeps in poll on a wall-clock timerfd, a monotonic timerfd and
 * an eventfd. Scheduling changes the map under mu_ and signals the eventfd, so the thread arms
 * both timerfds for the earliest deadlines. On waking it collects the due entries under the lock
 * and passes them to their executors after releasing it. Cancelling removes the entry and sets a
 * flag that the handed-over block checks first.
 */
#include "os/timer_service.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace zelk::os {

// The flag wall selects the fields in use: wall_deadline for a one-shot, next and period for a
// periodic timer. Handed-over blocks share handler and live, which can therefore outlast the
// entry.
struct TimerService::Entry {
    bool wall = false;
    std::chrono::system_clock::time_point wall_deadline{};
    std::chrono::steady_clock::time_point next{};
    std::chrono::nanoseconds period{};
    TimerExecutor executor;
    std::shared_ptr<TimerBlock> handler;
    std::shared_ptr<detail::TimerLiveness> live = std::make_shared<detail::TimerLiveness>();
};

namespace {

// Splits nanoseconds into the seconds and remainder that timerfd expects: 1500000000 becomes 1 s
// and 500000000 ns.
itimerspec abs_spec(std::chrono::nanoseconds since_epoch) {
    itimerspec spec{};
    // An already-passed deadline must still fire: zero would disarm.
    if (since_epoch <= std::chrono::nanoseconds::zero()) {
        since_epoch = std::chrono::nanoseconds(1);
    }
    spec.it_value.tv_sec = static_cast<time_t>(since_epoch.count() / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(since_epoch.count() % 1000000000);
    return spec;
}

// Needs a non-blocking descriptor, since only a failed read ends the loop; an unread one would
// keep poll returning at once.
void drain_fd(int fd) {
    std::uint64_t v = 0;
    while (::read(fd, &v, sizeof v) > 0) {
    }
}

}  // namespace

TimerService::TimerService() {
    wall_fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    mono_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wall_fd_ < 0 || mono_fd_ < 0 || wake_fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "timer service: timerfd");
    }
    thread_ = std::thread([this] { loop(); });
}

// The join comes before the closes because the thread still polls these descriptors. Timers not
// yet due are dropped without running.
TimerService::~TimerService() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    for (int fd : {wall_fd_, mono_fd_, wake_fd_}) {
        ::close(fd);
    }
}

void TimerService::wake() {
    const std::uint64_t one = 1;
    // The write can fail when the eventfd's counter is full, but then it is already readable and
    // the thread wakes anyway.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

TimerId TimerService::add(std::shared_ptr<Entry> e, TimerExecutor executor, TimerBlock handler) {
    e->executor = std::move(executor);
    e->handler = std::make_shared<TimerBlock>(std::move(handler));
    TimerId id;
    {
        std::lock_guard lk(mu_);
        id = next_id_++;
        timers_.emplace(id, std::move(e));
    }
    wake();
    return id;
}

TimerId TimerService::schedule_wall_once(std::chrono::system_clock::time_point deadline, TimerExecutor executor,
                                         TimerBlock handler) {
    auto e = std::make_shared<Entry>();
    e->wall = true;
    e->wall_deadline = deadline;
    return add(std::move(e), std::move(executor), std::move(handler));
}

TimerId TimerService::schedule_periodic(std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                                        TimerExecutor executor, TimerBlock handler) {
    auto e = std::make_shared<Entry>();
    e->next = steady_now() + first;
    // At least one nanosecond: a zero period would never move next past now, and the catch-up loop
    // in fire_due would not end.
    e->period = std::max(period, std::chrono::nanoseconds(1));
    return add(std::move(e), std::move(executor), std::move(handler));
}

void TimerService::cancel(TimerId id) {
    std::shared_ptr<Entry> e;
    {
        std::lock_guard lk(mu_);
        auto it = timers_.find(id);
        if (it == timers_.end()) {
            return;
        }
        e = it->second;
        timers_.erase(it);
    }
    // Same mutex as the check in hand_over: a block that checks later skips its handler, while one
    // already past the check may still be running when this returns.
    std::lock_guard lk(e->live->mu);
    e->live->cancelled = true;
}

// Called with mu_ held.
void TimerService::arm() {
    std::optional<std::chrono::system_clock::time_point> wall;
    std::optional<std::chrono::steady_clock::time_point> mono;
    for (const auto& [id, e] : timers_) {
        if (e->wall) {
            wall = wall ? std::min(*wall, e->wall_deadline) : e->wall_deadline;
        } else {
            mono = mono ? std::min(*mono, e->next) : e->next;
        }
    }
    itimerspec off{};
    if (wall) {
        const auto spec = abs_spec(wall->time_since_epoch());
        ::timerfd_settime(wall_fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
    } else {
        ::timerfd_settime(wall_fd_, 0, &off, nullptr);
    }
    if (mono) {
        const auto spec = abs_spec(mono->time_since_epoch());
        ::timerfd_settime(mono_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
    } else {
        ::timerfd_settime(mono_fd_, 0, &off, nullptr);
    }
}

void TimerService::fire_due() {
    struct Due {
        std::shared_ptr<detail::TimerLiveness> live;
        TimerExecutor executor;
        std::shared_ptr<TimerBlock> handler;
    };
    std::vector<Due> due;
    {
        std::lock_guard lk(mu_);
        const auto wall_now = system_now();
        const auto mono_now = steady_now();
        for (auto it = timers_.begin(); it != timers_.end();) {
            auto& e = it->second;
            if (e->wall) {
                if (e->wall_deadline <= wall_now) {
                    due.push_back({e->live, e->executor, e->handler});
                    it = timers_.erase(it);
                    continue;
                }
            } else if (e->next <= mono_now) {
                due.push_back({e->live, e->executor, e->handler});
                // Skips missed ticks: with next at 100 ms, a period of 10 ms and now at 125 ms,
                // next moves to 130 ms and the handler is handed over once.
                while (e->next <= mono_now) {
                    e->next += e->period;
                }
            }
            ++it;
        }
        arm();
    }
    // Done without mu_, so that a handler run directly by its executor can schedule or cancel
    // timers without deadlock.
    for (auto& d : due) {
        detail::hand_over(d.live, d.executor, d.handler);
    }
}

void TimerService::loop() {
    pthread_setname_np(pthread_self(), "timer-service");
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stopping_) {
                return;
            }
            // A timer added between this and poll is not missed, because its wake leaves the
            // eventfd readable.
            arm();
        }
        pollfd fds[3] = {{wall_fd_, POLLIN, 0}, {mono_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
            return;
        }
        // A read of the wall timer fails with ECANCELED when the clock was set: re-evaluated below.
        drain_fd(wall_fd_);
        drain_fd(mono_fd_);
        drain_fd(wake_fd_);
        fire_due();
    }
}

}  // namespace zelk::os
