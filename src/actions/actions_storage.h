#pragma once

#include "core/actions/action_model.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace zelk {

// Every endpoint action the device holds, in one table of the program's database, mirrored in memory so that
// nothing reads the database after start-up. The table's only reader and writer.
class ActionsStorage {
public:
    // Creates the table when missing, prepares the statements and loads the mirror. A row that cannot be read is
    // logged and skipped; a new entry with its id replaces it.
    ActionsStorage(SqliteDb& database, std::string table_name);
    ActionsStorage(ActionsStorage&&) noexcept = default;
    ActionsStorage& operator=(ActionsStorage&&) = delete;
    ActionsStorage(const ActionsStorage&) = delete;
    ActionsStorage& operator=(const ActionsStorage&) = delete;

    // Inserts a new entry, or rewrites the status of a stored one (its info part stays as first written). The
    // mirror changes only after the row was written.
    void upsert(const ActionEntry& entry);
    void remove(const std::string& id);
    std::optional<ActionEntry> find(const std::string& id) const;
    bool contains(const std::string& id) const { return mirror_.contains(id); }
    // Stored actions, unreadable rows included.
    std::size_t size() const { return mirror_.size() + unreadable_.size(); }
    // Start time (createdAt + 1000 x delay, in milliseconds) to id, equal times in id order.
    std::multimap<std::int64_t, std::string> ids_by_start_time() const;

    // The CREATE TABLE text for a table name (databases in use hold the table in exactly this form).
    static std::string create_table_sql(const std::string& table_name);
    // The table beside it that keeps when each waiting action was first put back (the action table keeps its
    // form): "<table name>_waits".
    static std::string waits_table_name(const std::string& table_name);

private:
    void load();
    void load_waits();
    void delete_row(const std::string& id);
    void write_first_delay(const std::string& id, std::int64_t first_delay_time);

    std::map<std::string, ActionEntry> mirror_;
    std::set<std::string> unreadable_;  // ids of stored rows that could not be read
    SqliteDb* database_;
    std::string table_name_;
    SqliteStatement select_;
    SqliteStatement insert_;
    SqliteStatement update_;
    SqliteStatement delete_;
    SqliteStatement select_waits_;
    SqliteStatement upsert_wait_;
    SqliteStatement delete_wait_;
};

}  // namespace zelk
