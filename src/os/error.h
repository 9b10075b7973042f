#pragma once

// Failing as an ordinary answer: a step whose failure its caller must look at (a file, a key, outside input, a
// stored unit, a lock) returns Result<T>; a step that cannot do its work for any other reason throws (README,
// Errors).

#include <expected>
#include <filesystem>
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

// A file or folder that cannot be used, thrown where a caller expects std::filesystem::filesystem_error; its
// text is the Error's own, which names the path once (the standard one adds the code's text and the path again).
class FileError : public std::filesystem::filesystem_error {
public:
    FileError(const Error& error, const std::filesystem::path& path)
        : std::filesystem::filesystem_error(error.message, path, error.code), text_(error.message) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace zelk
