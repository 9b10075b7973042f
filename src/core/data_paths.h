#pragma once

#include <filesystem>
#include <string_view>

namespace zelk {

// The folders and the database file of one environment.
struct DataPaths {
    std::filesystem::path data_dir;
    std::filesystem::path environment_dir;  // data directory joined with the environment name
    std::filesystem::path database_file;    // "db.dat" as a service, "db-non-service.dat" otherwise
    std::filesystem::path support_dir;      // data directory joined with "support"
};

// The paths alone; nothing is created. The environment name must be one plain path component; anything else
// throws std::invalid_argument.
DataPaths data_paths_of(const std::filesystem::path& data_dir, std::string_view env, bool run_as_service);

// Creates the data directory (with its parents), the environment folder and the support folder when missing,
// all 0700. The environment name must be one plain path component; anything else throws std::invalid_argument.
// Throws std::filesystem::filesystem_error when a folder cannot be created or a link stands in its place.
DataPaths make_data_paths(const std::filesystem::path& data_dir, std::string_view env, bool run_as_service);

// The same on the data directory of get_data_dir().
DataPaths make_data_paths(std::string_view env, bool run_as_service);

}  // namespace zelk
