/*
 * Checks the kind-to-key mapping through both overloads, and the range check on raw integers both
 * directly and through from_optional_raw.
 */
#include "clientshared/bypass_code_helper.h"

#include "clientshared/string_enum.h"

#include <gtest/gtest.h>

namespace zelk::cs {
namespace {

TEST(BypassCodeHelper, KeyPerKind) {
    EXPECT_EQ(BypassCodeHelper::storageKeyFor(BypassCodeTypes::upgrade), "upgradeBypassSeed");
    EXPECT_EQ(BypassCodeHelper::storageKeyFor(BypassCodeTypes::uninstall), "uninstallBypassSeed");
    EXPECT_EQ(BypassCodeHelper::storageKeyFor(BypassCodeTypes::alwaysOn), "alwaysOnBypassSeed");
}

TEST(BypassCodeHelper, PlainIntegersOutsideTheKindsHaveNoKey) {
    EXPECT_EQ(BypassCodeHelper::storageKeyFor(std::int64_t{0}), "upgradeBypassSeed");
    EXPECT_EQ(BypassCodeHelper::storageKeyFor(std::int64_t{1}), "uninstallBypassSeed");
    EXPECT_EQ(BypassCodeHelper::storageKeyFor(std::int64_t{2}), "alwaysOnBypassSeed");
    // One value just below the range, one just above it and one far beyond, so an error at either
    // edge shows.
    for (std::int64_t bad : {-1LL, 3LL, 1000LL}) {
        EXPECT_EQ(BypassCodeHelper::storageKeyFor(bad), std::nullopt) << bad;
        EXPECT_EQ(makeBypassCodeType(bad), std::nullopt) << bad;
    }
}

TEST(BypassCodeHelper, KindFromOptionalRawValue) {
    // An absent raw value and a present but rejected one, such as 9, both come out as a single
    // empty optional, not a nested one.
    EXPECT_EQ(from_optional_raw(std::optional<std::int64_t>{}, makeBypassCodeType), std::nullopt);
    EXPECT_EQ(from_optional_raw(std::optional<std::int64_t>{2}, makeBypassCodeType), BypassCodeTypes::alwaysOn);
    EXPECT_EQ(from_optional_raw(std::optional<std::int64_t>{9}, makeBypassCodeType), std::nullopt);
}

}  // namespace
}  // namespace zelk::cs
