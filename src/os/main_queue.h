#pragma once

#include "os/dispatch_common.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace zelk::os {

// The serial executor of the main thread: the process entry calls run(), which drains it
// for the life of the process; tests pump it with run_one()/run_until_idle() instead.
class MainQueue {
public:
    MainQueue() = default;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void async(Block block);

    // Runs blocks as they come until stop(); returns at once when already stopped.
    void run();
    // Makes run() return after the block in progress. Blocks still queued stay unrun.
    void stop();
    bool stopped() const;

    // Runs the blocks queued now and those they queue, until none is left; returns how many ran.
    std::size_t run_until_idle();
    // Runs one block, waiting at most `wait` for one to arrive; false when none ran.
    bool run_one(std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

    // True on the thread that is draining the queue at this moment.
    bool is_current() const;

private:
    bool take(std::unique_lock<std::mutex>& lk, Block& out);
    void run_taken(Block& block);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Block> blocks_;
    bool stopped_ = false;
    std::atomic<std::thread::id> drainer_{};
};

}  // namespace zelk::os
