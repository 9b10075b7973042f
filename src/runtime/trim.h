#pragma once

#include <string>
#include <string_view>

namespace zelk::rt {

// The text without leading and trailing blanks, tabs and line ends.
std::string trim(std::string_view s);

}  // namespace zelk::rt
