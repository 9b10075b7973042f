#include "program/start_checks.h"

#include "core/paths.h"
#include "core/settings/epp_configuration.h"
#include "core/settings/secrets.h"
#include "core/start_refusal.h"
#include "storage/events/unjournaled_events.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zelk {

std::vector<std::filesystem::path> trusted_start_files(const DataPaths& paths) {
    // The stored units are the files of the world storage.
    return {paths.environment_dir,
            paths.data_dir / "secrets.ini",
            paths.environment_dir / "core_cfg",
            paths.environment_dir / "cfg.json",
            paths.environment_dir / "dus",
            paths.database_file,
            paths.environment_dir / kUnjournaledEventsFile};
}

void refuse_unmendable_start(const std::filesystem::path& data_dir) {
    const auto config = data_dir / "config.ini";
    require_private_path(data_dir);
    require_private_path(config);
    // Read again by init, which logs what it finds; a logger without sinks keeps this reading out of the log.
    const auto quiet = std::make_shared<spdlog::logger>("start-checks");
    const std::string env = get_base_config_string(epp_setup_base_config(data_dir, quiet), "general.env");
    DataPaths paths;
    try {
        paths = data_paths_of(data_dir, env, false);
    } catch (const std::invalid_argument& error) {
        throw StartRefused(kExitBadConfiguration, fmt::format("{}: {}", config.string(), error.what()));
    }
    for (const auto& path : trusted_start_files(paths)) {
        require_private_path(path);
    }
    check_secrets(data_dir);
}

}  // namespace zelk
