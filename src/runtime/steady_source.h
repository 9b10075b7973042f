#pragma once

#include <chrono>
#include <functional>

namespace zelk::rt {

// Where measuring code reads the steady clock; tests hand in their own reading instead of sleeping.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

inline SteadyNow real_steady_now() {
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace zelk::rt
