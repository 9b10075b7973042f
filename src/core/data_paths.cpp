#include "core/data_paths.h"

#include "core/data_files.h"
#include "core/paths.h"

#include <fmt/format.h>

#include <climits>
#include <stdexcept>

namespace zelk {
namespace {

// The name becomes a folder of the data directory: it may not climb out of it or nest, be longer than a folder's
// name may be, or be the name of one of the data directory's own files and folders.
void check_environment_name(std::string_view env) {
    if (env.empty() || env == "." || env == ".." || env.find('/') != std::string_view::npos ||
        env.find('\0') != std::string_view::npos) {
        throw std::invalid_argument(fmt::format("invalid environment name '{}'", env));
    }
    if (env.size() > NAME_MAX) {
        throw std::invalid_argument(fmt::format("invalid environment name of {} bytes: a folder's name holds at most {}",
                                                env.size(), NAME_MAX));
    }
    for (const auto& entry : kDataFiles) {
        if (entry.place == DataFileEntry::Place::data_dir && entry.name.substr(0, entry.name.find('/')) == env) {
            throw std::invalid_argument(
                fmt::format("invalid environment name '{}': the data directory's own {}", env, entry.name));
        }
    }
}

}  // namespace

DataPaths data_paths_of(const std::filesystem::path& data_dir, std::string_view env, bool run_as_service) {
    check_environment_name(env);
    DataPaths paths;
    paths.data_dir = data_dir;
    paths.environment_dir = data_dir / env;
    paths.database_file = paths.environment_dir / data_file_name(run_as_service ? DataFile::service_database
                                                                                : DataFile::non_service_database);
    paths.support_dir = data_dir / data_file_name(DataFile::support);
    return paths;
}

DataPaths make_data_paths(const std::filesystem::path& data_dir, std::string_view env, bool run_as_service) {
    DataPaths paths = data_paths_of(data_dir, env, run_as_service);
    create_private_directories(paths.data_dir);
    create_private_directories(paths.environment_dir);
    create_private_directories(paths.support_dir);
    return paths;
}

DataPaths make_data_paths(std::string_view env, bool run_as_service) {
    return make_data_paths(get_data_dir(), env, run_as_service);
}

}  // namespace zelk
