#include "server/registration_check.h"

#include "core/logging.h"
#include "core/paths.h"
#include "core/data_paths.h"
#include "core/settings/epp_configuration.h"
#include "storage/world_storage.h"

#include <exception>

namespace zelk {

OpenedServerCommunicationStatus open_server_communication_status(bool run_as_service) {
    const auto data_dir = get_data_dir();
    // Only the local settings file counts here: the global layer lives inside the environment.
    const auto settings = epp_setup_base_config(data_dir, get_logger("main"));
    const std::string env = get_base_config_string(settings, "general.env");
    const DataPaths paths = make_data_paths(data_dir, env, run_as_service);

    OpenedServerCommunicationStatus opened;
    opened.db = std::make_unique<SqliteDb>(paths.database_file);
    create_world_storage_table(*opened.db);
    opened.unit = std::make_unique<DbAtomicUnitStorage<ServerCommunicatorStatus>>(
        kWorldStorageTable, "server_communication_status", *opened.db);
    return opened;
}

Result<bool> check_registration(bool run_as_service) {
    auto logger = get_logger("main");
    std::string failure = "unknown failure";
    try {
        auto opened = open_server_communication_status(run_as_service);
        auto status = opened.unit->get();
        if (status && (*status)->onboarding_state.status == OnboardingStatus::Certified) {
            SPDLOG_LOGGER_INFO(logger, "Agent is registered, and not detached from account.");
            return true;
        }
        SPDLOG_LOGGER_INFO(logger, "Agent is not registered (or detached from account).");
        return false;
    } catch (const std::exception& error) {
        failure = error.what();
        SPDLOG_LOGGER_ERROR(logger, "Failed to check if registered: {}", failure);
    } catch (...) {
        SPDLOG_LOGGER_ERROR(logger, "Failed to check if registered (unknown failure)");
    }
    return fail("cannot read the enrolment state: " + failure);
}

}  // namespace zelk
