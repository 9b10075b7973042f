/*
 * Pins down how the string helpers treat text: a constant parses, compares and hashes by its exact
 * spelling, an error describes itself with the text it was given, and suffix removal matches whole
 * characters instead of raw bytes. The comparison tests feed the same three kinds of optional text
 * (absent, equal, different) to the operators and to the generic comparison functions, so the two
 * ways of comparing must agree. The tests share no state and can run in any order.
 */
#include "clientshared/string_helpers.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace zelk::cs {
namespace {

TEST(Constants, ParsingIsExact) {
    EXPECT_EQ(parse_enum<Constants>("startTunnelFromUI"), Constants::startTunnelFromUI);
    // A blank at either end, a change of case and the empty text are all refused, so parsing
    // neither trims nor folds case.
    for (const char* bad : {"startTunnelFromUI ", " startTunnelFromUI", "starttunnelfromui", "STARTTUNNELFROMUI", ""}) {
        EXPECT_EQ(parse_enum<Constants>(bad), std::nullopt) << "'" << bad << "'";
    }
    EXPECT_EQ(text_of(Constants::startTunnelFromUI), "startTunnelFromUI");
}

TEST(Constants, FromOptionalRawValue) {
    EXPECT_EQ(parse_optional_enum<Constants>(std::optional<std::string>{}), std::nullopt);
    EXPECT_EQ(parse_optional_enum<Constants>(std::optional<std::string>{"startTunnelFromUI"}), Constants::startTunnelFromUI);
    EXPECT_EQ(parse_optional_enum<Constants>(std::optional<std::string>{"nope"}), std::nullopt);
}

TEST(Constants, ComparesWithOptionalTextInBothOrders) {
    const std::optional<std::string> absent;
    const std::optional<std::string> same{"startTunnelFromUI"};
    const std::optional<std::string> other{"startTunnelFromUI "};
    // An absent text is simply unequal to the constant; comparing with it is not an error.
    EXPECT_FALSE(Constants::startTunnelFromUI == absent);
    EXPECT_FALSE(absent == Constants::startTunnelFromUI);
    EXPECT_TRUE(Constants::startTunnelFromUI == same);
    EXPECT_TRUE(same == Constants::startTunnelFromUI);
    EXPECT_FALSE(Constants::startTunnelFromUI == other);
    EXPECT_FALSE(other == Constants::startTunnelFromUI);
}

TEST(Constants, HashesByText) {
    std::unordered_set<Constants, StringEnumHash> set{Constants::startTunnelFromUI, Constants::startTunnelFromUI};
    // Equal elements collapse to one, which needs hash and equality to agree.
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(StringEnumHash{}(Constants::startTunnelFromUI), std::hash<std::string_view>{}("startTunnelFromUI"));
}

// A minimal type that satisfies the concept just by having text(). The view points into t, so it
// is valid only while the object lives and t is unchanged.
struct Tagged {
    std::string t;
    std::string_view text() const { return t; }
};

TEST(StringComparable, ComparesTextAndAgreesWithParsing) {
    static_assert(StringComparable<Tagged>);
    const Tagged v{"startTunnelFromUI"};
    for (const std::optional<std::string>& text :
         {std::optional<std::string>{}, std::optional<std::string>{"startTunnelFromUI"},
          std::optional<std::string>{"x"}}) {
        EXPECT_EQ(string_comparable_equal(v, text), Constants::startTunnelFromUI == text);
        EXPECT_EQ(string_comparable_equal(text, v), text == Constants::startTunnelFromUI);
    }
}

TEST(StringError, DescribesItselfWithItsText) {
    EXPECT_STREQ(StringError("boom").what(), "boom");
    EXPECT_STREQ(StringError("").what(), "");
    EXPECT_EQ(StringError("x").str(), "x");
    try {
        // The error arrives as an exception pointer, so it has to be rethrown before its type and
        // text can be inspected.
        std::rethrow_exception(makeStringError("Cancellable task cancelled"));
    } catch (const StringError& e) {
        EXPECT_STREQ(e.what(), "Cancellable task cancelled");
    } catch (...) {
        FAIL() << "not a StringError";
    }
}

TEST(RemovingSuffix, WorksOnCharactersUnderCanonicalEquivalence) {
    EXPECT_EQ(removingSuffix("tunnel.conf", ".conf"), "tunnel");
    EXPECT_EQ(removingSuffix("tunnel.conf", ".cfg"), "tunnel.conf");
    EXPECT_EQ(removingSuffix("suffix", "suffix"), "");
    EXPECT_EQ(removingSuffix("abc", ""), "abc");
    // The text ends in e plus a combining accent: two code points but one character. It matches
    // the single-code-point suffix, and both code points are removed, leaving "Jos".
    EXPECT_EQ(removingSuffix("Jose\u0301", "\u00e9"), "Jos");
    EXPECT_EQ(removingSuffix("Jos\u00e9", "e\u0301"), "Jos");
    // The last character is the accented one, so a bare "e" is no suffix and the text comes back
    // whole.
    EXPECT_EQ(removingSuffix("Jose\u0301", "e"), "Jose\u0301");
}

}  // namespace
}  // namespace zelk::cs
