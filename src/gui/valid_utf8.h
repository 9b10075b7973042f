#pragma once

#include <string>
#include <string_view>

namespace zelk {

// The text with every invalid UTF-8 byte replaced by U+FFFD: protobuf string fields must hold valid UTF-8.
std::string valid_utf8(std::string_view text);

}  // namespace zelk
