#pragma once

#include "clientshared/string_enum.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelk::cs {

// Named string constants of the client modules.
enum class Constants { startTunnelFromUI };

template <>
struct StringEnumTraits<Constants> {
    static constexpr std::array<std::pair<Constants, std::string_view>, 1> values{{
        {Constants::startTunnelFromUI, "startTunnelFromUI"},
    }};
};

// An error that carries only its message; what() is exactly that message, also when empty.
class StringError : public std::exception {
public:
    explicit StringError(std::string str) : str_(std::move(str)) {}
    const char* what() const noexcept override { return str_.c_str(); }
    const std::string& str() const noexcept { return str_; }

private:
    std::string str_;
};

// A general error holding a StringError with the text.
std::exception_ptr makeStringError(std::string text);

// The text without `suffix` when it ends with it (user-perceived characters, canonical equivalence).
std::string removingSuffix(std::string_view text, std::string_view suffix);

}  // namespace zelk::cs
