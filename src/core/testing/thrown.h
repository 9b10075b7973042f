#pragma once

#include <exception>
#include <string>

namespace zelk::testing {

// What an action throws, as its message, or "<no exception>": tables of refusals compare it with the reason.
template <class Action>
std::string error_of(Action&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace zelk::testing
