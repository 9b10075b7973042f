#pragma once

#include "os/dispatch_common.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::os {

// Runs plain blocks side by side and barrier blocks alone, in submission order: a barrier starts
// once every earlier block has finished, and nothing submitted after it starts before it ends.
//
// Blocks of this queue may wait on each other, so a fixed pool could deadlock. Instead every block
// that may start is handed to an idle thread at once, and a new thread is started when none is
// idle. Threads idle for longer than `idle_timeout` end.
//
// Destruction waits until every queued block has run, then ends the threads; it must not
// happen on one of the queue's own threads.
class ConcurrentQueue {
public:
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10'000};

    explicit ConcurrentQueue(std::string name, std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout);
    ~ConcurrentQueue();
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    void async(Block block);
    void async_barrier(Block block);

    // Threads alive now (busy or idle) and of those the idle ones.
    std::size_t thread_count() const;
    std::size_t idle_thread_count() const;
    // True on one of the queue's threads.
    bool is_current() const;
    const std::string& name() const { return name_; }

private:
    struct Item {
        Block block;
        bool barrier = false;
    };
    struct Worker {
        std::thread thread;
        std::condition_variable cv;
        std::optional<Item> slot;
        bool exit = false;
    };

    void submit(Item item);
    void schedule_locked();
    void spawn_locked(Item item);
    void worker_main(Worker* self);
    bool drained_locked() const;
    void join_retired();

    const std::string name_;
    const std::chrono::milliseconds idle_timeout_;

    mutable std::mutex mu_;
    std::condition_variable drained_cv_;
    std::deque<Item> pending_;
    std::size_t running_plain_ = 0;
    bool barrier_running_ = false;
    std::vector<Worker*> idle_;
    std::list<std::unique_ptr<Worker>> workers_;
    std::vector<std::unique_ptr<Worker>> retired_;
};

}  // namespace zelk::os
