#include "storage/damaged_database.h"

#include "core/logging.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zelk {
namespace {

bool is_damage(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// What is wrong with the file, or none when it is whole. Failures that say nothing about the file throw.
std::optional<std::string> find_damage(SqliteDb& db) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db.handle(), "PRAGMA quick_check", -1, &statement, nullptr);
    std::optional<std::string> damage;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const std::string result = text != nullptr ? text : "";
            if (result != "ok") {
                damage = result;
            }
            rc = SQLITE_OK;
        }
    }
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        const std::string message = sqlite3_errmsg(db.handle());
        sqlite3_finalize(statement);
        if (!is_damage(rc)) {
            throw std::runtime_error(fmt::format("failed to check the database, code: {}, err: '{}'", rc, message));
        }
        return message;
    }
    sqlite3_finalize(statement);
    return damage;
}

// The first free name "<file>.corrupt-<stamp>", then with "-2", "-3" … for several in one second.
std::filesystem::path aside_name(const std::filesystem::path& file, const std::string& stamp) {
    std::filesystem::path candidate = file.string() + ".corrupt-" + stamp;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++n) {
        candidate = file.string() + ".corrupt-" + stamp + "-" + std::to_string(n);
    }
    return candidate;
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    char buffer[32] = "unknown-time";
    if (gmtime_r(&seconds, &utc) != nullptr) {
        std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
    }
    return buffer;
}

// Stored events come in lists and status rows one at a time: the log syncs once per commit where the rollback
// journal syncs several times. Without it (no shared memory on the file system) every commit is still durable.
void use_write_ahead_log_if_possible(SqliteDb& db) {
    try {
        db.use_write_ahead_log();
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(get_logger("main"), "Database keeps its rollback journal: {}", e.what());
    }
}

}  // namespace

SqliteDb open_database_setting_damage_aside(const std::filesystem::path& file,
                                            std::chrono::system_clock::time_point now) {
    std::optional<std::string> damage;
    {
        SqliteDb db(file);
        damage = find_damage(db);
        if (!damage) {
            use_write_ahead_log_if_possible(db);
            return db;
        }
    }  // closed before the file moves
    const std::string stamp = utc_stamp(now);
    const auto aside = aside_name(file, stamp);
    std::filesystem::rename(file, aside);
    // A journal or log left beside the damaged file belongs to it: applied to the new database it would damage
    // that too.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::filesystem::path journal = file.string() + suffix;
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(journal, ec))) {
            std::filesystem::rename(journal, aside_name(journal, stamp));
        }
    }
    SPDLOG_LOGGER_ERROR(get_logger("main"), "Database '{}' is damaged; moved aside to '{}', starting with a new one: {}",
                        file.string(), aside.string(), *damage);
    SqliteDb db(file);
    use_write_ahead_log_if_possible(db);
    return db;
}

}  // namespace zelk
