#pragma once

#include "os/dispatch_common.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace zelk::os {

// Runs its blocks one after another, in submission order, on a thread of its own.
// Destruction runs the blocks still queued, then ends the thread; it must not happen on that thread.
class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Block block);
    // Runs the block on the queue and waits for it. Throws std::logic_error when called from
    // the queue's own thread, where it could only deadlock.
    void sync(Block block);
    // True on the queue's thread.
    bool is_current() const;
    const std::string& name() const { return name_; }

private:
    void loop();

    const std::string name_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Block> blocks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zelk::os
