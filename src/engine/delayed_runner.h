#pragma once

#include "os/dispatch_common.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zelk {

// Runs blocks after a delay on a thread of its own, so that a wait never holds a thread of a queue whose
// barriers would have to wait for it. Blocks should only hand work on (e.g. submit it to a queue).
// Destruction drops blocks not yet due and joins the thread; it must not happen on that thread.
class DelayedRunner {
public:
    explicit DelayedRunner(std::string name);
    ~DelayedRunner();
    DelayedRunner(const DelayedRunner&) = delete;
    DelayedRunner& operator=(const DelayedRunner&) = delete;

    void run_after(std::chrono::steady_clock::duration delay, os::Block block);
    bool is_current() const;

private:
    void loop();

    const std::string name_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, os::Block> due_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zelk
