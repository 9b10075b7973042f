/*
 * Scans the content line by line and matches the whole text before the first '=' against the key.
 * It reads to the end even after a match, since a later assignment replaces the result.
 */
#include "runtime/env_file.h"

#include "runtime/trim.h"

#include <sstream>

namespace zelk::rt {

std::optional<std::string> parse_env_file_value(std::string_view content, std::string_view key) {
    std::istringstream in{std::string(content)};
    std::string line;
    std::optional<std::string> result;
    while (std::getline(in, line)) {
        const std::string trimmed = trim(line);
        if (trimmed.empty() || trimmed.front() == '#') {
            continue;
        }
        const auto eq = trimmed.find('=');
        if (eq == std::string::npos || std::string_view(trimmed).substr(0, eq) != key) {
            continue;
        }
        std::string value = trimmed.substr(eq + 1);
        // At least two characters, so a lone quote does not count as both the opening and the
        // closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            std::string unquoted;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                // Only double quotes take a backslash as an escape, and not one right before the
                // closing quote: "a\"b" gives a"b.
                if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) {
                    ++i;
                }
                unquoted.push_back(value[i]);
            }
            value = std::move(unquoted);
        }
        result = std::move(value);
    }
    return result;
}

}  // namespace zelk::rt
