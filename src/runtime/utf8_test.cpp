#include "runtime/utf8.h"

#include <gtest/gtest.h>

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
        ASSERT_EQ(utf8_sequence_length(c.text, 0), c.length);
        if (c.length != 0) {
            EXPECT_EQ(utf8_code_point(c.text, 0, c.length), c.code_point);
        }
    }
    EXPECT_EQ(utf8_sequence_length("ab", 2), 0u);
}

TEST(Utf8Test, ValidUtf8KeepsGoodTextAndReplacesBadBytes) {
    EXPECT_EQ(valid_utf8("plain /\xc3\xbc/\xe2\x82\xac/\xf0\x9d\x84\x9e"), "plain /\xc3\xbc/\xe2\x82\xac/\xf0\x9d\x84\x9e");
    EXPECT_EQ(valid_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(valid_utf8("\xc3"), "\xef\xbf\xbd");
    EXPECT_EQ(valid_utf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                          // overlong
    EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");          // surrogate
    EXPECT_EQ(valid_utf8("\xf4\x90\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // past U+10FFFF
}

}  // namespace
}  // namespace zelk::rt
