#pragma once

// The server communicator's own state: seen by the task and its operations, never published.

#include "core/clock.h"
#include "core/http/http_client.h"
#include "server/log_bundle.h"
#include "server/server_communicator_task_params.h"
#include "storage/events/client_status.h"
#include "storage/events/event_journal.h"
#include "storage/events/event_list.h"
#include "storage/events/store_health.h"
#include "storage/events/event_stores.h"
#include "storage/events/unjournaled_events.h"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

// Everything the server communicator works on; only the task's thread touches it.
struct ServerCommunicatorContext {
    ServerCommunicatorContext(const ServerCommunicatorTaskParams& params, const ClientCertificate& certificate);

    std::shared_ptr<spdlog::logger> logger;
    std::chrono::seconds event_pass_limit;
    EppServiceUrls service_urls;
    std::unique_ptr<Registration> registration;
    std::unique_ptr<HttpClient> config_client;
    std::unique_ptr<HttpClient> online_client;
    std::unique_ptr<HttpClient> log_upload_client;
    ServerCommunicatorStatus status;
    ServerCommunicatorUnits units;
    IConfiguration& configuration;
    ClientStatus client_status;
    Cfg current_cfg;
    std::filesystem::path env_folder;
    std::filesystem::path data_folder;
    std::filesystem::path support_folder;
    std::filesystem::path log_folder;
    std::filesystem::path core_dumps_folder;
    std::filesystem::path zipped_logs_folder;
    LogBundleSources log_bundle_sources;
    std::optional<std::string> log_upload_key;
    // The registration's clock: certificate dates, log bundle names; its steady time bounds an event upload pass.
    std::shared_ptr<IClock> clock;
    std::filesystem::path certificate_file;
    EventStores event_stores;
    // The engine's events wait here until they are stored; each leaves it with its row's transaction.
    EventJournal event_journal;
    // Events not stored yet because the database did not take them (a full disk, a lock held too long); tried again
    // at every pass, oldest first.
    EventList unstored_events;
    std::size_t max_unstored_events;
    std::uint64_t dropped_events = 0;
    // Rows of a batch the service took whose removal failed: removed before anything is sent again, since sending
    // them again would hand the service the same events twice.
    std::vector<StoredEvent> uploaded_unremoved;
    // Events that the engine event intake could not journal: uploaded from memory while the database takes no
    // writes and the service is reachable. May be null.
    std::shared_ptr<UnjournaledEvents> unjournaled_events;
    // Whether the task's writes (its status, the events) succeed; a failure is logged once per episode.
    StoreHealth store_health;
    bool first_tick = true;
    MachineInfo& machine_info;
    std::uint64_t status_failures = 0;
    std::int64_t cert_expire_threshold_sec;
    int tick_period_sec;
    int status_period_sec;
    int cert_check_initial_delay_min;
    int cert_check_period_min;
    int cfg_update_period_sec;
    int regional_urls_period_sec;
    std::int64_t deleted_status_period_hours = 24;
    // The report has no period once the client certificate has expired.
    std::optional<std::int64_t> expired_status_period;
};

}  // namespace zelk
