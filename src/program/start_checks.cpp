#include "program/start_checks.h"

#include "core/data_files.h"
#include "core/paths.h"
#include "core/settings/epp_configuration.h"
#include "core/settings/secrets.h"
#include "core/start_refusal.h"
#include "program/enrolment_guard.h"
#include "storage/db_unit_storage.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"
#include "storage/status/server_communicator_status.h"
#include "storage/world_storage.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelk {

void require_trusted_data_files(const DataPaths& paths) {
    for (const auto& entry : kDataFiles) {
        if (entry.trusted_at_start) {
            // A settings file that cannot be used is a problem the start reports and goes on without.
            require_private_path(data_file_path(paths, entry.file),
                                 entry.private_file ? Sharing::private_file : Sharing::any,
                                 !entry.private_file ? Kind::any : entry.folder ? Kind::folder : Kind::file);
        }
    }
}

Enrolment enrolment_of(const DataPaths& paths) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Only an existing database is opened (as the enrolment check opens the configured one at every start):
    // nothing is made for an environment that was never used.
    const auto status = fs::symlink_status(paths.database_file, ec);
    if (status.type() == fs::file_type::not_found) {
        return Enrolment::not_enrolled;
    }
    if (ec || !fs::is_regular_file(status)) {
        return Enrolment::unknown;
    }
    try {
        // Another program may hold the database a while; the start does not wait long for an answer.
        SqliteDb db(paths.database_file, std::chrono::milliseconds(500));
        SqliteStatement table(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", false);
        table.bind_text(1, kWorldStorageTable);
        if (!table.step()) {
            return Enrolment::not_enrolled;
        }
        SqliteStatement read(db, make_row_unit_sql(kWorldStorageTable).read, false);
        read.bind_text(1, "server_communication_status");
        if (!read.step()) {
            return Enrolment::not_enrolled;
        }
        const auto text = read.try_column_text(0);
        if (!text) {
            return Enrolment::unknown;
        }
        const auto stored = json_codec<ServerCommunicatorStatus>().deserialize(*text);
        return stored.onboarding_state.status == OnboardingStatus::Certified ? Enrolment::enrolled
                                                                              : Enrolment::not_enrolled;
    } catch (const std::exception&) {
        // Locked, busy, damaged, a record that does not read: the database cannot say.
        return Enrolment::unknown;
    }
}

void refuse_unmendable_start(const std::filesystem::path& data_dir) {
    const auto config = data_file_path(data_dir, DataFile::config);
    require_private_path(data_dir, Sharing::private_file, Kind::folder);
    require_private_path(config, Sharing::any);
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
    require_trusted_data_files(paths);
    refuse_start_beside_lost_enrolment(data_dir, base_config, env);
    check_secrets(data_dir);
}

}  // namespace zelk
