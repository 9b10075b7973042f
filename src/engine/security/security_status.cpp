// The security status that every refresh publishes.

#include "core/logging.h"
#include "engine/security/security_task_impl.h"

#include <algorithm>

namespace zelk {

// Returns at most limit entries, newest first. Sorting comes before cutting, otherwise newer
// entries could be lost: timestamps 5, 9, 7 with a limit of 2 become 9, 7. Equal timestamps count
// as sorted and keep the order they came in.
std::vector<QuarantinedFile> order_quarantine_list(std::vector<QuarantinedFile> list, std::size_t limit,
                                                   spdlog::logger& logger) {
    const bool descending = std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.timestamp > b.timestamp;
    });
    if (!descending) {
        SPDLOG_LOGGER_INFO(&logger, "list quarantine result was not sorted in an descending order");
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
    }
    if (list.size() > limit) {
        list.resize(limit);
    }
    return list;
}

namespace {

// The first text stands alone and later ones follow after "; ", so no earlier cause is lost.
void add_error_text(SecurityTaskStatus& status, const std::string& text) {
    status.error = status.error ? *status.error + "; " + text : text;
}

// A database that takes no writes (a full disk, a lock held elsewhere) is told in the error text until it does again.
void add_store_failure(SecurityTaskStatus& status, const StoreHealth& health) {
    if (const auto writes = health.writes(); !writes) {
        add_error_text(status, "Cannot write to the database, events are kept in memory: " + writes.error().message);
    }
}

}  // namespace

// The engine part has to come first: it assigns the error text outright, while the store failure
// and the settings problems are appended to it.
SecurityTaskStatus SecurityTask::Impl::generate_current_status(const std::shared_ptr<IEpsdkDriver>& driver) {
    SecurityTaskStatus status = generate_engine_status(driver);
    add_store_failure(status, shared->store_health);
    for (const auto& problem : settings_problems) {
        add_error_text(status, problem);
    }
    return status;
}

SecurityTaskStatus SecurityTask::Impl::generate_engine_status(const std::shared_ptr<IEpsdkDriver>& driver) {
    SecurityTaskStatus status;
    // A failed start hides everything else: neither the quarantine list nor the configuration is
    // looked at.
    if (const auto init = shared->init_result(); !init) {
        status.protection_state = 4;
        status.error = init.error().message;
        status.onaccess.status = ModuleStatus::CannotStart;
        status.atc.status = ModuleStatus::CannotStart;
        status.anti_tamper.status = ModuleStatus::CannotStart;
        status.edr.status = ModuleStatus::CannotStart;
        status.anti_exploit.status = ModuleStatus::CannotStart;
        return status;
    }

    const bool is_registered = driver && driver->is_registered();
    if (is_registered) {
        auto listed = driver->list_newest_quarantined_files(SecurityTask::kMaxQuarantineEntries);
        // Read before the list is moved away below. A missing total counts as 0 and a total
        // smaller than the list is raised to its length, so 3 listed files without a total give 3
        // and no separate total is published.
        const std::size_t total = std::max(listed.size(), driver->quarantine_total().value_or(0));
        status.quarantined_files =
            order_quarantine_list(std::move(listed), SecurityTask::kMaxQuarantineEntries, *logger);
        // A list cut to the newest says how many there are, so the GUI shows "N of M".
        if (total > status.quarantined_files->size()) {
            status.quarantined_total = total;
        }
    } else {
        SPDLOG_LOGGER_INFO(logger, "EPSDK is turned off, sending a null quarantine list value");
    }

    const auto cfg = units.cfg.get();
    if (!cfg) {
        // Without this the engine stays off while every component still says "Starting".
        if (const auto loaded = units.cfg.load_result(); !loaded) {
            status.error = "Stored configuration cannot be read: " + loaded.error().message;
            // The text goes into each status, but is logged only by the call that finds the flag
            // still unset.
            if (!cfg_error_logged.exchange(true)) {
                SPDLOG_LOGGER_ERROR(logger, "{}", *status.error);
            }
        }
        return status;
    }
    if (driver) {
        status.onaccess = driver->get_status();
    }
    status.atc.status = ModuleStatus::Disabled;
    status.anti_tamper.status = ModuleStatus::Disabled;
    status.edr.status = ModuleStatus::Disabled;
    status.anti_exploit.status = ModuleStatus::Disabled;
    // Whether a scanner that is not running is a fault depends on the configuration: wanted means
    // Error, not wanted means Disabled. This has to be settled before the checks below read the
    // component states.
    if (status.onaccess.status == ModuleStatus::NotRunning) {
        status.onaccess.status = (*cfg)->onAccessCfg ? ModuleStatus::Error : ModuleStatus::Disabled;
    }

    const auto server_status = units.server_communication_status.get();
    // The first matching branch wins, so a failed component outranks a missing certification, and
    // both outrank a registered engine. If none matches, protection_state keeps its initial value.
    if (any_component_failed(status)) {
        status.protection_state = 3;
        status.error = "Error in module(s): " + failed_component_names(status);
    } else if (all_components_disabled(status)) {
        status.protection_state = 2;
    } else if (server_status && (*server_status)->onboarding_state.status != OnboardingStatus::Certified) {
        status.protection_state = 2;
    } else if (is_registered) {
        status.protection_state = 1;
    }
    // An engine that cannot quarantine only reports what it finds: not protecting as configured.
    if (const auto failure = is_registered ? driver->quarantine_failure() : std::nullopt) {
        status.protection_state = 3;
        add_error_text(status, "Quarantine cannot be used: " + *failure);
    }
    return status;
}

}  // namespace zelk
