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

// Whether the code point is Default_Ignorable_Code_Point (Unicode's property): shown as nothing where it is not
// understood, such as the Hangul fillers, joiners, variation selectors, direction marks and tags.
bool is_default_ignorable(char32_t c);

// Whether the code point is a format character (general category Cf): invisible, it changes how text joins, breaks
// or reads.
bool is_format_character(char32_t c);

// Whether the code point is a combining mark (general category M): drawn onto the character before it.
bool is_combining_mark(char32_t c);

// The text with each byte that is not part of well-formed UTF-8 replaced by U+FFFD (protobuf string fields must
// hold valid UTF-8).
std::string valid_utf8(std::string_view text);

}  // namespace zelk::rt
