#pragma once

// What a terminal would act on in a program's output or a log: the checks of the tests that feed outside text in.

#include <cstddef>
#include <optional>
#include <string>

namespace zelk::testing {

// The offset of the first byte that a terminal acts on or that starts a line of its own (C0 but the line end,
// DEL, a C1 control in UTF-8), if any.
inline std::optional<std::size_t> terminal_control_in(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if ((c < 0x20 && c != '\n') || c == 0x7f || c1) return i;
    }
    return std::nullopt;
}

}  // namespace zelk::testing
