#include "storage/events/event_journal.h"

#include "os/bounded_json.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "storage/sqlite_transaction.h"

namespace zelk {
namespace {

void bind_int64(SqliteStatement& statement, int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(statement.handle(), index, value);
    if (rc != SQLITE_OK) {
        throw std::runtime_error(fmt::format("failed to bind integer, res: {}", rc));
    }
}

}  // namespace

EventJournal::EventJournal(SqliteDb& db) : db_(db) {
    try {
        statements();
    } catch (const std::exception&) {
        // Made at the next use.
    }
}

EventJournal::Statements& EventJournal::statements() {
    if (!statements_) {
        // AUTOINCREMENT: an id is never given out again, so an entry keeps its identity across restarts.
        db_.exec(fmt::format("CREATE TABLE IF NOT EXISTS {}(id INTEGER PRIMARY KEY AUTOINCREMENT, type_id INTEGER "
                             "NOT NULL, timestamp_micro BIGINT NOT NULL, raw_event TEXT NOT NULL)",
                             kTableName));
        db_.exec(fmt::format("CREATE TABLE IF NOT EXISTS {}(seq INTEGER PRIMARY KEY, item_id TEXT NOT NULL UNIQUE)",
                             kItemsTableName));
        statements_.emplace(Statements{
            SqliteStatement(db_,
                            fmt::format("INSERT INTO {}(type_id, timestamp_micro, raw_event) VALUES(?, ?, ?) "
                                        "RETURNING id",
                                        kTableName),
                            true),
            SqliteStatement(db_,
                            fmt::format("SELECT id, type_id, timestamp_micro, raw_event FROM {} WHERE id > ? "
                                        "ORDER BY id LIMIT ?",
                                        kTableName),
                            true),
            SqliteStatement(db_, fmt::format("DELETE FROM {} WHERE id = ? RETURNING id", kTableName), true),
            SqliteStatement(db_, fmt::format("SELECT COUNT(*) FROM {}", kTableName), true),
            SqliteStatement(db_, fmt::format("SELECT 1 FROM {} WHERE item_id = ?", kItemsTableName), true),
            SqliteStatement(db_, fmt::format("INSERT OR IGNORE INTO {}(item_id) VALUES(?)", kItemsTableName), true),
            SqliteStatement(db_,
                            fmt::format("DELETE FROM {0} WHERE seq <= (SELECT MAX(seq) FROM {0}) - ?",
                                        kItemsTableName),
                            true),
        });
    }
    return *statements_;
}

std::vector<std::int64_t> EventJournal::append(const std::vector<NewEvent>& events) {
    std::vector<std::int64_t> ids;
    if (events.empty()) {
        return ids;
    }
    statements();
    SqliteTransaction transaction(db_);
    insert_events(events, &ids);
    transaction.commit();
    return ids;
}

void EventJournal::insert_events(const std::vector<NewEvent>& events, std::vector<std::int64_t>* ids) {
    auto& insert = statements().insert;
    for (const auto& event : events) {
        insert.reset();
        bind_int64(insert, 1, event.type_id);
        bind_int64(insert, 2, event.timestamp_micro);
        insert.bind_text(3, event.raw_event);
        if (!insert.step()) {
            throw std::runtime_error("insert returned no id");
        }
        if (ids != nullptr) {
            ids->push_back(sqlite3_column_int64(insert.handle(), 0));
        }
        insert.reset();
    }
}

std::vector<bool> EventJournal::append(const std::vector<JournalGroup>& groups) {
    std::vector<bool> written;
    if (groups.empty()) {
        return written;
    }
    auto& s = statements();
    SqliteTransaction transaction(db_);
    bool items_added = false;
    for (const auto& group : groups) {
        bool known = !group.quarantine_items.empty();
        for (const auto& item : group.quarantine_items) {
            if (!known) {
                break;
            }
            s.item_known.reset();
            s.item_known.bind_text(1, item);
            known = s.item_known.step();
            s.item_known.reset();
        }
        written.push_back(!known);
        if (known) {
            continue;
        }
        for (const auto& item : group.quarantine_items) {
            s.item_insert.reset();
            s.item_insert.bind_text(1, item);
            s.item_insert.step();
            s.item_insert.reset();
            items_added = true;
        }
        insert_events(group.events, nullptr);
    }
    if (items_added) {
        s.items_trim.reset();
        bind_int64(s.items_trim, 1, kItemsKept);
        s.items_trim.step();
        s.items_trim.reset();
    }
    transaction.commit();
    return written;
}

std::vector<JournalEntry> EventJournal::read_after(std::int64_t after_id, std::size_t limit) {
    auto& read = statements().read;
    read.reset();
    bind_int64(read, 1, after_id);
    bind_int64(read, 2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    std::vector<JournalEntry> entries;
    while (read.step()) {
        entries.push_back(JournalEntry{sqlite3_column_int64(read.handle(), 0),
                                       static_cast<std::int32_t>(sqlite3_column_int64(read.handle(), 1)),
                                       sqlite3_column_int64(read.handle(), 2), std::string(read.column_text(3))});
    }
    // Rewound at once: a statement left on its last row would hold a read transaction open.
    read.reset();
    return entries;
}

bool EventJournal::remove(std::int64_t id) {
    auto& remove = statements().remove;
    remove.reset();
    bind_int64(remove, 1, id);
    // The row it answers is the one it deleted.
    const bool removed = remove.step();
    remove.reset();
    return removed;
}

std::int64_t EventJournal::count() {
    auto& count = statements().count;
    count.reset();
    if (!count.step()) {
        throw std::runtime_error("count returned no row");
    }
    const std::int64_t rows = sqlite3_column_int64(count.handle(), 0);
    count.reset();
    return rows;
}

JournaledEvent::JournaledEvent(JournalEntry entry)
    : EventInfo(static_cast<EventType>(entry.type_id),
                SystemTimePoint(std::chrono::microseconds(entry.timestamp_micro)), entry.id),
      raw_event_(std::move(entry.raw_event)) {}

nlohmann::json JournaledEvent::to_json() const { return parse_json(raw_event_); }

}  // namespace zelk
