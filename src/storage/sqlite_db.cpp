#include "storage/sqlite_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelk {

namespace {

sqlite3* open_connection(const char* name, int flags, std::chrono::milliseconds busy_timeout) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name, &db, flags | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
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
    return db;
}

// The path as the "file:" form of a name takes it: '%', '?' and '#' would otherwise end or change it.
std::string uri_path(const std::filesystem::path& path) {
    std::string text;
    for (const char c : path.string()) {
        if (c == '%' || c == '?' || c == '#') {
            text += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            text += c;
        }
    }
    return text;
}

// Whether the file's header says write-ahead mode (both version bytes 2).
bool write_ahead_header(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::array<unsigned char, 20> header{};
    const auto got = ::pread(fd, header.data(), header.size(), 0);
    ::close(fd);
    return got == static_cast<ssize_t>(header.size()) && header[18] == 2 && header[19] == 2;
}

// Whether a companion of the database (its name with `suffix`) lies beside it; what cannot be told counts.
bool lies_beside(const std::filesystem::path& path, const char* suffix) {
    struct stat companion {};
    const auto name = path.string() + suffix;
    return ::lstat(name.c_str(), &companion) == 0 || errno != ENOENT;
}

}  // namespace

SqliteDb::SqliteDb(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout)
    // Never through a symbolic link: root would write the database, its log and its shared memory wherever the
    // link points.
    : db_(open_connection(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout)) {}

SqliteDb SqliteDb::open_to_look(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
    const std::string name = "file:" + uri_path(path);
    if (!write_ahead_header(path)) {
        return SqliteDb(open_connection((name + "?mode=ro").c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                        busy_timeout));
    }
    if (!lies_beside(path, "-wal")) {
        // Even a read-only connection would make the log and its index beside the file, and leave them.
        return SqliteDb(open_connection((name + "?mode=ro&immutable=1").c_str(),
                                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, busy_timeout));
    }
    if (lies_beside(path, "-shm") || lies_beside(path, "-journal")) {
        // The index is there (kept by whoever has the file open, or left by a crash), or a rollback journal lies
        // there that a connection that may write would play back: read-only, under SQLite's locks.
        return SqliteDb(open_connection((name + "?mode=ro").c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                        busy_timeout));
    }
    // A log without its index: any connection that shares the file would make "-shm" beside it. One that holds
    // the file exclusively keeps the index in its own memory; taking that lock needs a connection that may write,
    // so this one runs no statement that writes and closes without the checkpoint that would fold the log into
    // the file and remove it. A holder of the file makes the lock wait, at most `busy_timeout`.
    SqliteDb db(open_connection(name.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, busy_timeout));
    const int rc = sqlite3_db_config(db.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (rc != SQLITE_OK) {
        throw std::runtime_error(fmt::format("failed to keep the log at close, code: {}", rc));
    }
    db.exec("PRAGMA query_only=1");
    db.exec("PRAGMA locking_mode=EXCLUSIVE");
    return db;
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
