#pragma once

// The whole state of the self-update task, built by its constructor.

#include "selfupdate/self_update_task.h"

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>

namespace zelk {

struct SelfUpdateContext {
    SelfUpdateContext(const SelfUpdateTaskParams& params, SelfUpdateTaskOptions task_options);

    IConfiguration& configuration;
    HttpClient http_client;
    std::shared_ptr<spdlog::logger> logger;
    std::filesystem::path upgrade_log_folder;
    std::filesystem::path data_folder;
    std::filesystem::path new_version_tag;
    std::filesystem::path failed_upgrade_version;
    std::filesystem::path drivers_to_upgrade;
    const AtomicReadOnlyStorage<ServerCommunicatorStatus>& server_communication_status;
    const AtomicReadOnlyStorage<SecurityTaskStatus>& security_status;
    AtomicUnitStorage<SelfUpdateTaskStatus>& self_update_status;
    bool allow_downgrade;
    std::filesystem::path install_target;
    int self_update_timeout_min;
    int self_update_delay_min;
    // Read through the settings, whose global layer may not set it: only the local file can.
    bool upgrade_skip_certificate_validation;
    SelfUpdateTaskOptions options;
};

}  // namespace zelk
