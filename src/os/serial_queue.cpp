/*
 * Runs blocks in order on one owned thread: async() appends to blocks_ under mu_, and loop() pops
 * a block and runs it unlocked. sync() is built on async() plus a semaphore on the caller's stack.
 */
#include "os/serial_queue.h"

#include "os/semaphore.h"

#include <stdexcept>
#include <utility>

namespace zelk::os {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        // One wake-up is enough, as only the queue's thread waits on cv_.
        cv_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SerialQueue::async(Block block) {
    std::lock_guard lk(mu_);
    blocks_.push_back(std::move(block));
    cv_.notify_one();
}

void SerialQueue::sync(Block block) {
    if (is_current()) {
        throw std::logic_error("SerialQueue::sync called on its own queue " + name_);
    }
    Semaphore done;
    // Capturing by reference works because the caller stays in wait() until the block has ended.
    async([&] {
        // Signals from a destructor, so the caller is released even when the block throws.
        struct Signal {
            Semaphore& s;
            ~Signal() { s.signal(); }
        } signal{done};
        block();
    });
    done.wait();
}

bool SerialQueue::is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::loop() {
    set_current_thread_name(name_);
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping_ || !blocks_.empty(); });
        if (blocks_.empty()) {
            return;  // stopping and drained
        }
        Block block = std::move(blocks_.front());
        blocks_.pop_front();
        lk.unlock();
        run_block_guarded(name_, block);
        block = nullptr;  // captures die outside the lock
        lk.lock();
    }
}

}  // namespace zelk::os
