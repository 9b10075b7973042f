/*
 * Pins down the escaping rules with tables of input and expected output, then with a sweep over
 * one- and two-byte inputs. For plain text the table also ties needs_escaping to escaped_text and
 * checks that escaping twice changes nothing. For names the stress is on distinctness: different
 * names must give different output. The last test checks utf8_sequence_length, on which the
 * decoding rests.
 */
#include "runtime/escaped_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace zelk::rt {
namespace {

using namespace std::string_view_literals;

TEST(EscapedText, ControlsMarksAndBrokenUtf8AreShownEscapedTheRestKept) {
    // Some inputs are split into adjacent literals, as in "\xe2\x80\xae" "exe", because a hex
    // escape takes every hex digit that follows and would swallow the e.
    struct Case {
        const char* name;
        // A view made with the sv suffix keeps its full length, so the input with a leading NUL is
        // not cut to nothing.
        std::string_view in;
        std::string out;
    } cases[] = {
        {"empty", ""sv, ""},
        {"plain ASCII with every printable kind", "a-Z_0 9 ~!@#$%^&*()[]{}<>|;:'\",./?`+="sv,
         "a-Z_0 9 ~!@#$%^&*()[]{}<>|;:'\",./?`+="},
        {"a backslash and an escape written out stay", "C:\\dir \\x1b \\u202e"sv, "C:\\dir \\x1b \\u202e"},
        {"JSON's own escapes are not escaped again", R"({"path":"a\u001bb\n"})"sv, R"({"path":"a\u001bb\n"})"},
        {"tab, line feed, carriage return", "a\tb\nc\rd"sv, "a\\tb\\nc\\rd"},
        {"CR LF with a forged line", "ok\r\nFAKE [2026-12-17 00:00:00.000 UTC] [gui-com] [E] forged"sv,
         "ok\\r\\nFAKE [2026-12-17 00:00:00.000 UTC] [gui-com] [E] forged"},
        {"NUL, BEL, BS, ESC, DEL", "\0\a\b\x1b\x7f"sv, "\\x00\\x07\\x08\\x1b\\x7f"},
        {"terminal title and erase", "\x1b]0;owned\a\x1b[2J\x1b[31mred\x1b[K"sv,
         "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred\\x1b[K"},
        {"vertical tab, form feed, unit separator", "\v\f\x1f"sv, "\\x0b\\x0c\\x1f"},
        {"C1 controls: first, CSI, last, NEL", "\xc2\x80\xc2\x9b\xc2\x9f\xc2\x85"sv, "\\u0080\\u009b\\u009f\\u0085"},
        {"the first character after C1 stays", "\xc2\xa0\xc2\xa9"sv, "\xc2\xa0\xc2\xa9"},
        {"right-to-left override", "moc.\xe2\x80\xae" "exe"sv, "moc.\\u202eexe"},
        {"every embedding and override", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae"sv,
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9"sv, "\\u2066\\u2067\\u2068\\u2069"},
        {"marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c"sv, "\\u200e\\u200f\\u061c"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9"sv, "a\\u2028b\\u2029"},
        {"letters of other scripts, symbols and emoji stay", "Grüße, Ελλάδα, 東京, עברית, 😀 — ✓"sv,
         "Grüße, Ελλάδα, 東京, עברית, 😀 — ✓"},
        {"neighbours of the escaped ranges stay", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"sv,
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"bytes that start nothing", "a\xff" "b\xfe\xc0\xc1\xf5"sv, "a\\xffb\\xfe\\xc0\\xc1\\xf5"},
        {"a stray continuation byte", "\x80x"sv, "\\x80x"},
        {"a sequence cut short at the end", "ok\xe2\x80"sv, "ok\\xe2\\x80"},
        {"a sequence cut short by ASCII", "\xe2\x80z"sv, "\\xe2\\x80z"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf"sv,
         "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        {"an overlong ESC", "\xc0\x9b"sv, "\\xc0\\x9b"},
        {"a surrogate", "\xed\xa0\x80"sv, "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80"sv, "\\xf4\\x90\\x80\\x80"},
        {"the last code point stays", "\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped_text(c.in), c.out);
        // The predicate must say true exactly when the output differs, so the two walks over the
        // text cannot drift apart unnoticed.
        EXPECT_EQ(needs_escaping(c.in), c.out != c.in);
        // What comes out is itself plain: escaping it again changes nothing.
        EXPECT_FALSE(needs_escaping(c.out)) << c.out;
        // Holds because plain mode leaves backslashes alone: the output \x1b is four printable
        // characters. In name mode a second pass would double the backslash.
        EXPECT_EQ(escaped_text(c.out), c.out);
    }
}

// Names: what escaped_text shows escaped, and besides the backslash and whatever shows as nothing, so that two names
// that differ never show the same.
TEST(EscapedText, NamesThatDifferNeverShowTheSame) {
    struct Case {
        const char* kind;
        // A std::string built from a literal ends at the first NUL, so these inputs hold none.
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "/home/u/report.pdf", "/home/u/report.pdf"},
        {"readable letters", "/home/\xc3\xa9t\xc3\xa9/\xe6\x9d\xb1.txt", "/home/\xc3\xa9t\xc3\xa9/\xe6\x9d\xb1.txt"},
        {"controls", "a\x1b[2J\r\n\x7f", "a\\x1b[2J\\r\\n\\x7f"},
        {"right-to-left override", "rlo-\xe2\x80\xae" "fdp.exe", "rlo-\\u202efdp.exe"},
        {"C1 control", "c1-\xc2\x9b", "c1-\\u009b"},
        {"zero width space", "z\xe2\x80\x8bz", "z\\u200bz"},
        {"byte order mark", "\xef\xbb\xbf" "bom", "\\ufeffbom"},
        {"Hangul filler", "\xe3\x85\xa4.txt", "\\u3164.txt"},
        {"soft hyphen", "in\xc2\xadvoice", "in\\u00advoice"},
        {"tag character", "tag\xf3\xa0\x80\x81", "tag\\U000e0001"},
        {"variation selector past U+FFFF", "vs\xf3\xa0\x84\x80", "vs\\U000e0100"},
        {"bytes that are not UTF-8", "bad-\xff\xfe", "bad-\\xff\\xfe"},
        {"a lead byte cut short", "cut-\xe2\x80", "cut-\\xe2\\x80"},
        {"a replacement character", "bad-\xef\xbf\xbd", "bad-\xef\xbf\xbd"},
        {"a backslash", "back\\xff", "back\\\\xff"},
        {"a combining mark stays with its letter", "e\xcc\x81", "e\xcc\x81"},
    };
    std::set<std::string> shown;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(escaped_name(c.in), c.out);
        // Plain for the log's own rule: the log shows it as it is.
        EXPECT_FALSE(needs_escaping(c.out)) << c.out;
        shown.insert(escaped_name(c.in));
    }
    // A set keeps equal strings once, so a size below the number of cases would mean two names are
    // shown alike.
    EXPECT_EQ(shown.size(), std::size(cases));
    // The pairs that escaped_text shows alike.
    for (const auto& [a, b] : {std::pair<std::string, std::string>{"x\xff", "x\\xff"},
                               {"x\x1b", "x\\x1b"},
                               {"x\xe2\x80\xae", "x\\u202e"},
                               {"x\xe2\x80\x8b", "x"}}) {
        EXPECT_NE(escaped_name(a), escaped_name(b)) << escaped_name(a);
    }
}

TEST(EscapedText, NoEscapedTextHoldsAControlByteWhateverTheInput) {
    // Every byte value alone, and after each lead byte: nothing below 0x20, no DEL, no C1 and no line break left.
    for (int lead = -1; lead < 256; ++lead) {
        for (int b = 0; b < 256; ++b) {
            std::string in;
            // A lead of -1 adds no byte, which covers the single-byte inputs: 256 of them, plus
            // 256 * 256 pairs.
            if (lead >= 0) in.push_back(static_cast<char>(lead));
            in.push_back(static_cast<char>(b));
            const std::string out = escaped_text(in);
            for (std::size_t i = 0; i < out.size(); ++i) {
                const auto c = static_cast<unsigned char>(out[i]);
                ASSERT_TRUE(c >= 0x20 && c != 0x7f) << "lead " << lead << ", byte " << b;
                if (c == 0xc2 && i + 1 < out.size()) {
                    ASSERT_GE(static_cast<unsigned char>(out[i + 1]), 0xa0) << "lead " << lead << ", byte " << b;
                }
            }
        }
    }
}

TEST(EscapedText, Utf8SequenceLengths) {
    EXPECT_EQ(utf8_sequence_length("a", 0), 1u);
    EXPECT_EQ(utf8_sequence_length("\xc3\xa9", 0), 2u);
    EXPECT_EQ(utf8_sequence_length("\xe2\x82\xac", 0), 3u);
    EXPECT_EQ(utf8_sequence_length("\xf0\x9f\x98\x80", 0), 4u);
    // Starts at offset 1, past the x: the length counts from the given position, not from the
    // start of the text.
    EXPECT_EQ(utf8_sequence_length("x\xe2\x82\xac", 1), 3u);
    // Zero stands for no complete sequence at this position: cut short here, a stray continuation
    // byte next, and last a position at the end of the text.
    EXPECT_EQ(utf8_sequence_length("\xe2\x82", 0), 0u);
    EXPECT_EQ(utf8_sequence_length("\x82", 0), 0u);
    EXPECT_EQ(utf8_sequence_length("a", 1), 0u);
}

}  // namespace
}  // namespace zelk::rt
