/*
 * Tests version parsing and ordering through tables of cases, then the form of the texts taken
 * from the build information, whose values change from build to build.
 */
#include "core/version.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

struct ParseCase {
    const char* text;
    std::vector<std::int32_t> parts;
};

TEST(VersionTest, ParsesDottedText) {
    // Parsing keeps what it read before the first failure: in "1..2" the second dot is where a
    // number should start, so only 1 remains. In "1.-2" the minus belongs to the number.
    const ParseCase cases[] = {
        {"1.2.3", {1, 2, 3}},   {"10.4-beta", {10, 4}}, {"1..2", {1}},      {"", {}},
        {"v1.2", {}},           {"1.-2", {1, -2}},      {"2_5", {2, 5}},    {"4.1.0.12", {4, 1, 0, 12}},
        {"1.99999999999", {1}}, {"7", {7}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Version(c.text).parts(), c.parts) << c.text;
    }
}

TEST(VersionTest, OrdersPartByPartWithPrefixFirst) {
    struct OrderCase {
        const char* a;
        const char* b;
        bool less;
    };
    // "4.9" before "4.10" shows that parts compare as numbers, not as text; an empty version comes
    // before even "0".
    const OrderCase cases[] = {
        {"4.9", "4.10", true}, {"4.10", "4.9", false}, {"1.2", "1.2.0", true}, {"1.2.0", "1.2", false},
        {"1.2", "1.2", false}, {"1.2", "", false},     {"", "", false},        {"", "0", true},
        {"1.-2", "1.0", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Version(c.a) < Version(c.b), c.less) << c.a << " < " << c.b;
    }
}

TEST(VersionTest, AgentVersionAndBuildStamp) {
    EXPECT_TRUE(get_agent_version_tag().ends_with("_none"));
    EXPECT_EQ(get_agent_version_tag(), get_agent_version() + "_none");
    EXPECT_GE(Version(get_agent_version()).parts().size(), 2u);
    // "Mmm dd yyyy" and "hh:mm:ss"
    EXPECT_EQ(get_compilation_date().size(), 11u);
    EXPECT_EQ(get_compilation_date()[3], ' ');
    EXPECT_EQ(get_compilation_time().size(), 8u);
    EXPECT_EQ(get_compilation_time()[2], ':');
}

}  // namespace
}  // namespace zelk
