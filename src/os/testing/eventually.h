#pragma once

// The waits of tests, for every layer's tests.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace zelk::os::testing {

// Upper bound of any test wait that is expected to succeed: generous, so that a slow sanitizer build never
// fails a correct test; a wait that reaches it is a failure.
inline constexpr std::chrono::seconds kWaitLimit{30};
// The longest pause between two questions of a wait.
inline constexpr std::chrono::milliseconds kLongestPause{50};

// Asks the predicate until it holds or the limit has passed; whether it held. For states that other threads
// reach and that no hook announces.
inline bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::nanoseconds pause = std::chrono::microseconds(100);
    for (;;) {
        const auto asked = std::chrono::steady_clock::now();
        if (predicate()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return predicate();
        // A costly question (a daemon's whole log read back) is asked less often, so that waiting takes at most a
        // tenth of a core from the programs waited for; a cheap one stays fine enough to see a state that lasts a
        // few milliseconds. A question slowed by a loaded machine still gets asked again soon, and never after the
        // deadline.
        const std::chrono::nanoseconds costly = std::min<std::chrono::nanoseconds>((now - asked) * 9, kLongestPause);
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(std::max(pause, costly), deadline - now));
        // Quick at first, cheaper later.
        pause = std::min<std::chrono::nanoseconds>(pause * 2, std::chrono::milliseconds(2));
    }
}

}  // namespace zelk::os::testing
