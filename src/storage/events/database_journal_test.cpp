// The program's database under long steady use, compressed: thousands of detections stored, looked for, counted,
// fetched and removed, and the status rows rewritten, on the connection the program opens. The write-ahead log stays
// bounded, and a checkpoint from another connection gets through: no statement keeps a read transaction open between
// its uses.

#include "storage/damaged_database.h"
#include "storage/events/event_stores.h"
#include "storage/sqlite_statement.h"
#include "storage/world_storage.h"

#include "core/testing/temp_root.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kKey(32, 'K');
const std::string kIv(16, 'V');

struct CheckpointRow {
    int busy = -1;
    int log = -1;
    int checkpointed = -1;
};

// "PRAGMA wal_checkpoint(TRUNCATE)" from a connection of its own that does not wait for locks: busy 1 when a
// read transaction of another connection is in the way.
CheckpointRow checkpoint_from_another_connection(const fs::path& file) {
    SqliteDb other(file, std::chrono::milliseconds(0));
    SqliteStatement checkpoint(other, "PRAGMA wal_checkpoint(TRUNCATE)", false);
    if (!checkpoint.step()) return {};
    return {sqlite3_column_int(checkpoint.handle(), 0), sqlite3_column_int(checkpoint.handle(), 1),
            sqlite3_column_int(checkpoint.handle(), 2)};
}

// The statements of a connection that were stepped and not yet reset.
std::vector<std::string> active_statements(SqliteDb& db) {
    std::vector<std::string> active;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(db.handle(), s)) {
        if (sqlite3_stmt_busy(s)) active.emplace_back(sqlite3_sql(s));
    }
    return active;
}

std::uintmax_t size_or_zero(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// A detection about the size of the engine's: 1.3 KB of JSON.
std::string detection(int n) {
    return R"({"eventType":0,"n":)" + std::to_string(n) + R"(,"filePath":")" + std::string(1250, 'p') + R"("})";
}

class DatabaseJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(env);
        db.emplace(open_database_setting_damage_aside(file));
        world.emplace(env, *db, kKey, kIv);
        stores.emplace(*db);
    }

    void store_statuses(int n) {
        SecurityTaskStatus security;
        security.error = "pass " + std::to_string(n);
        world->security_status().store(std::move(security));
        ServerCommunicatorStatus server;
        server.lastCommunicationTime = n;
        world->server_communication_status().store(std::move(server));
    }

    TempDir dir;
    fs::path env = dir.path() / "prod";
    fs::path file = env / "db-non-service.dat";
    fs::path wal = file.string() + "-wal";
    std::optional<SqliteDb> db;
    std::optional<WorldStorage> world;
    std::optional<EventStores> stores;
};

TEST_F(DatabaseJournalTest, NoUseLeavesAStatementActiveOrACheckpointBlocked) {
    for (int n = 0; n < 30; ++n) stores->add_event(n % 2 == 0 ? 15 : 1, detection(n), n);
    std::vector<StoredEvent> fetched;
    const std::vector<std::pair<std::string, std::function<void()>>> uses = {
        {"count", [&] { EXPECT_EQ(stores->count(), 30); }},
        {"has_events", [&] { EXPECT_TRUE(stores->has_events()); }},
        {"fetch_events", [&] { fetched = stores->fetch_events(5, 1 << 20); }},
        {"remove_events", [&] { stores->remove_events(fetched); }},
        {"add_events", [&] { EXPECT_TRUE(stores->add_events({{1, detection(99), 99}}).failures.empty()); }},
        {"add_event", [&] { stores->add_event(6, detection(100), 100); }},
        {"status rows", [&] { store_statuses(1); }},
        {"status row cleared", [&] { world->self_update_status().clear(); }},
        {"count again", [&] { EXPECT_EQ(stores->count(), 27); }},
    };
    for (const auto& [name, use] : uses) {
        use();
        EXPECT_EQ(active_statements(*db), std::vector<std::string>{}) << name;
        const auto row = checkpoint_from_another_connection(file);
        EXPECT_EQ(row.busy, 0) << name;
        EXPECT_EQ(row.log, row.checkpointed) << name;
    }
    EXPECT_EQ(fetched.size(), 5u);
}

TEST_F(DatabaseJournalTest, LogStaysBoundedOverThousandsOfDetectionsAndAnOutsideCheckpointCompletes) {
    // A checkpoint that got through leaves at most the checkpoint threshold's pages plus the transaction that crossed
    // it; a log that nothing checkpoints passes this within a few hundred detections.
    constexpr std::uintmax_t kBound = 2 * SqliteDb::kJournalSizeLimitBytes;
    constexpr int kDetections = 3000;
    std::uintmax_t largest = 0;
    int removed = 0;
    for (int n = 0; n < kDetections; ++n) {
        // As the server communicator's ticks do: store the detection, look for events, now and then upload a batch
        // and rewrite the status rows.
        ASSERT_TRUE(stores->add_events({{n % 3 == 0 ? 15 : 1, detection(n), n}}).failures.empty());
        ASSERT_TRUE(stores->has_events());
        if (n % 10 == 9) {
            store_statuses(n);
            const auto batch = stores->fetch_events(25, 5 << 20);
            stores->remove_events(batch);
            removed += static_cast<int>(batch.size());
            ASSERT_EQ(stores->count(), n + 1 - removed);
        }
        largest = std::max(largest, size_or_zero(wal));
    }
    EXPECT_LE(largest, kBound);
    EXPECT_GT(largest, 0u);
    EXPECT_EQ(active_statements(*db), std::vector<std::string>{});

    const auto row = checkpoint_from_another_connection(file);
    EXPECT_EQ(row.busy, 0);
    EXPECT_EQ(row.log, row.checkpointed);
    EXPECT_EQ(size_or_zero(wal), 0u);

    // Nothing was lost on the way: the next writes go on in the emptied log, and a new connection reads it all.
    store_statuses(kDetections);
    EXPECT_EQ(stores->count(), kDetections - removed);
    SqliteDb reader(file);
    DbAtomicUnitStorage<ServerCommunicatorStatus> reread(kWorldStorageTable, "server_communication_status", reader);
    ASSERT_TRUE(reread.get());
    EXPECT_EQ((*reread.get())->lastCommunicationTime, kDetections);
}

}  // namespace
}  // namespace zelk
