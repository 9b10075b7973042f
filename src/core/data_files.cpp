/*
 * Looks up the daemon's files in the table kDataFiles and turns an entry into a path. The lookup
 * is by plain index, which the compile-time check on the table's order makes valid.
 */
#include "core/data_files.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace zelk {

namespace {

// Each file has its entry at its own index.
constexpr bool entries_in_order() {
    for (std::size_t i = 0; i < kDataFiles.size(); ++i) {
        if (static_cast<std::size_t>(kDataFiles[i].file) != i) return false;
    }
    return true;
}
// With the rows of log_folder and log_file swapped, index 1 would hold the value 2 and the build
// stops.
static_assert(entries_in_order(), "kDataFiles lists every DataFile once, in the enumeration's order");

}  // namespace

const DataFileEntry& data_file_entry(DataFile file) { return kDataFiles[static_cast<std::size_t>(file)]; }

std::filesystem::path data_file_path(const DataPaths& paths, DataFile file) {
    const auto& entry = data_file_entry(file);
    switch (entry.place) {
        case DataFileEntry::Place::data_dir:
            return paths.data_dir / entry.name;
        case DataFileEntry::Place::environment:
            // Joining an empty name would add a trailing slash to the folder.
            return entry.name.empty() ? paths.environment_dir : paths.environment_dir / entry.name;
        case DataFileEntry::Place::database:
            // Appended as text, not joined: "db.dat" and "-wal" give "db.dat-wal", not a file
            // below "db.dat".
            return paths.database_file.string() + std::string(entry.name);
    }
    // A new Place needs its own case above, since reaching this is undefined behaviour.
    std::unreachable();
}

std::filesystem::path data_file_path(const std::filesystem::path& data_dir, DataFile file) {
    const auto& entry = data_file_entry(file);
    if (entry.place != DataFileEntry::Place::data_dir) {
        throw std::logic_error("a file of an environment asked for without one");
    }
    return data_dir / entry.name;
}

std::vector<std::filesystem::path> bundle_left_out_files(const DataPaths& paths) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : kDataFiles) {
        if (entry.left_out_of_bundle) {
            files.push_back(data_file_path(paths, entry.file));
        }
    }
    return files;
}

}  // namespace zelk
