/*
 * Queues blocks from other threads and runs them on whichever thread calls run(), run_one() or
 * run_until_idle(). Each of these pops a block with take() under mu_ and runs it with run_taken()
 * after the lock is released, so a block may itself call async() or stop().
 */
#include "os/main_queue.h"

#include <utility>

namespace zelk::os {

namespace {
const std::string kMainQueueName = "main";
}

void MainQueue::async(Block block) {
    std::lock_guard lk(mu_);
    blocks_.push_back(std::move(block));
    cv_.notify_all();
}

void MainQueue::stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
}

bool MainQueue::stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
}

// The caller must hold lk. It comes back unlocked when a block was taken and still locked when the
// queue was empty.
bool MainQueue::take(std::unique_lock<std::mutex>& lk, Block& out) {
    if (blocks_.empty()) {
        return false;
    }
    out = std::move(blocks_.front());
    blocks_.pop_front();
    lk.unlock();
    return true;
}

void MainQueue::run_taken(Block& block) {
    // Put back afterwards, so is_current() stays true in a block that pumps the queue through a
    // nested run_one().
    const auto previous = drainer_.exchange(std::this_thread::get_id());
    run_block_guarded(kMainQueueName, block);
    // Captures are destroyed while is_current() is still true for their destructors.
    block = nullptr;
    drainer_.store(previous);
}

void MainQueue::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return stopped_ || !blocks_.empty(); });
        if (stopped_) {
            return;
        }
        Block block;
        take(lk, block);
        run_taken(block);
        lk.lock();
    }
}

std::size_t MainQueue::run_until_idle() {
    std::size_t ran = 0;
    while (run_one()) {
        ++ran;
    }
    return ran;
}

bool MainQueue::run_one(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (wait > std::chrono::milliseconds::zero()) {
        cv_.wait_for(lk, wait, [&] { return !blocks_.empty(); });
    }
    Block block;
    if (!take(lk, block)) {
        return false;
    }
    run_taken(block);
    return true;
}

bool MainQueue::is_current() const { return drainer_.load() == std::this_thread::get_id(); }

}  // namespace zelk::os
