#pragma once

#include <chrono>
#include <filesystem>

namespace zelk {

// Copies a database file through SQLite's online backup: the copy is one committed state of the source,
// whatever other connections are writing meanwhile. The target must not exist; it is created 0600.
// The source is opened read-only and never created. Throws std::runtime_error on failure, leaving no target.
void backup_database(const std::filesystem::path& source, const std::filesystem::path& target,
                     std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(5000));

}  // namespace zelk
