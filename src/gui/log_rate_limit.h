#pragma once

// Bounds how many lines of one kind are written: a flood of refused connections must not become a flood of log
// lines. At most `lines` per window; the lines held back are counted and reported with the next one written.

#include "core/clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelk {

class LogRateLimit {
public:
    LogRateLimit(std::size_t lines, std::chrono::seconds window,
                 std::shared_ptr<const IClock> clock = SystemClock::instance());

    // True when a line may be written now; then `held_back` is the number of lines held back since the last line
    // written (to be reported with it). Thread-safe.
    bool allow(std::uint64_t* held_back);

private:
    const std::size_t lines_;
    const std::chrono::seconds window_;
    const std::shared_ptr<const IClock> clock_;
    std::mutex mu_;
    std::chrono::steady_clock::time_point window_start_{};
    bool started_ = false;
    std::size_t written_ = 0;
    std::uint64_t held_back_ = 0;
};

}  // namespace zelk
