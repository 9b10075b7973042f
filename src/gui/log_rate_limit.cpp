/*
 * Counts lines in fixed windows, each opened by the first call after the previous one ran out,
 * under one mutex.
 */
#include "gui/log_rate_limit.h"

namespace zelk {

LogRateLimit::LogRateLimit(std::size_t lines, std::chrono::seconds window, std::shared_ptr<const IClock> clock)
    : lines_(lines), window_(window), clock_(clock ? std::move(clock) : SystemClock::instance()) {}

bool LogRateLimit::allow(std::uint64_t* held_back) {
    std::lock_guard lock(mu_);
    const auto now = clock_->steady_now();
    if (!started_ || now - window_start_ >= window_) {
        started_ = true;
        window_start_ = now;
        written_ = 0;
    }
    // With `lines_` 2, calls three to five return false; the next window's first call then reports
    // 3.
    if (written_ >= lines_) {
        ++held_back_;
        return false;
    }
    ++written_;
    if (held_back) *held_back = held_back_;
    held_back_ = 0;
    return true;
}

}  // namespace zelk
