#pragma once

#include "storage/sqlite_db.h"

#include <chrono>
#include <filesystem>

namespace zelk {

// Opens the database file like SqliteDb, after a quick integrity check. A file that SQLite finds damaged (not a
// database, corrupt pages) is never deleted: it is renamed beside itself to "<name>.corrupt-<UTC time>" (its
// journal or write-ahead log likewise), the error is logged, and a new empty database takes its place; the tasks
// rebuild their rows. The database answered uses the write-ahead log with a sync per commit. Any other failure (no access, a lock held too long) throws std::runtime_error and moves nothing.
SqliteDb open_database_setting_damage_aside(const std::filesystem::path& file,
                                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zelk
