/*
 * Enrols the device in a single call and reports the outcome as a number: 0 for success, 3 for an
 * invalid token, 2 for a failed connection and 1 for other failures, exceptions included. Settings
 * and paths come first, since the registration parameters are built from them. On success the
 * status record is stored, then the addresses that came with the result, and only then is the
 * pending enrolment cleared.
 */
#include "server/standalone_registration.h"

#include "core/crypto/client_certificate.h"
#include "core/logging.h"
#include "core/machine/machine_info.h"
#include "core/paths.h"
#include "core/data_paths.h"
#include "core/settings/epp_configuration.h"
#include "core/settings/secrets.h"
#include "server/registration.h"
#include "server/registration_check.h"
#include "server/service_urls_table.h"
#include "storage/db_unit_storage.h"
#include "storage/service_urls.h"
#include "storage/sqlite_db.h"
#include "storage/world_storage.h"

#include <exception>

namespace zelk {

// Two separate stores, status first: if the second one throws, the status is already saved and the
// exception passes to the caller.
void store_registration_result(const RegistrationResult& result, const std::string& agent_id, bool run_as_service) {
    auto logger = get_logger("main");
    {
        // The block ends the life of this `opened`, so the first handle is gone before the one
        // below is made.
        auto opened = open_server_communication_status(run_as_service);
        ServerCommunicatorStatus status;
        if (auto stored = opened.unit->get()) {
            SPDLOG_LOGGER_DEBUG(logger, "Reusing existing server communicator status.");
            // Starting from the stored record keeps the fields that are not assigned below;
            // without a record they have their defaults.
            status = **stored;
        } else {
            SPDLOG_LOGGER_DEBUG(logger, "No existing server communicator status, creating a new one.");
            status = ServerCommunicatorStatus{};
        }
        status.onboarding_state.status = onboarding_status_of(result.state);
        status.onboarding_state.reason = result.reason;
        status.identity = result.identity;
        status.agentId = agent_id;
        // A reused record may still carry these two flags as true from an earlier enrolment, so
        // both are reset.
        status.deleted = false;
        status.cert_expired = false;
        opened.unit->store(status);
    }
    // Its own connection again, as the status had.
    auto opened = open_server_communication_status(run_as_service);
    // Declared after `opened`, so it is destroyed before the connection it was given.
    DbAtomicUnitStorage<EppServiceUrls> urls(kWorldStorageTable, "service_urls", *opened.db);
    // The JSON is converted before store() runs; addresses that do not convert throw and leave the
    // row unchanged.
    urls.store(result.urls.get<EppServiceUrls>());
}

int register_agent(const std::string& token, bool run_as_service) {
    // Stays outside the try block because the handlers at the end log through it.
    auto logger = get_logger("main");
    try {
        const auto data_dir = get_data_dir();
        const auto settings = epp_setup_base_config(data_dir, logger);
        // The environment name has to be read before the paths are made, as they depend on it.
        const std::string env = get_base_config_string(settings, "general.env");
        const DataPaths paths = make_data_paths(data_dir, env, run_as_service);
        const MachineInfo machine_info{MachineInfoMocks{}};
        const ClientCertificate certificate(paths.data_dir, paths.environment_dir,
                                            load_or_create_secrets(paths.data_dir).key_passphrase);
        create_private_directories(paths.environment_dir);

        const std::string local_address = get_base_config_string(settings, "general.local_env_ip");
        // These built-in addresses serve to reach the registration service and are not stored; the
        // stored ones come from the result.
        const EppServiceUrls urls = get_default_service_urls(env, local_address);
        const bool legacy = get_base_config_bool(settings, "general.use_legacy_triple_des");

        const RegistrationParams params{
            .env_folder = paths.environment_dir,
            .registration_url = urls.registrationServiceUrl,
            .certified_registration_url = urls.certifiedRegistrationServiceUrl,
            .ca_bundle = get_ca_bundle_path(),
            .verify_peer = true,
            .client_certificate = certificate,
            .use_legacy_triple_des = legacy,
            .machine_info = machine_info,
            .socket_registration_url = get_region_lookup_url(env, settings),
        };
        auto registration = Registration::create(params);
        const RegistrationResult result = registration->register_agent(token);

        switch (result.state) {
            case RegistrationState::Completed:
                store_registration_result(result, registration->get_agent_uuid(), run_as_service);
                // Must follow the store: if storing throws, this is skipped, the pending enrolment
                // remains and the function returns 1.
                registration->clear_pending_enrolment();
                SPDLOG_LOGGER_INFO(logger, "Registered agent successfully.");
                return 0;
            case RegistrationState::TokenInvalid:
                SPDLOG_LOGGER_ERROR(logger, "Invalid token passed to registration");
                return 3;
            case RegistrationState::ConnectionError:
                SPDLOG_LOGGER_ERROR(logger, "Failed connecting to server, need to check internet and firewall");
                return 2;
            default:
                // States without a case of their own end here and are logged by number. The log
                // takes loggable_reason(), while the status record keeps the plain `reason`.
                SPDLOG_LOGGER_ERROR(logger, "Failed to register agent. Reached state {}, reason: {}",
                                    static_cast<int>(result.state), result.loggable_reason());
                return 1;
        }
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(logger, "Failed to register agent: {}", error.what());
    } catch (...) {
        SPDLOG_LOGGER_ERROR(logger, "Failed to register agent (unknown failure)");
    }
    // Reached only through the two handlers, because each branch of the switch returns.
    return 1;
}

}  // namespace zelk
