#include "program/start_checks.h"

#include "core/paths.h"
#include "core/settings/epp_configuration.h"
#include "core/settings/secrets.h"
#include "core/start_refusal.h"
#include "program/enrolment_guard.h"
#include "server/pending_enrolment.h"
#include "storage/events/unjournaled_events.h"
#include "storage/world_storage.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelk {

std::vector<std::filesystem::path> trusted_start_files(const DataPaths& paths) {
    // The stored units are the files of the world storage; the key pair and the certificate are the client's
    // identity (ClientCertificate), which the HTTPS clients read.
    const std::string database = paths.database_file.string();
    return {paths.environment_dir,
            paths.support_dir,
            paths.data_dir / "secrets.ini",
            paths.data_dir / "privkey.pem",
            paths.data_dir / "pubkey.pem",
            paths.environment_dir / "certificate.txt",
            pending_enrolment_path(paths.environment_dir),
            paths.environment_dir / "core_cfg",
            paths.environment_dir / "cfg.json",
            paths.environment_dir / "dus",
            paths.database_file,
            database + "-wal",
            database + "-shm",
            paths.environment_dir / kUnjournaledEventsFile};
}

bool holds_enrolment(const DataPaths& paths) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Only an existing database is opened (as the enrolment check opens the configured one at every start):
    // nothing is made for an environment that was never used.
    if (!fs::is_regular_file(fs::symlink_status(paths.database_file, ec))) {
        return false;
    }
    try {
        SqliteDb db(paths.database_file);
        DbAtomicUnitStorage<ServerCommunicatorStatus> unit(kWorldStorageTable, "server_communication_status", db);
        const auto status = unit.get();
        return status && *status && (*status)->onboarding_state.status == OnboardingStatus::Certified;
    } catch (const std::exception&) {
        // No table, a damaged file: no enrolment that can be read.
        return false;
    }
}

void refuse_unmendable_start(const std::filesystem::path& data_dir) {
    const auto config = data_dir / "config.ini";
    require_private_path(data_dir);
    require_private_path(config);
    // Read again by init, which logs what it finds; a logger without sinks keeps this reading out of the log.
    const auto quiet = std::make_shared<spdlog::logger>("start-checks");
    const BaseConfig base_config = read_base_config(data_dir, quiet);
    const std::string env = get_base_config_string(base_config.tree, "general.env");
    DataPaths paths;
    try {
        paths = data_paths_of(data_dir, env, false);
    } catch (const std::invalid_argument& error) {
        throw StartRefused(kExitBadConfiguration, fmt::format("{}: {}", config.string(), error.what()));
    }
    for (const auto& path : trusted_start_files(paths)) {
        require_private_path(path);
    }
    refuse_start_beside_lost_enrolment(data_dir, base_config, env);
    check_secrets(data_dir);
}

}  // namespace zelk
