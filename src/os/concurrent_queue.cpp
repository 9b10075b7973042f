/*
 * Runs blocks on threads that are added on demand and end after a spell of idleness. A submitted
 * block joins pending_, and schedule_locked moves what may start from the head into a worker's
 * slot. That worker runs it without mu_, updates the running counts and calls schedule_locked
 * again, so a finished block can start the next ones. The methods ending in _locked expect the
 * caller to hold mu_. A worker that times out moves its own record to retired_, where a later
 * submit or the destructor joins it.
 */
#include "os/concurrent_queue.h"

#include <algorithm>
#include <utility>

namespace zelk::os {

namespace {
thread_local const void* t_current_queue = nullptr;
}

ConcurrentQueue::ConcurrentQueue(std::string name, std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)), idle_timeout_(idle_timeout) {}

ConcurrentQueue::~ConcurrentQueue() {
    std::list<std::unique_ptr<Worker>> workers;
    std::vector<std::unique_ptr<Worker>> retired;
    {
        std::unique_lock lk(mu_);
        drained_cv_.wait(lk, [&] { return drained_locked(); });
        for (auto& w : workers_) {
            // A worker that times out tests exit again under mu_, so from here on none takes
            // itself out of workers_ and the lists can be moved away. The joins then run without
            // mu_, which the workers need in order to wake and return.
            w->exit = true;
            w->cv.notify_one();
        }
        workers = std::move(workers_);
        retired = std::move(retired_);
        idle_.clear();
    }
    for (auto& w : workers) {
        w->thread.join();
    }
    for (auto& w : retired) {
        w->thread.join();
    }
}

void ConcurrentQueue::async(Block block) { submit(Item{std::move(block), false}); }

void ConcurrentQueue::async_barrier(Block block) { submit(Item{std::move(block), true}); }

void ConcurrentQueue::submit(Item item) {
    join_retired();
    std::lock_guard lk(mu_);
    pending_.push_back(std::move(item));
    schedule_locked();
}

std::size_t ConcurrentQueue::thread_count() const {
    std::lock_guard lk(mu_);
    return workers_.size();
}

std::size_t ConcurrentQueue::idle_thread_count() const {
    std::lock_guard lk(mu_);
    return idle_.size();
}

bool ConcurrentQueue::is_current() const { return t_current_queue == this; }

bool ConcurrentQueue::drained_locked() const {
    return pending_.empty() && running_plain_ == 0 && !barrier_running_;
}

// Starts every block at the head that may start now; each goes to an idle thread or a new one,
// so a block never waits for a thread that is busy (perhaps waiting on that very block).
void ConcurrentQueue::schedule_locked() {
    // With plain, plain, barrier, plain pending, the first two start and running_plain_ becomes 2.
    // The barrier stays at the head until that count is 0, which also holds back the fourth block.
    while (!pending_.empty() && !barrier_running_) {
        if (pending_.front().barrier && running_plain_ > 0) {
            break;
        }
        Item item = std::move(pending_.front());
        pending_.pop_front();
        if (item.barrier) {
            barrier_running_ = true;
        } else {
            ++running_plain_;
        }
        if (!idle_.empty()) {
            Worker* w = idle_.back();
            idle_.pop_back();
            w->slot = std::move(item);
            w->cv.notify_one();
        } else {
            spawn_locked(std::move(item));
        }
    }
}

void ConcurrentQueue::spawn_locked(Item item) {
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    const bool barrier = item.barrier;
    w->slot = std::move(item);
    workers_.push_back(std::move(worker));
    try {
        // mu_ is held here, so the new thread can't get past its first lock before both its slot
        // and its thread object are set.
        w->thread = std::thread([this, w] { worker_main(w); });
    } catch (...) {
        // No thread: put the block back where it was so the queue stays consistent.
        pending_.push_front(std::move(*w->slot));
        workers_.pop_back();
        if (barrier) {
            barrier_running_ = false;
        } else {
            --running_plain_;
        }
        throw;
    }
}

void ConcurrentQueue::join_retired() {
    std::vector<std::unique_ptr<Worker>> retired;
    {
        std::lock_guard lk(mu_);
        retired.swap(retired_);
    }
    for (auto& w : retired) {
        w->thread.join();
    }
}

void ConcurrentQueue::worker_main(Worker* self) {
    set_current_thread_name(name_);
    t_current_queue = this;
    std::unique_lock lk(mu_);
    for (;;) {
        if (self->slot) {
            Item item = std::move(*self->slot);
            self->slot.reset();
            lk.unlock();
            run_block_guarded(name_, item.block);
            item.block = nullptr;  // captures die outside the lock
            lk.lock();
            if (item.barrier) {
                barrier_running_ = false;
            } else {
                --running_plain_;
            }
            // Being listed as idle before scheduling lets this worker receive the next block
            // itself; the loop then finds it in slot without waiting.
            idle_.push_back(self);
            schedule_locked();
            if (drained_locked()) {
                drained_cv_.notify_all();
            }
            continue;
        }
        if (self->exit) {
            return;
        }
        // The condition is tested once more at the timeout, so a block handed over at the last
        // moment still runs. Past this test, self is still in idle_ and its slot is empty.
        if (!self->cv.wait_for(lk, idle_timeout_, [&] { return self->slot.has_value() || self->exit; })) {
            // Idle for too long: leave the pool. The thread object is joined by a later caller.
            idle_.erase(std::remove(idle_.begin(), idle_.end(), self), idle_.end());
            auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == self; });
            retired_.push_back(std::move(*it));
            workers_.erase(it);
            return;
        }
    }
}

}  // namespace zelk::os
