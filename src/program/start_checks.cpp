#include "program/start_checks.h"

#include "core/data_files.h"
#include "core/paths.h"
#include "core/settings/epp_configuration.h"
#include "core/settings/secrets.h"
#include "core/start_refusal.h"
#include "program/enrolment_guard.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zelk {

void require_trusted_data_files(const DataPaths& paths) {
    for (const auto& entry : kDataFiles) {
        // A settings file that cannot be used is a problem the start reports and goes on without.
        require_private_path(data_file_path(paths, entry.file),
                             entry.private_file ? Sharing::private_file : Sharing::any,
                             !entry.private_file ? Kind::any : entry.folder ? Kind::folder : Kind::file,
                             entry.secret ? Readers::owner : Readers::anyone);
    }
}

void refuse_unmendable_start(const std::filesystem::path& data_dir) {
    const auto config = data_file_path(data_dir, DataFile::config);
    // 1.
    require_private_path(data_dir, Sharing::private_file, Kind::folder);
    require_private_path(config, Sharing::any);
    // 2. Read again by init, which logs what it finds; a logger without sinks keeps this reading out of the log.
    const auto quiet = std::make_shared<spdlog::logger>("start-checks");
    const BaseConfig base_config = read_base_config(data_dir, quiet);
    const std::string env = get_base_config_string(base_config.tree, "general.env");
    DataPaths paths;
    try {
        paths = data_paths_of(data_dir, env, false);
    } catch (const std::invalid_argument& error) {
        throw StartRefused(kExitBadConfiguration, fmt::format("{}: {}", config.string(), error.what()));
    }
    // 3.
    require_trusted_data_files(paths);
    // 4.
    refuse_start_beside_lost_enrolment(data_dir, base_config, env);
    // 5.
    check_secrets(data_dir);
}

}  // namespace zelk
