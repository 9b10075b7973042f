#pragma once

// The one UTF-8 reader: the log's escaping rule, the GUI's protobuf strings and the enrolment token's check read
// text through it.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::rt {

// The length of the well-formed UTF-8 sequence that starts at `at` (1 to 4), or 0 when the byte there starts none
// (a stray continuation byte, an overlong form, a surrogate, a code point past U+10FFFF, a sequence cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The code point of the well-formed sequence of `length` bytes (from utf8_sequence_length) at `at`.
char32_t utf8_code_point(std::string_view text, std::size_t at, std::size_t length);

// The text with each byte that is not part of well-formed UTF-8 replaced by U+FFFD (protobuf string fields must
// hold valid UTF-8).
std::string valid_utf8(std::string_view text);

}  // namespace zelk::rt
