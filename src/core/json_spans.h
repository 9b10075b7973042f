#pragma once

// A strict JSON reader that keeps where each value lies in the text: nothing is decoded or copied, so a line can
// show a value exactly as it came, or only its kind and size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zelk {

struct JsonSpanMember;

// A value of a document: its bytes in the text (a string with its quotes) and, for a container, its parts.
struct JsonSpan {
    enum class Kind : std::uint8_t { object, array, string, number, boolean, null };
    Kind kind = Kind::null;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<JsonSpanMember> members;
    std::vector<JsonSpan> items;

    std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
    // A string's bytes between its quotes, escapes as they came.
    std::string_view content_in(std::string_view text) const { return text.substr(begin + 1, end - begin - 2); }
};

struct JsonSpanMember {
    JsonSpan name;
    JsonSpan value;
};

// Nesting followed, as the bounded reader does; a deeper document is no document here.
inline constexpr int kMaxSpanDepth = 64;

// The document (a byte order mark before it allowed), or nothing when the text is not one JSON document within
// the nesting bound: escapes and UTF-8 are checked as the JSON library checks them.
std::optional<JsonSpan> scan_json_spans(std::string_view text);

}  // namespace zelk
