#pragma once

#include "os/dispatch_common.h"

#include <stdexcept>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace zelk::os {

// Counts outstanding work; waiters wake when every enter() was matched by a leave().
class Group {
public:
    Group() : state_(std::make_shared<State>()) {}
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    void enter();
    // Throws std::logic_error when there is no matching enter().
    void leave();
    void wait();
    // True when the group emptied before the time-out.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    bool wait_for(std::chrono::nanoseconds timeout) {
        return wait_until(std::chrono::steady_clock::now() + timeout);
    }

    // Enters, submits the block to the queue and leaves when the block is done (also when it throws).
    // The group's count lives as long as the submitted block, even past the Group object.
    template <class Queue>
    void async(Queue& queue, Block block) {
        enter();
        queue.async([state = state_, block = std::move(block)] {
            struct Leave {
                State* s;
                // A caller's unmatched leave() already emptied the count: nothing left to release, and a
                // throw from a destructor would end the process.
                ~Leave() {
                    try {
                        s->leave();
                    } catch (const std::logic_error&) {
                    }
                }
            } leave{state.get()};
            block();
        });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        long count = 0;
        void leave();
    };
    std::shared_ptr<State> state_;
};

}  // namespace zelk::os
