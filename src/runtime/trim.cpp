/*
 * Finds the first and last characters to keep and copies the span between them, both included.
 */
#include "runtime/trim.h"

namespace zelk::rt {

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace zelk::rt
