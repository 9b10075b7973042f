/*
 * Copies a live SQLite database into a new file through the online backup API. The target is first
 * created exclusively, then both files are opened and the pages moved, with retries while a lock
 * stands in the way. Failures travel as exceptions: once the target has been made, it is removed
 * before the exception goes on, while a failed creation removes nothing, since that file may
 * belong to someone else.
 */
#include "storage/sqlite_backup.h"

#include "os/files/nofollow.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

namespace zelk {
namespace {

struct DbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

DbPtr open_db(const std::filesystem::path& path, int flags, const char* what) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Owned before the check, because a failed open may still hand out a handle that has to be
    // closed.
    DbPtr owned(db);
    if (rc != SQLITE_OK) {
        throw std::runtime_error(fmt::format("failed to open {} database for backup, code: {}", what, rc));
    }
    sqlite3_extended_result_codes(db, 1);
    return owned;
}

void copy(const std::filesystem::path& source, const std::filesystem::path& target,
          std::chrono::milliseconds busy_timeout) {
    auto from = open_db(source, SQLITE_OPEN_READONLY, "source");
    sqlite3_busy_timeout(from.get(), static_cast<int>(busy_timeout.count()));
    // Opened without the create flag: backup_database has already made the file, and SQLite takes
    // an empty file as an empty database.
    auto to = open_db(target, SQLITE_OPEN_READWRITE, "target");
    sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (backup == nullptr) {
        throw std::runtime_error(fmt::format("failed to start database backup: {}", sqlite3_errmsg(to.get())));
    }
    // All pages in one step: the source stays read-locked for the whole copy, so the copy is one state.
    const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
    int rc = SQLITE_OK;
    while (true) {
        rc = sqlite3_backup_step(backup, -1);
        // The deadline is looked at only after a step, so even a zero timeout gets one attempt.
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Called whatever the step gave: it frees the backup object, and that has to happen before the
    // connections close.
    const int finish = sqlite3_backup_finish(backup);
    // The step's result is checked on its own, because finish does not report a copy given up
    // while busy or locked as an error.
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(fmt::format("database backup failed, code: {}", rc));
    }
    if (finish != SQLITE_OK) {
        throw std::runtime_error(fmt::format("database backup failed, code: {}", finish));
    }
}

}  // namespace

void backup_database(const std::filesystem::path& source, const std::filesystem::path& target,
                     std::chrono::milliseconds busy_timeout) {
    // A new file of our own: nothing that stands at the name is written through.
    if (auto made = open_nofollow(target, O_WRONLY | O_CREAT | O_EXCL, Sharing::private_file); !made) {
        throw std::runtime_error("failed to create database copy: " + made.error().message);
    }
    try {
        copy(source, target, busy_timeout);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
        std::filesystem::remove(target.string() + "-journal", ignored);
        throw;
    }
}

}  // namespace zelk
