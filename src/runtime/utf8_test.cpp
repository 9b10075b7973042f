/*
 * Checks the UTF-8 reader and the code point properties against fixed tables. Sequences are given
 * as raw bytes with the length and code point expected, repaired texts as whole strings, and
 * properties as one list of code points that have them and one of those that do not.
 */
#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zelk::rt {
namespace {

TEST(Utf8Test, SequencesAndCodePoints) {
    struct Case {
        std::string text;
        std::size_t length;  // of the sequence at 0
        char32_t code_point;
    };
    const Case cases[] = {
        {"a", 1, U'a'},
        {"\xc3\xa9", 2, U'\u00e9'},
        {"\xe2\x82\xac", 3, U'\u20ac'},
        {"\xef\xbb\xbf", 3, U'\ufeff'},
        {"\xf0\x9d\x84\x9e", 4, U'\U0001d11e'},
        {"\xf4\x8f\xbf\xbf", 4, U'\U0010ffff'},
        // None: a stray continuation, overlong forms, a surrogate, past U+10FFFF, cut short, bytes never used.
        {"\x80", 0, 0}, {"\xc0\xaf", 0, 0}, {"\xe0\x80\xaf", 0, 0}, {"\xf0\x80\x80\xaf", 0, 0},
        {"\xed\xa0\x80", 0, 0}, {"\xf4\x90\x80\x80", 0, 0}, {"\xe2\x82", 0, 0}, {"\xff", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An ASSERT, since decoding with a wrong length would say nothing about utf8_code_point.
        // Rows of length 0 have no code point, and their 0 is not compared.
        ASSERT_EQ(utf8_sequence_length(c.text, 0), c.length);
        if (c.length != 0) {
            EXPECT_EQ(utf8_code_point(c.text, 0, c.length), c.code_point);
        }
    }
    // The position just past the end may be asked for and starts no sequence.
    EXPECT_EQ(utf8_sequence_length("ab", 2), 0u);
}

TEST(Utf8Test, ValidUtf8KeepsGoodTextAndReplacesBadBytes) {
    EXPECT_EQ(valid_utf8("plain /\xc3\xbc/\xe2\x82\xac/\xf0\x9d\x84\x9e"), "plain /\xc3\xbc/\xe2\x82\xac/\xf0\x9d\x84\x9e");
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
    EXPECT_EQ(valid_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(valid_utf8("\xc3"), "\xef\xbf\xbd");
    EXPECT_EQ(valid_utf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                          // overlong
    // The lead is refused for its second byte, then a0 and 80 are each refused as stray
    // continuations, so three bytes give three replacements.
    EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");          // surrogate
    EXPECT_EQ(valid_utf8("\xf4\x90\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // past U+10FFFF
}

// The ends of the property's ranges and their neighbours, which show as characters.
TEST(Utf8Test, DefaultIgnorableCodePoints) {
    for (const char32_t c : {0x00ad, 0x034f, 0x061c, 0x115f, 0x1160, 0x17b4, 0x17b5, 0x180b, 0x180e, 0x180f, 0x200b,
                             0x200f, 0x202a, 0x202e, 0x2060, 0x2065, 0x206f, 0x3164, 0xfe00, 0xfe0f, 0xfeff, 0xffa0,
                             0xfff0, 0xfff8, 0x1bca0, 0x1bca3, 0x1d173, 0x1d17a, 0xe0000, 0xe0001, 0xe007f, 0xe0100,
                             0xe01ef, 0xe0fff}) {
        EXPECT_TRUE(is_default_ignorable(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // The last value, 0x110000, lies past the end of Unicode and must be turned down by the range
    // check, before the property lookup.
    for (const char32_t c : {0x0020, 0x0041, 0x00a0, 0x00ac, 0x00ae, 0x0301, 0x115e, 0x1161, 0x200a, 0x2010, 0x3000,
                             0x3163, 0x3165, 0xfe10, 0xff9f, 0xffa1, 0xfff9, 0xfffd, 0xe1000, 0x10ffff, 0x110000}) {
        EXPECT_FALSE(is_default_ignorable(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
}

// General category M, the spacing (Mc) and enclosing (Me) marks as well as the non-spacing ones.
TEST(Utf8Test, CombiningMarks) {
    for (const char32_t c : {0x0300, 0x0301, 0x034f, 0x036f, 0x0483, 0x0488, 0x0903, 0x093c, 0x0e31, 0x1ab0, 0x20dd,
                             0x302a, 0x3099, 0xfe20, 0x1d165, 0xe0100}) {
        EXPECT_TRUE(is_combining_mark(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // 0xfe0f + 1 is the first code point after the variation selectors, which are marks
    // themselves.
    for (const char32_t c : {0x0041, 0x00b4, 0x02ca, 0x0370, 0x0905, 0x309b, 0xfe0f + 1, 0xfffd, 0x110000}) {
        EXPECT_FALSE(is_combining_mark(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
}

}  // namespace
}  // namespace zelk::rt
