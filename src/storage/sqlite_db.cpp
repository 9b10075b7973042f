#include "storage/sqlite_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace zelk {

SqliteDb::SqliteDb(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
    sqlite3* db = nullptr;
    // Never through a symbolic link: root would write the database, its log and its shared memory wherever the
    // link points.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still hand out a handle that has to be released.
        sqlite3_close_v2(db);
        throw std::runtime_error(fmt::format("failed to open sqlite, code: {}", rc));
    }
    rc = sqlite3_extended_result_codes(db, 1);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        throw std::runtime_error(fmt::format("failed to set extended codes, code: {}", rc));
    }
    auto ms = busy_timeout.count();
    rc = sqlite3_busy_timeout(db, ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms < 0 ? 0 : ms));
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        throw std::runtime_error(fmt::format("failed to set busy timeout, code: {}", rc));
    }
    db_ = db;
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) {
            sqlite3_close_v2(db_);
        }
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

SqliteDb::~SqliteDb() {
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
    }
}

void SqliteDb::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) {
        return;
    }
    if (err != nullptr) {
        std::string text(err);
        sqlite3_free(err);
        throw std::runtime_error(fmt::format("failed to exec, code: {}, err: '{}'", rc, text));
    }
    throw std::runtime_error(fmt::format("failed to exec, code: {}", rc));
}

void SqliteDb::use_write_ahead_log() {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &statement, nullptr);
    std::string mode;
    if (rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        mode = text != nullptr ? text : "";
    } else {
        rc = rc == SQLITE_OK ? sqlite3_errcode(db_) : rc;
    }
    sqlite3_finalize(statement);
    if (mode != "wal") {
        throw std::runtime_error(fmt::format("failed to switch to the write-ahead log, code: {}, mode: '{}'", rc, mode));
    }
    // WAL would otherwise allow NORMAL, which may lose the last commits at a power cut.
    exec("PRAGMA synchronous=FULL");
    // Both hold for this connection only; a log left long by an earlier run is cut at the first restart of it.
    exec(fmt::format("PRAGMA wal_autocheckpoint={}", kWalCheckpointPages));
    exec(fmt::format("PRAGMA journal_size_limit={}", kJournalSizeLimitBytes));
}

}  // namespace zelk
