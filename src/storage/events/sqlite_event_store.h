#pragma once

#include <string>

#include "storage/events/event_store.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"

namespace zelk {

// An event table in the program's database. The connection is not owned and must outlive the store.
// `table` must be one of the fixed table names: it is placed into SQL text.
class SqliteEventStore final : public EventStore {
public:
    SqliteEventStore(SqliteDb& db, std::string table);

    std::int32_t count() override;
    bool empty() override;
    std::vector<StoredEvent> fetch(std::uint64_t max_count, std::uint64_t max_total_size) override;
    // Deletes in groups of five ids through one fixed statement.
    void remove(std::vector<std::int64_t> ids) override;
    void insert(std::int64_t timestamp_micro, const std::string& raw_event) override;

    const std::string& table() const { return table_; }

private:
    SqliteDb& db_;
    std::string table_;
    SqliteStatement count_;
    SqliteStatement insert_;
    SqliteStatement delete_;
    SqliteStatement fetch_;
    SqliteStatement exists_;
};

}  // namespace zelk
