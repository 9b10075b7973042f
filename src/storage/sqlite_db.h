#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

struct sqlite3;

namespace zelk {

// Owns one SQLite connection. Serialized threading mode: several threads may share one connection,
// each with its own statements. Every failure is a std::runtime_error carrying SQLite's result code.
class SqliteDb {
public:
    // How long a statement waits for a lock that another connection to the same file holds.
    static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
    // The write-ahead log is checkpointed once it holds this many pages (about 1 MiB of 4 KiB pages)...
    static constexpr int kWalCheckpointPages = 256;
    // ...and after a checkpoint that got through, the next commit cuts the file back to this size.
    static constexpr std::int64_t kJournalSizeLimitBytes = 1 << 20;

    // Opens (creating when missing) the database file, with extended result codes switched on.
    explicit SqliteDb(const std::filesystem::path& path,
                      std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);
    // Opens an existing database only to read it, as one that belongs to someone else: nothing is created,
    // written, rolled back or checkpointed, and no link is followed. A database in write-ahead mode with no log
    // beside it (nobody has it open) is read as it lies, so no "-wal" or "-shm" appears; a log is read with what
    // it holds, through the index beside it when there is one (under SQLite's locks: only that index's content
    // may change), else through one in memory, under an exclusive lock, so that no "-shm" is made. A lock held
    // longer than `busy_timeout` fails.
    static SqliteDb open_to_look(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
    // Takes over an open connection.
    explicit SqliteDb(sqlite3* handle) noexcept : db_(handle) {}

    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    SqliteDb(SqliteDb&& other) noexcept;
    SqliteDb& operator=(SqliteDb&& other) noexcept;
    ~SqliteDb();

    // Runs one statement or several separated by semicolons; rows are discarded.
    void exec(const std::string& sql);

    // Write-ahead log with a sync at every commit: each commit is on disk when it returns, at the cost of one sync
    // of the log instead of the rollback journal's several. Kept in the file; "-wal" and "-shm" files appear
    // beside it. The log stays bounded (kWalCheckpointPages, kJournalSizeLimitBytes) as long as no statement keeps
    // a read transaction open. Throws when SQLite keeps another journal (for example on a file system without
    // shared memory).
    void use_write_ahead_log();

    sqlite3* handle() const noexcept { return db_; }
    bool empty() const noexcept { return db_ == nullptr; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace zelk
