#pragma once

#include "storage/events/unjournaled_events.h"

// What the program hands the task "server_communicator" at construction.

#include "core/machine/machine_info.h"
#include "core/settings/cfg.h"
#include "core/settings/epp_configuration.h"
#include "server/registration.h"
#include "storage/core_cfg.h"
#include "storage/service_urls.h"
#include "storage/sqlite_db.h"
#include "storage/status/db_updater_status.h"
#include "storage/status/security_task_status.h"
#include "storage/status/self_update_task_status.h"
#include "storage/status/server_communicator_status.h"
#include "storage/unit_storage.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

// The storage units the server communicator reads and writes.
struct ServerCommunicatorUnits {
    AtomicUnitStorage<Cfg>& cfg;
    AtomicUnitStorage<platform::at::CfgObject>& core_cfg;
    AtomicUnitStorage<ServerCommunicatorStatus>& server_communication_status;
    AtomicUnitStorage<SecurityTaskStatus>& security_status;
    AtomicUnitStorage<DbUpdaterStatus>& dus;
    AtomicUnitStorage<SelfUpdateTaskStatus>& self_update_status;
    AtomicUnitStorage<EppServiceUrls>& service_urls;
};

// What the program hands the task at construction.
struct ServerCommunicatorTaskParams {
    IConfiguration& configuration;
    EppServiceUrls service_urls;
    std::filesystem::path log_folder;
    std::filesystem::path env_folder;
    std::filesystem::path data_folder;
    std::filesystem::path support_folder;
    MachineInfo& machine_info;
    bool verify_peer = true;
    ServerCommunicatorUnits units;
    std::filesystem::path ca_bundle;
    SqliteDb& database;
    std::int64_t cert_expire_threshold_sec = IntSetting("general.cert_expire_threshold_sec").default_value();
    std::string socket_registration_url;
    // Protects the private key file of the client certificate.
    std::string key_passphrase;
    // The log bundle: the database goes in as a consistent copy; the listed files (secrets file, "core_cfg",
    // private key) never go in.
    std::filesystem::path database_file = {};
    std::vector<std::filesystem::path> log_bundle_excluded_files = {};
    // Shared with the log-upload service; never logged. Absent: log uploads fail with a clear error.
    std::optional<std::string> log_upload_key = std::nullopt;
    // Seams for tests; the defaults are the production values.
    RegistrationOptions registration_options = {};
    std::chrono::milliseconds stop_timeout = std::chrono::seconds(15);
    // An event upload pass goes on while less than this has passed since it began.
    std::chrono::seconds event_pass_limit{16};
    // Events kept in memory while the database does not take them; later ones beyond it are dropped.
    std::size_t max_unstored_events = 2000;
    // Events that the engine event intake could not journal, shared with it; null: none.
    std::shared_ptr<UnjournaledEvents> unjournaled_events = nullptr;
};

}  // namespace zelk
