#include "runtime/escaped_text.h"

namespace zelk::rt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The code point of a well-formed sequence of `length` bytes at `at`.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
    switch (length) {
        case 1: return byte(0);
        case 2: return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
        case 3: return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
        default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
    }
}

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
    const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    out.append(escape, sizeof escape);
}

void append_code_point_escape(std::string& out, char32_t c) {
    const char escape[] = {'\\', 'u', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf],
                           kHex[c & 0xf]};
    out.append(escape, sizeof escape);
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte, narrower after some leads
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) low = 0xa0;   // overlong below
        if (c == 0xed) high = 0x9f;  // surrogates above
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;   // overlong below
        if (c == 0xf4) high = 0x8f;  // past U+10FFFF above
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (!is_continuation(static_cast<unsigned char>(text[at + k]))) return 0;
    }
    return length;
}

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
        if (length == 0 || escaped_code_point(decode(text, i, length))) return true;
        i += length;
    }
    return false;
}

std::string escaped_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (escaped_byte(c)) {
                append_byte_escape(out, c);
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            append_byte_escape(out, c);
            ++i;
            continue;
        }
        const char32_t code_point = decode(text, i, length);
        if (escaped_code_point(code_point)) {
            append_code_point_escape(out, code_point);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace zelk::rt
