/*
 * Checks suffix removal and cluster counting on plain text, accents in both spellings, and flags
 * built from two code points. One parameterized test runs the table of suffix cases, and a
 * separate test covers the counts.
 */
#include "os/grapheme_text.h"

#include <gtest/gtest.h>

namespace zelk::os {
namespace {

struct SuffixCase {
    // Becomes part of the test's name, so it must be unique and hold only characters gtest accepts
    // there, such as letters and digits.
    const char* name;
    std::string text;
    std::string suffix;
    // Equals text in the cases where the suffix must not match.
    std::string expected;
};

class RemoveGraphemeSuffix : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(RemoveGraphemeSuffix, Removes) {
    const auto& c = GetParam();
    EXPECT_EQ(remove_grapheme_suffix(c.text, c.suffix), c.expected);
}

// "e\u0301" is e + combining acute; "\u00e9" is the precomposed letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveGraphemeSuffix,
    ::testing::Values(SuffixCase{"PlainSuffix", "report.txt", ".txt", "report"},
                      SuffixCase{"NoSuffix", "report.txt", ".log", "report.txt"},
                      SuffixCase{"TextEqualsSuffix", "abc", "abc", ""},
                      SuffixCase{"EmptySuffix", "abc", "", "abc"},
                      SuffixCase{"EmptyText", "", "a", ""},
                      SuffixCase{"SuffixLongerThanText", "bc", "abc", "bc"},
                      SuffixCase{"PrecomposedSuffixDecomposedText", "caf" "e\u0301", "\u00e9", "caf"},
                      SuffixCase{"DecomposedSuffixPrecomposedText", "caf\u00e9", "e\u0301", "caf"},
                      // The base letter alone is not the last character: the accent belongs to it.
                      SuffixCase{"BaseLetterDoesNotMatchAccented", "caf" "e\u0301", "e", "caf" "e\u0301"},
                      SuffixCase{"CombiningMarkIsPartOfCluster", "x\u00e9y", "\u00e9y", "x"},
                      SuffixCase{"FlagIsOneCharacter", "go\U0001F1E9\U0001F1EA", "\U0001F1E9\U0001F1EA", "go"},
                      SuffixCase{"HalfAFlagIsNoSuffix", "go\U0001F1E9\U0001F1EA", "\U0001F1EA",
                                 "go\U0001F1E9\U0001F1EA"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GraphemeCount, CountsClustersNotCodePoints) {
    // Two code points and three UTF-8 bytes, yet one cluster.
    EXPECT_EQ(grapheme_count("e\u0301"), 1u);
    // Two regional indicators pair up into one flag; this is why half a flag is refused as a
    // suffix above.
    EXPECT_EQ(grapheme_count("\U0001F1E9\U0001F1EA"), 1u);
    // The bounds of an empty text are just the offset 0, and 1 - 1 gives 0.
    EXPECT_EQ(grapheme_count(""), 0u);
    EXPECT_EQ(grapheme_count("abc"), 3u);
}

}  // namespace
}  // namespace zelk::os
