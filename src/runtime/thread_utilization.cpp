/*
 * Measures how much of each one-second window a thread spends outside its waits. A thread
 * registers to get its own record, held in a thread-specific slot and listed in a shared registry;
 * wait_begin and wait_end add up the waited time, and roll_window publishes a percentage once a
 * window has closed. Measuring starts at the first wait_begin after set_enabled(true), because the
 * record takes over the wanted flag there. The registry mutex guards the entry list, while
 * percentage and flag are atomics, so other threads can reach them.
 */
#include "runtime/thread_utilization.h"

#include <boost/thread/tss.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace zelk::rt {

namespace detail {

struct UtilizationRegistry {
    struct Entry {
        int id;
        std::string name;
        // Not owned here. The pointer stays valid while the entry is listed, because the release
        // paths erase the entry under the mutex before they delete the record.
        ThreadStats* record;
    };
    std::mutex mutex;
    int next_id = 0;
    std::vector<Entry> entries;

    void remove(int id) {
        std::lock_guard lock(mutex);
        std::erase_if(entries, [id](const Entry& e) { return e.id == id; });
    }
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;

}  // namespace

struct ThreadUtilization::Impl {
    explicit Impl(SteadyNow clock) : now(std::move(clock)), slot(&ThreadUtilization::release_at_thread_exit) {}

    SteadyNow now;
    std::shared_ptr<detail::UtilizationRegistry> registry = std::make_shared<detail::UtilizationRegistry>();
    // Declared after registry and so destroyed before it: cleanup of the destroying thread's
    // record still finds a live registry to remove itself from.
    boost::thread_specific_ptr<ThreadStats> slot;
};

ThreadStats::ThreadStats(int id, SteadyNow now, std::weak_ptr<detail::UtilizationRegistry> registry)
    : id_(id), now_(std::move(now)), registry_(std::move(registry)) {
    window_end_ = now_() + 1s;
}

// Called only from wait_begin, so a switch never falls between a wait's start and its end, and
// wait_end can rely on mark_ whenever active_ is set.
void ThreadStats::sync_enabled(TimePoint now) {
    const bool wanted = enabled_.load();
    if (active_ == wanted) {
        return;
    }
    if (!wanted) {
        percent_.store(0);
    } else {
        window_end_ = now + 1s;
        waited_ = 0ns;
        mark_ = TimePoint{};
    }
    active_ = wanted;
}

void ThreadStats::roll_window(TimePoint now, bool inside_wait) {
    if (now < window_end_) {
        return;
    }
    if (inside_wait) {
        // Only the part up to the window's end belongs to it. A wait from 0.5 s to 1.25 s adds 0.5
        // s here; mark_ then moves to 1 s and wait_end adds the other 0.25 s to the new window.
        waited_ += window_end_ - mark_;
    }
    // 100 minus the waited share of the second; any part of a percent counts as a whole one.
    const std::int64_t waited_us = waited_.count() / 1000;
    // The division rounds down: 1 microsecond waited leaves 99'999'900 / 1'000'000 = 99.
    percent_.store(static_cast<int>((100'000'000 - 100 * waited_us) / 1'000'000));

    // The window holding now, on the same one-second grid.
    const auto behind = (now - 1s) - window_end_;
    // With window_end_ at 1 s and now at 3.4 s, behind is 1.4 s, so two seconds are skipped and
    // the new window is [3 s, 4 s). Skipped windows are not published separately.
    const std::int64_t whole_seconds = behind < 0ns ? 0 : behind / 1s + 1;
    const TimePoint start = window_end_ + std::chrono::seconds(whole_seconds);
    window_end_ = start + 1s;
    mark_ = start;
    waited_ = 0ns;
}

void ThreadStats::wait_begin() {
    const TimePoint now = now_();
    sync_enabled(now);
    if (active_) {
        roll_window(now, false);
        mark_ = now;
    }
}

void ThreadStats::wait_end() {
    if (!active_) {
        return;
    }
    const TimePoint now = now_();
    roll_window(now, true);
    waited_ += now - mark_;
}

void ThreadStats::tick() {
    if (active_) {
        roll_window(now_(), false);
    }
}

// The registry may be gone by then (a short-lived one, or the process's at exit): only a live one is told.
void ThreadUtilization::release_at_thread_exit(ThreadStats* record) {
    if (record == nullptr) {
        return;
    }
    // Holding the locked pointer keeps the registry alive until remove has returned.
    if (const auto registry = record->registry_.lock()) {
        registry->remove(record->id());
    }
    delete record;
}

ThreadUtilization::ThreadUtilization(SteadyNow now) : impl_(std::make_unique<Impl>(std::move(now))) {}

ThreadUtilization::~ThreadUtilization() = default;

ThreadUtilization& ThreadUtilization::instance() {
    static ThreadUtilization registry;
    return registry;
}

ThreadStats& ThreadUtilization::register_thread(const std::string& name) {
    auto& registry = *impl_->registry;
    if (ThreadStats* own = impl_->slot.get()) {
        std::lock_guard lock(registry.mutex);
        for (auto& entry : registry.entries) {
            if (entry.id == own->id()) {
                entry.name = name;
            }
        }
        return *own;
    }
    std::lock_guard lock(registry.mutex);
    auto* record = new ThreadStats(registry.next_id++, impl_->now, impl_->registry);
    registry.entries.push_back({record->id(), name, record});
    // The slot is known to be empty here, so reset runs no cleanup. Cleanup would call remove,
    // which takes the mutex this thread already holds.
    impl_->slot.reset(record);
    return *record;
}

ThreadStats* ThreadUtilization::current() const { return impl_->slot.get(); }

std::map<std::string, int> ThreadUtilization::snapshot() const {
    std::map<std::string, int> result;
    // Held for the whole loop so that an ending thread cannot erase its entry and free the record
    // while its percentage is being read.
    std::lock_guard lock(impl_->registry->mutex);
    for (const auto& entry : impl_->registry->entries) {
        result[entry.name] = entry.record->percent();
    }
    return result;
}

// Reaches only the records listed now; a thread that registers later starts switched off.
void ThreadUtilization::set_enabled(bool flag) {
    std::lock_guard lock(impl_->registry->mutex);
    for (const auto& entry : impl_->registry->entries) {
        entry.record->enabled_.store(flag);
    }
}

void ThreadUtilization::unregister(const ThreadStats& record) { impl_->registry->remove(record.id()); }

void ThreadUtilization::release_thread_stats(ThreadStats* record) {
    if (record == nullptr) {
        return;
    }
    if (impl_->slot.get() == record) {
        impl_->slot.release();  // freed below, not again at thread exit
    }
    unregister(*record);
    delete record;
}

ThreadStats& thisThreadStats() {
    ThreadStats* const thisThread = ThreadUtilization::instance().current();
    // Checked in every build: callers rely on a registered thread and would otherwise use a null record.
    if (thisThread == nullptr) {
        std::fprintf(stderr, "thisThreadStats: Assertion `thisThread' failed.\n");
        std::abort();
    }
    return *thisThread;
}

}  // namespace zelk::rt
