#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::rt {

// One value of an os-release style file ("KEY=value" lines, values optionally quoted, '#' comments). When a
// key is assigned more than once the last assignment wins, as in a shell.
std::optional<std::string> parse_env_file_value(std::string_view content, std::string_view key);

}  // namespace zelk::rt
