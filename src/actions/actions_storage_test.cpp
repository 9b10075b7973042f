/*
 * Checks that the store's table and its in-memory mirror agree. Tests write through one
 * ActionsStorage, then read the rows with plain SQL or build another ActionsStorage on the same
 * database, whose mirror can come from the rows alone. Some tests damage rows or add a trigger by
 * hand between the two steps. One SqliteDb serves a whole test, so rows pass from one store object
 * to the next.
 */
#include "actions/actions_storage.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_root.h"
#include "storage/sqlite_statement.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <utility>
#include <vector>

namespace zelk {
namespace {

using nlohmann::json;

// Leaves the status at its defaults. The params default is an empty object, not null, so the null
// case has to pass json() itself.
ActionEntry entry(const std::string& id, std::int64_t created_at, json params = json::object()) {
    ActionInfo info;
    info.id = id;
    info.createdAt = created_at;
    info.createdBy = 77;
    info.application = "console";
    info.type = "FULL_SCAN";
    info.params = std::move(params);
    return ActionEntry(std::move(info));
}

class ActionsStorageTest : public ::testing::Test {
protected:
    // Declared before db because members are destroyed in reverse order: the connection closes
    // before its directory goes.
    testing::TempDir dir;
    SqliteDb db{dir.path() / "db.dat"};

    std::vector<std::string> ordered_ids(const ActionsStorage& storage) {
        std::vector<std::string> ids;
        for (const auto& [start, id] : storage.ids_by_start_time()) {
            ids.push_back(id);
        }
        return ids;
    }
    // Runs the query on the same connection, past the mirror, and returns the first column of the
    // first row. No row and a NULL value both give nullopt, so a test expecting nullopt needs
    // another check that the row exists.
    std::optional<std::string> column(const std::string& sql) {
        SqliteStatement statement(db, sql, false);
        if (!statement.step()) {
            return std::nullopt;
        }
        auto text = statement.try_column_text(0);
        // Copied into an owning string, since SQLite's column text does not outlive the statement,
        // which ends with this method.
        return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
    }
};

TEST_F(ActionsStorageTest, TableIsCreatedWithTheExactSchemaText) {
    ActionsStorage storage(db, "endpoint_actions");
    // SQLite keeps the text of a CREATE TABLE statement as written, so spacing counts in this
    // comparison: the tab after id and the missing space before message must match too.
    EXPECT_EQ(column("SELECT sql FROM sqlite_master WHERE name = 'endpoint_actions'"),
              "CREATE TABLE endpoint_actions(id\tTEXT, creation_time BIGINT NOT NULL, created_by BIGINT NOT NULL, "
              "application TEXT NOT NULL, type TEXT NOT NULL, params TEXT, status_change_id INTEGER NOT NULL, "
              "stage INTEGER NOT NULL, message_type TEXT NOT NULL,message TEXT, server_is_synced INTEGER NOT NULL, "
              "terminate_ack INTEGER NOT NULL, timestamp BIGINT NOT NULL, times_executed BIGINT NOT NULL, "
              "PRIMARY KEY(id))");
    // A second store on the same table keeps it.
    ActionsStorage again(db, "endpoint_actions");
    EXPECT_TRUE(ordered_ids(again).empty());
}

TEST_F(ActionsStorageTest, UpsertInsertsThenRewritesOnlyTheStatus) {
    {
        ActionsStorage storage(db, "endpoint_actions");
        auto first = entry("a-1", 1000, json{{"process", 12}});
        first.status.set_stage(EndpointActionStatus::DELIVERED);
        storage.upsert(first);
        EXPECT_EQ(column("SELECT params FROM endpoint_actions"), R"({"process":12})");

        auto changed = first;
        changed.info.type = "UPLOAD_LOGS";
        changed.info.params = json{{"other", true}};
        changed.info.createdAt = 5;
        changed.status.set_stage(EndpointActionStatus::ERROR, make_error_message(ActionError("boom", "why")));
        changed.status.server_is_synced = true;
        changed.status.terminate_ack = true;
        changed.status.times_executed = 2;
        changed.status.delay = 60;
        storage.upsert(changed);
        const auto mirrored = storage.find("a-1");
        ASSERT_TRUE(mirrored);
        // The mirror follows the row: it keeps the first info but takes the new status, together
        // with the delay, for which the table has no column.
        EXPECT_EQ(mirrored->info.type, "FULL_SCAN");
        EXPECT_EQ(mirrored->status.delay, 60);
    }
    ActionsStorage reloaded(db, "endpoint_actions");
    const auto stored = reloaded.find("a-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->info.createdAt, 1000);
    EXPECT_EQ(stored->info.createdBy, 77u);
    EXPECT_EQ(stored->info.application, "console");
    EXPECT_EQ(stored->info.type, "FULL_SCAN");
    EXPECT_EQ(stored->info.params, (json{{"process", 12}}));
    EXPECT_EQ(stored->status.stage, EndpointActionStatus::ERROR);
    EXPECT_EQ(stored->status.status_change_id, 2u);
    EXPECT_EQ(stored->status.message.type, "error");
    EXPECT_EQ(stored->status.message.data, (json{{"msg", "boom"}, {"internal_msg", "why"}}));
    EXPECT_TRUE(stored->status.server_is_synced);
    EXPECT_TRUE(stored->status.terminate_ack);
    EXPECT_EQ(stored->status.times_executed, 2u);
    // The delay lives in memory only.
    EXPECT_EQ(stored->status.delay, 0);
}

TEST_F(ActionsStorageTest, NullJsonIsStoredAsNullAndReadBackAsNull) {
    {
        ActionsStorage storage(db, "endpoint_actions");
        storage.upsert(entry("a-null", 1, json()));
    }
    // A nullopt alone could also mean no row; the empty message_type read below proves that there
    // is one.
    EXPECT_EQ(column("SELECT params FROM endpoint_actions"), std::nullopt);
    EXPECT_EQ(column("SELECT message FROM endpoint_actions"), std::nullopt);
    EXPECT_EQ(column("SELECT message_type FROM endpoint_actions"), "");
    // A row written by hand: a message type with a null data column.
    db.exec("UPDATE endpoint_actions SET message_type = 'error'");
    ActionsStorage reloaded(db, "endpoint_actions");
    const auto stored = reloaded.find("a-null");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->info.params.is_null());
    EXPECT_EQ(stored->status.message.type, "error");
    EXPECT_TRUE(build_update_json(*stored)["message"].is_null());
}

TEST_F(ActionsStorageTest, StartOrderFollowsCreationDelayAndIdBytes) {
    ActionsStorage storage(db, "endpoint_actions");
    storage.upsert(entry("b", 10'000));
    // Upper case sorts before lower case in byte order (B is 0x42, a is 0x61), which a
    // locale-aware order would not give.
    storage.upsert(entry("B", 10'000));
    storage.upsert(entry("a", 10'000));
    // Starts at 0 + 1000 x 60 = 60000, the same as at-60s, so the id decides, and 'a' comes before
    // 'd'.
    auto delayed = entry("delayed", 0);
    delayed.status.delay = 60;
    storage.upsert(delayed);
    storage.upsert(entry("at-60s", 60'000));
    storage.upsert(entry("before", 9'999));
    // Equal start times keep the byte order of the ids; the delayed one is due after one created up to 60 s later.
    EXPECT_EQ(ordered_ids(storage), (std::vector<std::string>{"before", "B", "a", "b", "at-60s", "delayed"}));
    const auto starts = storage.ids_by_start_time();
    EXPECT_EQ(std::prev(starts.end())->first, 60'000);

    ActionsStorage reloaded(db, "endpoint_actions");
    // Without the unsaved delay its start time falls back to 0, so it moves from last place to
    // first.
    EXPECT_EQ(ordered_ids(reloaded), (std::vector<std::string>{"delayed", "before", "B", "a", "b", "at-60s"}));
}

TEST_F(ActionsStorageTest, RemoveDeletesTheRowAndAnUnknownIdChangesNothing) {
    ActionsStorage storage(db, "endpoint_actions");
    storage.upsert(entry("keep", 1));
    storage.upsert(entry("drop", 2));
    storage.remove("nope");
    storage.remove("drop");
    EXPECT_FALSE(storage.find("drop"));
    EXPECT_TRUE(storage.find("keep"));
    EXPECT_EQ(column("SELECT COUNT(*) FROM endpoint_actions"), "1");
    ActionsStorage reloaded(db, "endpoint_actions");
    EXPECT_EQ(ordered_ids(reloaded), (std::vector<std::string>{"keep"}));
}

TEST_F(ActionsStorageTest, UnreadableRowsAreSkippedAndLogged) {
    {
        ActionsStorage storage(db, "endpoint_actions");
        storage.upsert(entry("good", 1));
        storage.upsert(entry("torn-json", 2));
        storage.upsert(entry("null-type", 3));
    }
    // Cut off after the colon: the column still holds text, but that text no longer parses as
    // JSON.
    db.exec("UPDATE endpoint_actions SET params = '{\"process\":' WHERE id = 'torn-json'");
    // The id column alone admits NULL.
    db.exec("UPDATE endpoint_actions SET id = NULL WHERE id = 'null-type'");
    // Must exist before the store is built, because the constructor reads the rows and logs the
    // skipped ones.
    testing::LogCapture logs;
    ActionsStorage reloaded(db, "endpoint_actions");
    EXPECT_EQ(ordered_ids(reloaded), (std::vector<std::string>{"good"}));
    EXPECT_TRUE(logs.contains_substring("Skipping unreadable action torn-json in endpoint_actions: "));
    EXPECT_TRUE(logs.contains_substring("Skipping unreadable action (unreadable) in endpoint_actions: "));
    // The store still writes after skipping.
    reloaded.upsert(entry("new", 4));
    EXPECT_TRUE(reloaded.find("new"));
}

// The service sends an action again when it did not get its report: a stored row that cannot be read never
// keeps the new copy out.
TEST_F(ActionsStorageTest, AnUnreadableRowIsReplacedByTheSameIdComingAgain) {
    // The brackets balance, so the text is complete and its depth of 100000 is what makes it
    // unreadable.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char* name;
        std::string column;
        std::string text;
    };
    const Case cases[] = {
        {"torn parameters", "params", R"({"process":)"},
        {"parameters nested too deep", "params", deep},
        {"torn message", "message", "[1,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so each needs its own id. The column and the text length
        // give again-params11, again-params200000 and again-message3.
        const std::string id = std::string("again-") + c.column + std::to_string(c.text.size());
        {
            ActionsStorage storage(db, "endpoint_actions");
            storage.upsert(entry(id, 1, json{{"old", true}}));
        }
        SqliteStatement damage(db, "UPDATE endpoint_actions SET " + c.column + " = ? WHERE id = ?", false);
        damage.bind_text(1, c.text);
        damage.bind_text(2, id);
        damage.step();

        testing::LogCapture logs;
        ActionsStorage reloaded(db, "endpoint_actions");
        EXPECT_FALSE(reloaded.find(id));
        EXPECT_TRUE(logs.contains_substring("Skipping unreadable action " + id + " in endpoint_actions: "));
        auto fresh = entry(id, 2, json{{"new", true}});
        fresh.status.set_stage(EndpointActionStatus::DELIVERED);
        // The mirror lacks this id but the table still has its row, so a plain insert would hit
        // the primary key. The store remembers the id as unreadable and replaces the whole row,
        // info included, unlike the status rewrite of a readable one.
        reloaded.upsert(fresh);
        EXPECT_TRUE(logs.contains("Replacing the unreadable stored action " + id));
        EXPECT_EQ(reloaded.find(id)->info.params, (json{{"new", true}}));
        EXPECT_EQ(column("SELECT count(*) FROM endpoint_actions WHERE id = '" + id + "'"), "1");

        // A third load shows that the replacement reached the table: creation time 2 instead of 1,
        // and the new stage.
        ActionsStorage again(db, "endpoint_actions");
        ASSERT_TRUE(again.find(id));
        EXPECT_EQ(again.find(id)->info.createdAt, 2);
        EXPECT_EQ(again.find(id)->status.stage, EndpointActionStatus::DELIVERED);
    }
}

TEST_F(ActionsStorageTest, AFailedWriteLeavesTheMirrorAsItWas) {
    ActionsStorage storage(db, "endpoint_actions");
    storage.upsert(entry("a", 1));
    // A trigger refuses the update: the write fails and the mirror keeps the old state.
    db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON endpoint_actions BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto changed = entry("a", 1);
    changed.status.set_stage(EndpointActionStatus::DONE);
    EXPECT_THROW(storage.upsert(changed), std::runtime_error);
    // Still the stage a new entry starts with; a mirror changed before the write would say DONE
    // here.
    EXPECT_EQ(storage.find("a")->status.stage, EndpointActionStatus::PENDING);
}


// The time of an action's first wait outlives a restart, kept beside the action table, whose form stays.
TEST_F(ActionsStorageTest, TheFirstWaitIsKeptAcrossReloadsUntilTheActionGoes) {
    // Gives the row count and the largest time as one string, such as 1:5000. On an empty table
    // max() is NULL and would turn the whole joined text NULL, so coalesce makes it 0 and the
    // result 0:0.
    const auto waits = [&] {
        return column("SELECT count(*) || ':' || coalesce(max(first_delay_time), 0) FROM endpoint_actions_waits");
    };
    {
        ActionsStorage storage(db, "endpoint_actions");
        auto waiting = entry("waiting", 1000);
        storage.upsert(waiting);
        storage.upsert(entry("other", 2000));
        // A first_delay_time of 0 means no wait, and no row is kept for it.
        EXPECT_EQ(waits(), "0:0");
        waiting.status.first_delay_time = 5000;
        storage.upsert(waiting);
        EXPECT_EQ(waits(), "1:5000");
        waiting.status.times_executed = 2;  // a later write keeps it
        storage.upsert(waiting);
    }
    {
        ActionsStorage storage(db, "endpoint_actions");
        EXPECT_EQ(storage.find("waiting")->status.first_delay_time, 5000);
        EXPECT_EQ(storage.find("waiting")->status.times_executed, 2u);
        EXPECT_EQ(storage.find("other")->status.first_delay_time, 0);
        storage.remove("waiting");
        EXPECT_EQ(waits(), "0:0");
        // A first wait stored with a new entry; cleared again.
        auto fresh = entry("fresh", 3000);
        fresh.status.first_delay_time = 7000;
        storage.upsert(fresh);
        EXPECT_EQ(waits(), "1:7000");
        // Going back to 0 deletes the wait row instead of storing a 0 in it, which would read 1:0
        // below.
        fresh.status.first_delay_time = 0;
        storage.upsert(fresh);
        EXPECT_EQ(waits(), "0:0");
    }
    // A wait whose action is gone (a row deleted by hand) is dropped at the next load.
    db.exec("INSERT INTO endpoint_actions_waits(id, first_delay_time) VALUES('gone', 9)");
    ActionsStorage storage(db, "endpoint_actions");
    EXPECT_EQ(waits(), "0:0");
    // These are other and fresh; the leftover wait does not count as an action.
    EXPECT_EQ(storage.size(), 2u);
    EXPECT_EQ(column("SELECT sql FROM sqlite_master WHERE name = 'endpoint_actions'")->find("first_delay"),
              std::string::npos);
}

}  // namespace
}  // namespace zelk
