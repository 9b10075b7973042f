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

// Asks the predicate until it holds or the limit has passed; whether it held. For states that other threads
// reach and that no hook announces.
inline bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(100);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(pause);
        // Quick at first, cheaper later, yet fine enough to see a state that lasts a few milliseconds.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace zelk::os::testing
