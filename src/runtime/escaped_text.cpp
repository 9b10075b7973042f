/*
 * Makes text printable on one line by replacing control characters, reordering marks and malformed
 * UTF-8 with visible escapes. escaped_text and escaped_name share the loop in detail::escape; the
 * name mode passes a predicate that widens the set. needs_escaping walks the text the same way
 * without building output, so its tests must stay in step with the plain mode of that loop.
 */
#include "runtime/escaped_text.h"

namespace zelk::rt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters beyond ASCII that are shown escaped: they control the terminal, end a line or reorder the text.
bool escaped_code_point(char32_t c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool escaped_byte(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_byte_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    // Splits the byte into two hex digits: 0x1b gives 1 and b, shown as \x1b. The array has no
    // terminator, hence the explicit size.
    const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    out.append(escape, sizeof escape);
}

// Writes the low 16 bits only, so c must not exceed 0xffff.
void append_code_point_escape(std::string& out, char32_t c) {
    const char escape[] = {'\\', 'u', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf],
                           kHex[c & 0xf]};
    out.append(escape, sizeof escape);
}

void append_long_code_point_escape(std::string& out, char32_t c) {
    if (c <= 0xffff) {
        append_code_point_escape(out, c);
        return;
    }
    out += "\\U";
    // Eight digits from the highest down: U+E0001 becomes \U000e0001.
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xf]);
}

}  // namespace

bool needs_escaping(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (escaped_byte(c)) return true;
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        // A length of 0 marks malformed UTF-8; it is tested first, so no code point is read from
        // such bytes.
        if (length == 0 || escaped_code_point(utf8_code_point(text, i, length))) return true;
        i += length;
    }
    return false;
}

namespace detail {

// The one escaping loop. Kept apart from the Unicode property lookups of names: a program that shows no names does
// not load the library that holds them.
std::string escape(std::string_view text, bool (*also_escaped)(char32_t)) {
    const bool name = also_escaped != nullptr;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // Doubled in names only, so the byte 0xff, shown as \xff, differs from a name that
            // spells out those four characters, shown as \\xff.
            if (name && c == '\\') {
                out += "\\\\";
            } else if (escaped_byte(c)) {
                append_byte_escape(out, c);
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            // Only this one byte is consumed, and decoding resumes at the next: e2 80 7a gives
            // \xe2\x80z, with the z kept.
            append_byte_escape(out, c);
            ++i;
            continue;
        }
        const char32_t code_point = utf8_code_point(text, i, length);
        if (escaped_code_point(code_point) || (name && also_escaped(code_point))) {
            append_long_code_point_escape(out, code_point);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace detail

std::string escaped_text(std::string_view text) { return detail::escape(text, nullptr); }

}  // namespace zelk::rt
