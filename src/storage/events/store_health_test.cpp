#include "storage/events/store_health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelk {
namespace {

// One run of writes: whether each step starts or ends an episode, and what the health says after it.
TEST(StoreHealth, EpisodesStartAtTheFirstFailureAndEndAtTheNextSuccess) {
    struct Step {
        const char* name;
        std::optional<std::string> failure;  // none: the write succeeded
        bool told;                           // the answer: starts (failure) or ends (success) an episode
        std::optional<std::string> writes;   // the failure the health says after the step; none: fine
    };
    const Step steps[] = {
        {"a success before any failure", std::nullopt, false, std::nullopt},
        {"the first failure", "disk full", true, "disk full"},
        {"a later failure replaces the text", "database is locked", false, "database is locked"},
        {"the success after them", std::nullopt, true, std::nullopt},
        {"another success", std::nullopt, false, std::nullopt},
        {"a new episode", "disk full", true, "disk full"},
    };
    StoreHealth health;
    EXPECT_TRUE(health.writes());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.failure ? health.failed(*step.failure) : health.succeeded(), step.told);
        const auto writes = health.writes();
        if (step.writes) {
            ASSERT_FALSE(writes);
            EXPECT_EQ(writes.error().message, *step.writes);
        } else {
            EXPECT_TRUE(writes);
        }
    }
}

}  // namespace
}  // namespace zelk
