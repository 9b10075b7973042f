#include "storage/events/sqlite_event_store.h"

#include <stdexcept>

#include <fmt/format.h>
#include <sqlite3.h>

namespace zelk {
namespace {

std::string create_table_sql(const std::string& table) {
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {}(id\tINTEGER, raw_event TEXT NOT NULL, timestamp_micro BIGINT NOT NULL, "
        "size BIGINT NOT NULL, PRIMARY KEY(id AUTOINCREMENT))",
        table);
}

// The index on (timestamp_micro, id) hands over the oldest max_count rows without a sort, and only those go
// through the running total: a fetch costs the same whatever the backlog. Every row has a total of its own, so
// rows of one timestamp cannot block each other as a group. The texts are read only for the rows that fit.
std::string fetch_sql(const std::string& table) {
    return fmt::format(
        "WITH oldest AS (SELECT id, timestamp_micro, size FROM {0} ORDER BY timestamp_micro ASC, id ASC LIMIT ?), "
        "cte AS (SELECT id, timestamp_micro, SUM(size) OVER (ORDER BY timestamp_micro ASC, id ASC "
        "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) total_size FROM oldest) "
        "SELECT t.id, t.raw_event, t.timestamp_micro FROM cte JOIN {0} t ON t.id = cte.id "
        "WHERE cte.total_size<=? ORDER BY cte.timestamp_micro ASC, cte.id ASC",
        table);
}

// Created for databases that predate it too; the table's own format stays as it was.
std::string create_index_sql(const std::string& table) {
    return fmt::format("CREATE INDEX IF NOT EXISTS {0}_by_time ON {0}(timestamp_micro, id)", table);
}

void bind_int64(SqliteStatement& statement, int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(statement.handle(), index, value);
    if (rc != SQLITE_OK) {
        throw std::runtime_error(fmt::format("failed to bind integer, res: {}", rc));
    }
}

// SQLite integers are signed; a larger count or budget means "no limit".
std::int64_t clamp_to_int64(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

constexpr std::size_t kDeleteGroup = 5;

// The table must exist before its statements can be prepared.
SqliteDb& with_table(SqliteDb& db, const std::string& table) {
    db.exec(create_table_sql(table));
    db.exec(create_index_sql(table));
    return db;
}

}  // namespace

SqliteEventStore::SqliteEventStore(SqliteDb& db, std::string table)
    : db_(with_table(db, table)),
      table_(std::move(table)),
      count_(db_, fmt::format("SELECT COUNT(*) FROM {}", table_), true),
      insert_(db_, fmt::format("INSERT INTO {}(raw_event, timestamp_micro, size) VALUES(?, ?, ?)", table_), true),
      delete_(db_, fmt::format("DELETE FROM {} WHERE id IN (?, ?, ?, ?, ?)", table_), true),
      fetch_(db_, fetch_sql(table_), true),
      exists_(db_, fmt::format("SELECT EXISTS(SELECT 1 FROM {})", table_), true) {}

std::int32_t SqliteEventStore::count() {
    count_.reset();
    const StatementUse use(count_);
    if (!count_.step()) {
        throw std::runtime_error("count returned no row");
    }
    return sqlite3_column_int(count_.handle(), 0);
}

bool SqliteEventStore::empty() {
    // Stops at the first row instead of counting them all.
    exists_.reset();
    const StatementUse use(exists_);
    if (!exists_.step()) {
        throw std::runtime_error("exists returned no row");
    }
    return sqlite3_column_int(exists_.handle(), 0) == 0;
}

void SqliteEventStore::insert(std::int64_t timestamp_micro, const std::string& raw_event) {
    insert_.reset();
    insert_.bind_text(1, raw_event);
    bind_int64(insert_, 2, timestamp_micro);
    bind_int64(insert_, 3, static_cast<std::int64_t>(raw_event.size()));
    insert_.step();
}

std::vector<StoredEvent> SqliteEventStore::fetch(std::uint64_t max_count, std::uint64_t max_total_size) {
    fetch_.reset();
    bind_int64(fetch_, 1, clamp_to_int64(max_count));
    bind_int64(fetch_, 2, clamp_to_int64(max_total_size));
    const StatementUse use(fetch_);
    std::vector<StoredEvent> rows;
    rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_count, 1024)));
    while (fetch_.step()) {
        rows.push_back(StoredEvent{sqlite3_column_int64(fetch_.handle(), 0), std::string(fetch_.column_text(1)),
                                   sqlite3_column_int64(fetch_.handle(), 2)});
    }
    return rows;
}

void SqliteEventStore::remove(std::vector<std::int64_t> ids) {
    for (std::size_t start = 0; start < ids.size(); start += kDeleteGroup) {
        delete_.reset();
        for (std::size_t i = 0; i < kDeleteGroup; ++i) {
            const std::size_t at = start + i;
            bind_int64(delete_, static_cast<int>(i + 1), at < ids.size() ? ids[at] : -1);
        }
        delete_.step();
    }
}

}  // namespace zelk
