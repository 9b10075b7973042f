#pragma once

#include "os/task_clock.h"

#include <stop_token>

namespace zelk::cs {

// Ticks for periodic work: the first at once, each later one `interval` after the consumer asked for
// it (missed time is never made up). The sequence ends when the consumer's task is cancelled.
template <os::TaskClock C>
class TimedSequence {
public:
    TimedSequence(typename C::duration interval, C clock) : clock_(std::move(clock)), interval_(interval) {}

    class Iterator {
    public:
        // True for a tick, false at the end of the sequence. One consuming task per iterator.
        bool next(std::stop_token cancel) {
            if (isFirst_) {
                isFirst_ = false;
                return true;
            }
            if (finished_) {
                return false;
            }
            const auto deadline = clock_.now() + interval_;
            if (!clock_.sleep_until(deadline, cancel)) {
                finished_ = true;  // cancelled: the end, not an error
                return false;
            }
            return true;
        }

    private:
        friend class TimedSequence;
        Iterator(C clock, typename C::duration interval) : clock_(std::move(clock)), interval_(interval) {}
        C clock_;
        typename C::duration interval_;
        bool isFirst_ = true;
        bool finished_ = false;
    };

    Iterator makeAsyncIterator() const { return Iterator(clock_, interval_); }

private:
    C clock_;
    typename C::duration interval_;
};

}  // namespace zelk::cs
