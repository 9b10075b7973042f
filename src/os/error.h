#pragma once

// Failing as an ordinary answer: a step whose failure its caller must look at (a file, a key, outside input, a
// stored unit, a lock) returns Result<T>; a step that cannot do its work for any other reason throws (README,
// Errors).

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace zelk {

// Why a step could not do its work: a text for the log or the caller's own message, and the system's code when
// one caused it.
struct Error {
    std::string message;
    std::error_code code{};
};

template <typename T = void>
using Result = std::expected<T, Error>;

// The failed answer of a Result<T>, for `return fail(...)`.
inline std::unexpected<Error> fail(std::string message, std::error_code code = {}) {
    return std::unexpected<Error>(Error{std::move(message), code});
}

inline std::unexpected<Error> fail(std::error_code code) {
    return fail(code.message(), code);
}

}  // namespace zelk
