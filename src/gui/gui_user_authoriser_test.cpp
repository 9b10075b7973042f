/*
 * Checks who is authorised, how long a reading of the console user is kept, and how a name becomes
 * a uid. The sources are lambdas over local variables, so a test switches the console user by
 * assigning to one, and a fake clock moves time without waiting.
 */
#include "gui/gui_user_authoriser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(GuiUserAuthoriser, RootAndTheConsoleUserOnly) {
    struct Case {
        const char* name;
        std::optional<uid_t> console;
        uid_t peer;
        bool authorised;
    };
    const Case cases[] = {
        {"root, someone at the console", 1000, 0, true},
        {"root, nobody at the console", std::nullopt, 0, true},
        {"the console user", 1000, 1000, true},
        {"another user", 1000, 1001, false},
        {"another user, nobody at the console", std::nullopt, 1001, false},
        {"nobody at the console is not uid nobody", std::nullopt, 65534, false},
    };
    for (const auto& c : cases) {
        // A new authoriser for each case starts without a reading, so no case sees the console
        // user of the one before.
        GuiUserAuthoriser authoriser([&] { return c.console; });
        EXPECT_EQ(authoriser.authorised(c.peer), c.authorised) << c.name;
    }
    GuiUserAuthoriser without_source;
    EXPECT_TRUE(without_source.authorised(0));
    EXPECT_FALSE(without_source.authorised(1000));
}

TEST(GuiUserAuthoriser, TheConsoleUserIsReadAgainAfterASecond) {
    auto clock = std::make_shared<FakeClock>();
    std::optional<uid_t> console = 1000;
    int reads = 0;
    GuiUserAuthoriser authoriser(
        [&] {
            ++reads;
            return console;
        },
        clock);
    EXPECT_TRUE(authoriser.authorised(1000));
    EXPECT_TRUE(authoriser.authorised(1000));
    EXPECT_EQ(reads, 1);
    // The user switches: the old one keeps access for the rest of the second, then loses it.
    console = 1001;
    // At 999 ms the kept reading still counts; the next millisecond makes it 1000 ms, which
    // reaches kRefresh and causes the second reading.
    clock->advance(999ms);
    EXPECT_TRUE(authoriser.authorised(1000));
    clock->advance(1ms);
    EXPECT_FALSE(authoriser.authorised(1000));
    EXPECT_TRUE(authoriser.authorised(1001));
    EXPECT_EQ(reads, 2);
    // Root never needs a reading.
    EXPECT_TRUE(authoriser.authorised(0));
    EXPECT_EQ(reads, 2);
}

TEST(GuiUserAuthoriser, ConsoleUserByName) {
    EXPECT_EQ(uid_of_user("root"), std::optional<uid_t>(0));
    EXPECT_EQ(uid_of_user("no-such-user-zelk"), std::nullopt);
    EXPECT_EQ(uid_of_user(""), std::nullopt);
    std::optional<std::string> name = "root";
    const auto source = console_user_by_name([&] { return name; });
    EXPECT_EQ(source(), std::optional<uid_t>(0));
    // The source calls its reader each time and keeps nothing, so the changed name shows at once.
    name = "no-such-user-zelk";
    EXPECT_EQ(source(), std::nullopt);
    name.reset();
    EXPECT_EQ(source(), std::nullopt);
    // With an empty reader the source gives no user instead of calling it, which would throw
    // std::bad_function_call.
    EXPECT_EQ(console_user_by_name({})(), std::nullopt);
}

}  // namespace
}  // namespace zelk
