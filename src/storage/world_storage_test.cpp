/*
 * Exercises WorldStorage against real files and a real SQLite database in a temporary folder. The
 * fixture supplies the environment folder and database path, and each test opens its own
 * connection and builds the storage over it. Persistence is checked by storing through one
 * instance, destroying it with its connection, then building a second over the same paths. Log
 * capture shows what loading reported, so where a capture starts decides which messages a test
 * sees.
 */
#include "storage/world_storage.h"

#include "storage/sqlite_statement.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zelk {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Parentheses matter: braces would pick the initializer-list constructor and give a two-character
// string instead of 32 bytes.
const std::string kKey(32, 'K');
const std::string kIv(16, 'V');

class WorldStorageTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so the folder must come before the two paths
    // derived from it.
    TempDir dir;
    std::filesystem::path env = dir.path() / "prod";
    std::filesystem::path db_file = env / "db-non-service.dat";
    // SQLite does not create missing parent folders, so opening the database would throw without
    // this step.
    void SetUp() override { std::filesystem::create_directory(env); }
};

Cfg sample_cfg() {
    Cfg cfg;
    cfg.profileId = 12;
    cfg.profileName = "Default profile";
    cfg.cfgVersion = 3;
    return cfg;
}

TEST_F(WorldStorageTest, EmptyFolderGivesEmptyUnitsAndCreatesTable) {
    LogCapture logs;
    SqliteDb db(db_file);
    WorldStorage world(env, db, kKey, kIv);
    EXPECT_FALSE(world.core_cfg().get());
    EXPECT_FALSE(world.cfg().get());
    EXPECT_FALSE(world.dus().get());
    EXPECT_FALSE(world.security_status().get());
    EXPECT_FALSE(world.server_communication_status().get());
    EXPECT_FALSE(world.self_update_status().get());
    EXPECT_FALSE(world.service_urls().get());

    std::vector<std::string> empty_rows;
    for (const auto& message : logs.messages()) {
        if (message.starts_with("sqlite storage is empty, record_id: ")) {
            // The prefix is 36 characters long, trailing space included, so what remains is the
            // bare record id.
            empty_rows.push_back(message.substr(36));
        }
    }
    // Vector equality also checks order: the rows are loaded in the member order of WorldStorage.
    EXPECT_EQ(empty_rows, (std::vector<std::string>{"security_status", "server_communication_status",
                                                    "self_update_status", "service_urls"}));
    SqliteStatement table(db, "SELECT sql FROM sqlite_master WHERE name='world_storage'", false);
    ASSERT_TRUE(table.step());
    // SQLite keeps the schema text without IF NOT EXISTS and without the closing semicolon.
    EXPECT_EQ(table.column_text(0), "CREATE TABLE world_storage(id TEXT PRIMARY KEY, data TEXT)");
}

TEST_F(WorldStorageTest, RebuildFindsEveryStoredValueAndLeavesOtherRowsAlone) {
    platform::at::CfgObject core{{"up", "un"}};
    SecurityTaskStatus security;
    security.error = "e";
    ServerCommunicatorStatus server;
    server.onboarding_state.status = OnboardingStatus::Certified;
    // Seven different values, so two swapped fields would break the equality check after
    // reloading.
    EppServiceUrls urls{"a", "b", "c", "d", "e", "f", "g"};
    {
        SqliteDb db(db_file);
        WorldStorage world(env, db, kKey, kIv);
        world.core_cfg().store(core);
        world.cfg().store(sample_cfg());
        world.security_status().store(security);
        world.server_communication_status().store(server);
        world.self_update_status().store(SelfUpdateTaskStatus{99});
        world.service_urls().store(urls);
        // No unit uses this id, so its invalid JSON must neither be logged nor altered by the
        // rebuild.
        db.exec("INSERT INTO world_storage(id, data) VALUES('foreign', 'not json')");
    }
    // Written by hand once the first instance is gone, so the value can only reach the second one
    // by being loaded from disk.
    ASSERT_TRUE(write_file(env / "dus", R"({"dbs":[null]})"));

    // Capture starts after the first build, whose empty-row messages would otherwise fail the
    // check for silence.
    LogCapture logs;
    SqliteDb db(db_file);
    WorldStorage world(env, db, kKey, kIv);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(**world.core_cfg().get(), core);
    EXPECT_TRUE(same_content(**world.cfg().get(), sample_cfg()));
    EXPECT_EQ((*world.dus().get())->dbs.size(), 1u);
    EXPECT_EQ(**world.security_status().get(), security);
    EXPECT_EQ(**world.server_communication_status().get(), server);
    EXPECT_EQ((*world.self_update_status().get())->last_update_time, 99);
    EXPECT_EQ(**world.service_urls().get(), urls);
    SqliteStatement foreign(db, "SELECT data FROM world_storage WHERE id='foreign'", false);
    ASSERT_TRUE(foreign.step());
    EXPECT_EQ(foreign.column_text(0), "not json");
}

TEST_F(WorldStorageTest, UndecryptableCoreCfgBesideValidCfgStartsNormally) {
    {
        SqliteDb db(db_file);
        WorldStorage world(env, db, kKey, kIv);
        world.core_cfg().store(platform::at::CfgObject{{"u", "v"}});
        world.cfg().store(sample_cfg());
    }
    LogCapture logs;
    SqliteDb db(db_file);
    // The key keeps its length of 32, so only its content differs from the one used for storing.
    WorldStorage world(env, db, std::string(32, 'X'), kIv);  // another key
    EXPECT_FALSE(world.core_cfg().get());
    ASSERT_TRUE(world.cfg().get());
    EXPECT_EQ((*world.cfg().get())->profileId, 12);
    EXPECT_TRUE(logs.contains_substring("Failed to deserialize persistent storage data read from '" +
                                        (env / "core_cfg").string() + "'"));
}

TEST_F(WorldStorageTest, MissingEnvironmentFolderFailsAtTheDatabase) {
    auto missing = dir.path() / "other";
    EXPECT_THROW(SqliteDb(missing / "db-non-service.dat"), std::runtime_error);
    // Units of a missing folder are empty; their first store fails without touching the snapshot.
    SqliteDb db(db_file);
    // The connection is in the existing folder, so the table and rows work while the three file
    // units point into the missing one.
    WorldStorage world(missing, db, kKey, kIv);
    EXPECT_THROW(world.dus().store(DbUpdaterStatus{}), std::runtime_error);
    EXPECT_FALSE(world.dus().get());
}

}  // namespace
}  // namespace zelk
