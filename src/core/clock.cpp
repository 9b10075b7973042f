#include "core/clock.h"

namespace zelk {

std::shared_ptr<IClock> SystemClock::instance() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

FakeClock::FakeClock()
    // Start far from zero so that code subtracting periods never goes below the epoch.
    : steady_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1000)).count()),
      system_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1'800'000'000)).count()) {}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(steady_ns_.load())));
}

std::chrono::system_clock::time_point FakeClock::system_now() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(system_ns_.load())));
}

void FakeClock::advance(std::chrono::nanoseconds step) {
    steady_ns_ += step.count();
    system_ns_ += step.count();
}

void FakeClock::set_system(std::chrono::system_clock::time_point t) {
    system_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace zelk
