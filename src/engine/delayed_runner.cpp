/*
 * Runs blocks on one thread, ordered by due time in a map guarded by mu_. run_after and the
 * destructor change the state under that lock and then notify; loop() looks at the state afresh
 * after every wake.
 */
#include "engine/delayed_runner.h"

namespace zelk {

DelayedRunner::DelayedRunner(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { loop(); });
}

DelayedRunner::~DelayedRunner() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void DelayedRunner::run_after(std::chrono::steady_clock::duration delay, os::Block block) {
    {
        std::lock_guard lk(mu_);
        due_.emplace(std::chrono::steady_clock::now() + delay, std::move(block));
    }
    cv_.notify_all();
}

bool DelayedRunner::is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

void DelayedRunner::loop() {
    os::set_current_thread_name(name_);
    std::unique_lock lk(mu_);
    while (!stopping_) {
        if (due_.empty()) {
            cv_.wait(lk);
            continue;
        }
        const auto when = due_.begin()->first;
        if (std::chrono::steady_clock::now() < when) {
            // A wake before the due time may mean an earlier block or a stop.
            cv_.wait_until(lk, when);
            continue;
        }
        os::Block block = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        // Unlocked, so that the block may call run_after itself without a deadlock.
        lk.unlock();
        os::run_block_guarded(name_, block);
        block = nullptr;  // whatever the block held is released before the lock is taken again
        lk.lock();
    }
}

}  // namespace zelk
