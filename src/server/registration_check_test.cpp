#include "server/registration_check.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "storage/sqlite_statement.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;

bool has_world_storage_table(const fs::path& db_file) {
    SqliteDb db(db_file);
    SqliteStatement query(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='world_storage'",
                          false);
    if (!query.step()) {
        return false;
    }
    auto count = query.try_column_text(0);
    return count && *count == "1";
}

TEST(CheckRegistration, FreshRootCreatesFoldersDatabaseAndTableAndAnswersFalse) {
    testing::TempRoot root;
    testing::LogCapture logs;
    EXPECT_EQ(check_registration(false), false);
    const auto data_dir = root.data_dir();
    EXPECT_TRUE(fs::is_directory(data_dir / "prod"));
    EXPECT_TRUE(fs::is_directory(data_dir / "support"));
    ASSERT_TRUE(fs::is_regular_file(data_dir / "prod" / "db-non-service.dat"));
    EXPECT_FALSE(fs::exists(data_dir / "prod" / "db.dat"));
    EXPECT_TRUE(has_world_storage_table(data_dir / "prod" / "db-non-service.dat"));
    EXPECT_TRUE(logs.contains("Agent is not registered (or detached from account)."));
}

struct StatusCase {
    const char* name;
    std::optional<std::string> row;
    bool expected;
};

TEST(CheckRegistration, OnlyOnboardingStateFourCounts) {
    ServerCommunicatorStatus certified;
    certified.onboarding_state.status = OnboardingStatus::Certified;
    certified.deleted = true;
    certified.cert_expired = true;
    ServerCommunicatorStatus needs_token;
    const std::vector<StatusCase> cases = {
        {"certified even when detached", json_codec<ServerCommunicatorStatus>().serialize(certified), true},
        {"needs a token", json_codec<ServerCommunicatorStatus>().serialize(needs_token), false},
        {"unreadable row", std::string("{not json"), false},
        {"no row", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        fs::create_directories(root.data_dir());
        // The environment comes from the settings file.
        ASSERT_TRUE(write_file(root.data_dir() / "config.ini", "[general]\nenv=sta\n"));
        fs::create_directories(root.data_dir() / "sta");
        if (c.row) {
            SqliteDb db(root.data_dir() / "sta" / "db-non-service.dat");
            create_world_storage_table(db);
            SqliteStatement insert(db, "INSERT INTO world_storage(id, data) VALUES(?, ?)", false);
            insert.bind_text(1, "server_communication_status");
            insert.bind_text(2, *c.row);
            insert.step();
        }
        testing::LogCapture logs;
        EXPECT_EQ(check_registration(false), c.expected);
        EXPECT_TRUE(logs.contains(c.expected ? "Agent is registered, and not detached from account."
                                             : "Agent is not registered (or detached from account)."));
        EXPECT_FALSE(fs::exists(root.data_dir() / "prod"));
    }
}

TEST(CheckRegistration, FailureIsLoggedAndAnsweredWithItsReason) {
    testing::TempRoot root;
    fs::create_directories(root.data_dir());
    // A file where the environment folder belongs.
    ASSERT_TRUE(write_file(root.data_dir() / "prod", "not a folder"));
    testing::LogCapture logs;
    const auto registered = check_registration(false);
    ASSERT_FALSE(registered.has_value());
    EXPECT_NE(registered.error().message.find("cannot read the enrolment state: "), std::string::npos)
        << registered.error().message;
    EXPECT_TRUE(logs.contains_substring("Failed to check if registered: "));
}

TEST(OpenServerCommunicationStatus, AsServiceUsesItsOwnDatabase) {
    testing::TempRoot root;
    auto opened = open_server_communication_status(true);
    ASSERT_TRUE(opened.unit);
    EXPECT_FALSE(opened.unit->get());
    EXPECT_TRUE(fs::is_regular_file(root.data_dir() / "prod" / "db.dat"));
    EXPECT_FALSE(fs::exists(root.data_dir() / "prod" / "db-non-service.dat"));
}

}  // namespace
}  // namespace zelk
