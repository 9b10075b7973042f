/*
 * Keeps endpoint actions in a SQLite table, with an in-memory mirror that answers the lookups and
 * a second table for nonzero first delay times. Construction creates both tables, prepares the
 * statements, fills the mirror from the main table and then adds the delays to it. After that,
 * writes go to the database first and to the mirror second, while find and ids_by_start_time read
 * the mirror alone. Ids of rows that could not be read are remembered apart, so that a later
 * upsert can replace them.
 */
#include "actions/actions_storage.h"

#include "core/logging.h"
#include "os/bounded_json.h"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace zelk {
namespace {

// Splices the name in as SQL text, because a bound parameter cannot stand for a table. Only the
// first {} is replaced, and a pattern without one makes replace throw std::out_of_range. "DELETE
// FROM {} WHERE id=?" with "jobs" finds position 12 and gives "DELETE FROM jobs WHERE id=?".
std::string with_table(std::string_view pattern, const std::string& table) {
    std::string out(pattern);
    const auto at = out.find("{}");
    out.replace(at, 2, table);
    return out;
}

// Call it right after the SQLite call it judges: the message text comes from the connection, which
// keeps only the latest error. It suits bind calls but not sqlite3_step, whose normal results are
// SQLITE_ROW and SQLITE_DONE.
void check(int rc, SqliteDb& db, std::string_view what) {
    if (rc != SQLITE_OK) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db.handle()));
    }
}

void bind_int64(SqliteStatement& statement, SqliteDb& db, int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement.handle(), index, value), db, "binding an integer");
}

void bind_optional_text(SqliteStatement& statement, SqliteDb& db, int index, const std::optional<std::string>& text) {
    if (text) {
        statement.bind_text(index, *text);
    } else {
        // The statements are reused and sqlite3_reset by itself keeps old bindings, so an absent
        // text has to be bound as NULL explicitly or an earlier action's text could be written.
        check(sqlite3_bind_null(statement.handle(), index), db, "binding NULL");
    }
}

// Compact JSON text, nothing for JSON null; outside text never makes the dump throw.
std::optional<std::string> json_column(const nlohmann::json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    // Invalid UTF-8 is replaced with U+FFFD, so the stored text can differ from the value still
    // held in the mirror.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reverses json_column: SQL NULL comes back as JSON null.
nlohmann::json parse_column(const std::optional<std::string_view>& text) {
    return text ? parse_json(*text) : nlohmann::json();
}

// The tables exist before their statements are prepared.
SqliteDb& with_created_table(SqliteDb& db, const std::string& table_name) {
    db.exec(ActionsStorage::create_table_sql(table_name));
    db.exec("CREATE TABLE IF NOT EXISTS " + ActionsStorage::waits_table_name(table_name) +
            "(id TEXT PRIMARY KEY, first_delay_time BIGINT NOT NULL)");
    // Returning the database lets the constructor call this inside the initializer of select_.
    // Members are initialised in declaration order, so table_name_ must be declared before
    // select_, and select_ before the other statements.
    return db;
}

std::int64_t column_int64(const SqliteStatement& statement, int column) {
    return sqlite3_column_int64(statement.handle(), column);
}

}  // namespace

// load() reads SELECT * by position, 0 for id to 13 for times_executed, so the column order here
// must match its indexes. A table that already exists is left as it is, so a column added here
// does not reach existing databases.
std::string ActionsStorage::create_table_sql(const std::string& table_name) {
    return with_table(
        "CREATE TABLE IF NOT EXISTS {}(id\tTEXT, creation_time BIGINT NOT NULL, created_by BIGINT NOT NULL, "
        "application TEXT NOT NULL, type TEXT NOT NULL, params TEXT, status_change_id INTEGER NOT NULL, "
        "stage INTEGER NOT NULL, message_type TEXT NOT NULL,message TEXT, server_is_synced INTEGER NOT NULL, "
        "terminate_ack INTEGER NOT NULL, timestamp BIGINT NOT NULL, times_executed BIGINT NOT NULL, "
        "PRIMARY KEY(id))",
        table_name);
}

std::string ActionsStorage::waits_table_name(const std::string& table_name) {
    return table_name + "_waits";
}

ActionsStorage::ActionsStorage(SqliteDb& database, std::string table_name)
    : database_(&database),
      table_name_(std::move(table_name)),
      select_(with_created_table(database, table_name_), with_table("SELECT * FROM {} ORDER BY creation_time", table_name_), true),
      insert_(database,
              with_table("INSERT INTO {}(id, creation_time, created_by, application, type, params, status_change_id, "
                         "stage, message_type, message, server_is_synced, terminate_ack, timestamp, times_executed) "
                         "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         table_name_),
              true),
      update_(database,
              with_table("UPDATE {} SET status_change_id=?, stage=?, message_type=?, message=?, server_is_synced=?, "
                         "terminate_ack=?, timestamp=?, times_executed=? where id=?",
                         table_name_),
              true),
      delete_(database, with_table("DELETE FROM {} WHERE id=?", table_name_), true),
      select_waits_(database, with_table("SELECT id, first_delay_time FROM {}", waits_table_name(table_name_)), true),
      upsert_wait_(database,
                   with_table("INSERT OR REPLACE INTO {}(id, first_delay_time) VALUES(?, ?)",
                              waits_table_name(table_name_)),
                   true),
      delete_wait_(database, with_table("DELETE FROM {} WHERE id=?", waits_table_name(table_name_)), true) {
    // The order matters: load_waits() looks ids up in the mirror, and with an empty mirror it
    // would delete every wait row as an orphan.
    load();
    load_waits();
}

void ActionsStorage::load_waits() {
    // Ids are collected first and deleted after the select has ended, so the table is not changed
    // under an open cursor. Ids whose main row load() skipped are absent from the mirror too, so
    // their wait rows go as well.
    std::vector<std::string> orphans;
    {
        StatementUse use(select_waits_);
        select_waits_.reset();
        while (select_waits_.step()) {
            const std::string id(select_waits_.column_text(0));
            const auto entry = mirror_.find(id);
            if (entry == mirror_.end()) {
                orphans.push_back(id);
            } else {
                entry->second.status.first_delay_time = column_int64(select_waits_, 1);
            }
        }
    }
    for (const auto& id : orphans) {
        write_first_delay(id, 0);
    }
}

// Zero is represented by having no row: 0 deletes the id's row, while 500 inserts or replaces it.
// Both statements take the id as parameter 1, and only the upsert has a parameter 2. The mirror is
// left to the caller.
void ActionsStorage::write_first_delay(const std::string& id, std::int64_t first_delay_time) {
    SqliteStatement& statement = first_delay_time == 0 ? delete_wait_ : upsert_wait_;
    statement.reset();
    statement.bind_text(1, id);
    if (first_delay_time != 0) {
        bind_int64(statement, *database_, 2, first_delay_time);
    }
    statement.step();
    statement.reset();
}

void ActionsStorage::load() {
    auto logger = get_logger("endpoint-actions");
    mirror_.clear();
    select_.reset();
    while (select_.step()) {
        // One damaged row must not keep the daemon from starting: it is logged and left alone until the service
        // sends its id again.
        std::string id = "(unreadable)";
        // Tells a real id from the placeholder text, which must not end up in unreadable_.
        bool id_read = false;
        try {
            id = std::string(select_.column_text(0));
            id_read = true;
            ActionInfo info;
            info.id = id;
            info.createdAt = column_int64(select_, 1);
            info.createdBy = static_cast<std::uint64_t>(column_int64(select_, 2));
            info.application = std::string(select_.column_text(3));
            info.type = std::string(select_.column_text(4));
            info.params = parse_column(select_.try_column_text(5));
            ActionStatus status;
            status.status_change_id = static_cast<std::uint64_t>(column_int64(select_, 6));
            status.stage = static_cast<EndpointActionStatus>(static_cast<std::int32_t>(column_int64(select_, 7)));
            status.message.type = std::string(select_.column_text(8));
            status.message.data = parse_column(select_.try_column_text(9));
            status.server_is_synced = column_int64(select_, 10) != 0;
            status.terminate_ack = column_int64(select_, 11) != 0;
            status.timestamp = column_int64(select_, 12);
            status.times_executed = static_cast<std::uint64_t>(column_int64(select_, 13));
            // Reached only when all columns were read, so a row that fails halfway leaves no
            // partial entry.
            mirror_.insert_or_assign(id, ActionEntry(std::move(info), std::move(status)));
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(logger, "Skipping unreadable action {} in {}: {}", id, table_name_, e.what());
            if (id_read) {
                unreadable_.insert(id);
            }
        }
    }
    select_.reset();
}

// The mirror decides between INSERT and UPDATE. For a known id only the status is written, so
// changes to entry.info are ignored in both the table and the mirror.
void ActionsStorage::upsert(const ActionEntry& entry) {
    const auto params = json_column(entry.info.params);
    const auto message = json_column(entry.status.message.data);
    const ActionStatus& status = entry.status;
    SqliteDb& db = *database_;
    const auto stored = mirror_.find(entry.info.id);
    if (stored == mirror_.end()) {
        if (const auto unreadable = unreadable_.find(entry.info.id); unreadable != unreadable_.end()) {
            SPDLOG_LOGGER_WARN(get_logger("endpoint-actions"), "Replacing the unreadable stored action {}",
                               entry.info.id);
            // The damaged row still holds the primary key, and the plain INSERT below would
            // conflict with it.
            delete_row(entry.info.id);
            unreadable_.erase(unreadable);
        }
        insert_.reset();
        insert_.bind_text(1, entry.info.id);
        bind_int64(insert_, db, 2, entry.info.createdAt);
        // SQLite integers are signed 64-bit, so an unsigned value above 2^63-1 is stored as
        // negative: 18446744073709551615 becomes -1, and the cast in load() restores it.
        bind_int64(insert_, db, 3, static_cast<std::int64_t>(entry.info.createdBy));
        insert_.bind_text(4, entry.info.application);
        insert_.bind_text(5, entry.info.type);
        bind_optional_text(insert_, db, 6, params);
        bind_int64(insert_, db, 7, static_cast<std::int64_t>(status.status_change_id));
        bind_int64(insert_, db, 8, static_cast<std::int32_t>(status.stage));
        insert_.bind_text(9, status.message.type);
        bind_optional_text(insert_, db, 10, message);
        bind_int64(insert_, db, 11, status.server_is_synced ? 1 : 0);
        bind_int64(insert_, db, 12, status.terminate_ack ? 1 : 0);
        bind_int64(insert_, db, 13, status.timestamp);
        bind_int64(insert_, db, 14, static_cast<std::int64_t>(status.times_executed));
        insert_.step();
        insert_.reset();
        if (status.first_delay_time != 0) {
            write_first_delay(entry.info.id, status.first_delay_time);
        }
        mirror_.emplace(entry.info.id, entry);
        return;
    }
    update_.reset();
    bind_int64(update_, db, 1, static_cast<std::int64_t>(status.status_change_id));
    bind_int64(update_, db, 2, static_cast<std::int32_t>(status.stage));
    update_.bind_text(3, status.message.type);
    bind_optional_text(update_, db, 4, message);
    bind_int64(update_, db, 5, status.server_is_synced ? 1 : 0);
    bind_int64(update_, db, 6, status.terminate_ack ? 1 : 0);
    bind_int64(update_, db, 7, status.timestamp);
    bind_int64(update_, db, 8, static_cast<std::int64_t>(status.times_executed));
    update_.bind_text(9, entry.info.id);
    update_.step();
    update_.reset();
    // Compared before the mirror is overwritten below, so the wait table is touched only on a
    // change: 0 to 500 writes a row, 500 to 0 deletes it, 500 to 500 does nothing.
    if (status.first_delay_time != stored->second.status.first_delay_time) {
        write_first_delay(entry.info.id, status.first_delay_time);
    }
    stored->second.status = status;
}

void ActionsStorage::delete_row(const std::string& id) {
    delete_.reset();
    delete_.bind_text(1, id);
    delete_.step();
    delete_.reset();
}

// The delete runs even for an id missing from the mirror, which is how an unreadable row can be
// removed. The mirror entry is erased last because it tells whether there is a wait row to delete.
void ActionsStorage::remove(const std::string& id) {
    delete_row(id);
    if (const auto stored = mirror_.find(id); stored != mirror_.end() && stored->second.status.first_delay_time != 0) {
        write_first_delay(id, 0);
    }
    mirror_.erase(id);
    unreadable_.erase(id);
}

std::optional<ActionEntry> ActionsStorage::find(const std::string& id) const {
    const auto it = mirror_.find(id);
    if (it == mirror_.end()) {
        return std::nullopt;
    }
    // A copy: changes to it reach the store only through upsert.
    return it->second;
}

// The key is the creation time plus the delay scaled by 1000. An action created at 5000 with delay
// 3 gets 8000 and sorts after one created at 7000 with delay 0.
std::multimap<std::int64_t, std::string> ActionsStorage::ids_by_start_time() const {
    std::multimap<std::int64_t, std::string> out;
    for (const auto& [id, entry] : mirror_) {
        // multimap keeps insertion order among equal keys, and the mirror is walked in id order.
        out.emplace(entry.info.createdAt + 1000 * entry.status.delay, id);
    }
    return out;
}

}  // namespace zelk
