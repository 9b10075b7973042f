#pragma once

#include "runtime/steady_source.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace zelk::rt {

namespace detail {
struct UtilizationRegistry;
}

// One registered thread's share of each second spent outside its waits. The owning thread alone calls
// wait_begin, wait_end and tick; percent and the wanted state may be touched from any thread.
class ThreadStats {
public:
    ThreadStats(const ThreadStats&) = delete;
    ThreadStats& operator=(const ThreadStats&) = delete;

    int id() const { return id_; }
    // The last published utilisation in whole percent; 0 until a window closes and while switched off.
    int percent() const { return percent_.load(); }
    bool enabled() const { return enabled_.load(); }

    void wait_begin();
    void wait_end();
    // Publishes a closed window while the thread is not waiting.
    void tick();

private:
    friend class ThreadUtilization;
    using TimePoint = std::chrono::steady_clock::time_point;

    ThreadStats(int id, SteadyNow now, std::weak_ptr<detail::UtilizationRegistry> registry);
    void sync_enabled(TimePoint now);
    void roll_window(TimePoint now, bool inside_wait);

    const int id_;
    std::atomic<int> percent_{0};
    std::atomic<bool> enabled_{false};
    bool active_ = false;
    TimePoint window_end_;
    std::chrono::nanoseconds waited_{0};
    TimePoint mark_{};
    SteadyNow now_;
    std::weak_ptr<detail::UtilizationRegistry> registry_;
};

// The registry of measured threads. A thread's record lives from its registration until the thread ends.
class ThreadUtilization {
public:
    explicit ThreadUtilization(SteadyNow now = real_steady_now());
    ~ThreadUtilization();
    ThreadUtilization(const ThreadUtilization&) = delete;
    ThreadUtilization& operator=(const ThreadUtilization&) = delete;

    // The process's registry, built on first use.
    static ThreadUtilization& instance();

    // The calling thread's record; a second call renames its entry.
    ThreadStats& register_thread(const std::string& name);
    // The calling thread's record, or null when it never registered.
    ThreadStats* current() const;
    // Thread name to percent; of two entries with one name the later one wins.
    std::map<std::string, int> snapshot() const;
    // Every record takes the flag at its next wait_begin.
    void set_enabled(bool flag);
    void unregister(const ThreadStats& record);
    // Unregisters and frees the record; runs by itself when a registered thread ends.
    void release_thread_stats(ThreadStats* record);

private:
    struct Impl;
    static void release_at_thread_exit(ThreadStats* record);
    std::unique_ptr<Impl> impl_;
};

// The calling thread's record in the process registry. A thread that never registered stops the process.
ThreadStats& thisThreadStats();

}  // namespace zelk::rt
