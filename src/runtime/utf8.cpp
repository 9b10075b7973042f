/*
 * Reads UTF-8 one sequence at a time: the lead byte gives the length and the allowed range of the
 * second byte, and the rest must be plain continuation bytes. Callers first ask for the length at
 * a position, then decode or copy that many bytes; valid_utf8 walks a whole text this way.
 */
#include "runtime/utf8.h"

namespace zelk::rt {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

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
        // Reached for continuation bytes 80 to bf, for c0 and c1, which could begin only overlong
        // forms, and for f5 to ff.
        return 0;
    }
    // Checked before the reads below, which would otherwise run past the end.
    if (at + length > text.size()) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (!is_continuation(static_cast<unsigned char>(text[at + k]))) return 0;
    }
    return length;
}

char32_t utf8_code_point(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
    switch (length) {
        case 1: return byte(0);
        case 2: return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
        // For e2 82 ac this gives 0x2000 | 0x80 | 0x2c = 0x20ac.
        case 3: return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
        default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
    }
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            // Just the one bad byte is skipped, as the next may start a good sequence; a cut-off
            // e2 82 thus gives two replacements.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace zelk::rt
