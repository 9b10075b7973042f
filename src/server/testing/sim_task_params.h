#pragma once

#include "core/clock.h"
#include "core/http/testing/mgmt_sim.h"
#include "server/server_communicator_task_params.h"
#include "storage/world_storage.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace zelk::testing {

// What a server communicator under test works on; everything lives in the test's fixture.
struct SimTaskStorage {
    IConfiguration& settings;
    MachineInfo& machine_info;
    WorldStorage& world;
    SqliteDb& database;
    std::filesystem::path log_folder;
    std::filesystem::path env_folder;
    std::filesystem::path data_folder;
};

// Task parameters with every service address on the simulated service, its CA trusted and request time-outs for
// a loaded machine; `clock` drives the registration (and so the certificate check and the upload pass).
inline ServerCommunicatorTaskParams sim_task_params(const MgmtSim& sim, const SimTaskStorage& storage,
                                                    std::string key_passphrase, std::shared_ptr<IClock> clock) {
    EppServiceUrls urls;
    for (auto* member : {&urls.registrationServiceUrl, &urls.certifiedRegistrationServiceUrl, &urls.configServiceUrl,
                         &urls.onlineServiceUrl, &urls.clientUpgradeServiceUrl, &urls.logUploadServiceUrl,
                         &urls.telemetryServiceUrl}) {
        *member = sim.base_url();
    }
    RegistrationOptions registration;
    registration.request_timeout = kSimRequestTimeout;
    if (clock) registration.clock = std::move(clock);
    auto& world = storage.world;
    return ServerCommunicatorTaskParams{
        .configuration = storage.settings,
        .service_urls = urls,
        .log_folder = storage.log_folder,
        .env_folder = storage.env_folder,
        .data_folder = storage.data_folder,
        .support_folder = storage.data_folder / "support",
        .machine_info = storage.machine_info,
        .verify_peer = true,
        .units = {world.cfg(), world.core_cfg(), world.server_communication_status(), world.security_status(),
                  world.dus(), world.self_update_status(), world.service_urls()},
        .ca_bundle = sim.ca_path(),
        .database = storage.database,
        .cert_expire_threshold_sec = 7776000,
        .socket_registration_url = sim.base_url(),
        .key_passphrase = std::move(key_passphrase),
        .registration_options = registration,
    };
}

}  // namespace zelk::testing
