// The engine commands of the driver: one batch with one call each.
#include "core/logging.h"
#include "core/redaction.h"
#include "engine/epsdk_batch.h"
#include "engine/epsdk_scan_profile.h"
#include "engine/epsdk_wrapper.h"
#include "runtime/escaped_text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk {

namespace {

constexpr const char* kOnAccess = "FileScan.OnAccess";
constexpr const char* kGeneral = "Product.Configuration.General";
constexpr const char* kQuarantine = "FileScan.Quarantine";

const char* bool_text(bool v) { return v ? "true" : "false"; }

bool succeeded(const std::optional<BWResponseData>& reply) { return reply && reply->succeeded(); }

// A failed command is logged where it happened, at `level`, and answered with the same text.
std::unexpected<Error> command_failed(spdlog::logger& logger, spdlog::level::level_enum level, std::string reason) {
    logger.log(level, "{}", reason);
    return fail(std::move(reason));
}

// Whole seconds since 1970; a time before 1970 counts as 1970 and one past the range as its end (a plain
// conversion of such a value is undefined).
std::uint64_t whole_seconds(double t) {
    if (!(t > 0)) return 0;
    if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(t);
}

}  // namespace

std::optional<BWResponseData> EPSDKWrapper::run_command(const char* category, const char* method,
                                                        const nlohmann::json& input,
                                                        std::chrono::milliseconds timeout,
                                                        bool ignore_on_access_status, bool log_batch) {
    const std::string batch = build_batch_text(category, method, input);
    // A command's input can be long (the configured exclusions): bounded like a reply. The batch is built from
    // typed fields, so it holds no member the service could fill with a secret: shown as it is.
    if (log_batch) SPDLOG_LOGGER_DEBUG(logger_, "{}", escaped_excerpt(batch, kLoggedReplyBytes, batch.size()));
    return run_with_batch(batch, timeout, ignore_on_access_status);
}

void EPSDKWrapper::enable_on_access(std::function<void(bool)> completion) {
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->enable_attempt(1, std::move(completion));
        let_go(std::move(self));
    });
}

// Runs on the command queue. Between attempts no queue thread is held: the wait runs on the retry timer,
// which then submits the next attempt. A thread sleeping on the queue would keep every barrier queued
// meanwhile (the security task's refresh submits one every 10 seconds) waiting, and the next attempt,
// queued behind that barrier, would time out, and so would every later one.
void EPSDKWrapper::enable_attempt(int attempt, std::function<void(bool)> completion) {
    SPDLOG_LOGGER_INFO(logger_, "Attempting to enable onAccess. Try #{} out of {}", attempt, options_.enable_attempts);
    if (succeeded(run_command(kOnAccess, "SetEnabled", {{"status", true}}, options_.command_timeout, true))) {
        SPDLOG_LOGGER_INFO(logger_, "Successfully enabled OnAccess");
        set_on_access_status_value(ModuleStatus::Running);
        if (completion) completion(true);
        return;
    }
    const auto wait = options_.enable_retry_wait;
    SPDLOG_LOGGER_WARN(logger_, "Failed to enable OnAccess, trying again in {} seconds",
                       std::chrono::duration<double>(wait).count());
    retry_timer_->run_after(wait, [self = shared_from_this(), attempt, completion = std::move(completion)]() mutable {
        os::ConcurrentQueue& queue = *self->queue_;
        queue.async([self = std::move(self), attempt, completion = std::move(completion)]() mutable {
            if (attempt >= self->options_.enable_attempts) {
                SPDLOG_LOGGER_ERROR(self->logger_, "Failed to Enable OnAcess after several attempts");
                if (completion) completion(false);
            } else {
                self->enable_attempt(attempt + 1, std::move(completion));
            }
            let_go(std::move(self));
        });
    });
}

Result<void> EPSDKWrapper::disable_on_access() {
    if (succeeded(run_command(kOnAccess, "SetEnabled", {{"status", false}}, options_.command_timeout, false))) {
        SPDLOG_LOGGER_INFO(logger_, "Successfully disabled OnAccess");
        set_on_access_status_value(ModuleStatus::Disabled);
        return {};
    }
    return command_failed(*logger_, spdlog::level::warn, "Failed to disable OnAccess");
}

void EPSDKWrapper::enable_brightwall_ui(bool enabled) {
    const nlohmann::json console = {{"showAlerts", enabled}, {"showNotifications", enabled}, {"showTrayIcon", enabled}};
    if (succeeded(run_command(kGeneral, "SetConsoleSettings", {{"console", console}}, options_.command_timeout, false))) {
        SPDLOG_LOGGER_INFO(logger_, "Successfully configured UI enabled:{}", bool_text(enabled));
    } else {
        SPDLOG_LOGGER_WARN(logger_, "Failed to configure UI enabled:{}", bool_text(enabled));
    }
}

Result<void> EPSDKWrapper::apply_configuration(const OnAccessCfg& on_access) {
    const EPSDKScanProfile profile = make_scan_profile(on_access.cst_cfg);
    if (!succeeded(run_command(kOnAccess, "AddProfile", {{"profile", profile}}, options_.command_timeout, true, true))) {
        set_on_access_status_value(ModuleStatus::Error);
        return command_failed(*logger_, spdlog::level::err, "Add profile failed");
    }
    SPDLOG_LOGGER_INFO(logger_, "Successfully added profile");
    if (!succeeded(run_command(kOnAccess, "SetCurrentProfile", {{"currentProfileName", kEPSDKProfileName}},
                               options_.command_timeout, true, true))) {
        set_on_access_status_value(ModuleStatus::Error);
        return command_failed(*logger_, spdlog::level::err, "Failed to set configuration profile");
    }
    SPDLOG_LOGGER_INFO(logger_, "Successfully set configuration profile");
    set_on_access_status_value(ModuleStatus::Running);
    return update_exclusion_list(on_access.exclusions_cfg);
}

Result<void> EPSDKWrapper::update_exclusion_list(const Exclusions& exclusions) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : make_exclusion_list(exclusions)) list.push_back(e);
    if (succeeded(run_command(kOnAccess, "SetExclusions", {{"exclusions", std::move(list)}},
                              options_.exclusions_timeout, false, true))) {
        SPDLOG_LOGGER_INFO(logger_, "Successfully set allow (aka exclusion) list");
        return {};
    }
    return command_failed(*logger_, spdlog::level::err, "Failed to set allow (aka exclusion) list");
}

std::optional<std::vector<BWQuaratinedItem>> EPSDKWrapper::enum_quarantine(std::size_t requested) {
    const auto reply = run_command(kQuarantine, "Enum", {{"startIndex", 0}, {"requestedCount", requested}},
                                   options_.command_timeout, false);
    std::optional<std::string> failure;
    if (!reply) {
        SPDLOG_LOGGER_ERROR(logger_, "FileScan.Quarantine Enum result is null");
        failure = "FileScan.Quarantine Enum result is null";
    } else if (!reply->succeeded()) {
        SPDLOG_LOGGER_ERROR(logger_, "FileScan.Quarantine Enum failed with errorCode:{}", reply->errorCode());
        failure = fmt::format("FileScan.Quarantine Enum failed with errorCode:{}", reply->errorCode());
    }
    {
        std::lock_guard lk(quarantine_failure_mu_);
        quarantine_failure_ = failure;
        quarantine_total_.reset();
        if (!failure) {
            if (const auto total = reply->quarantineTotal()) {
                quarantine_total_ = static_cast<std::size_t>(*total);
            }
        }
    }
    if (failure) return std::nullopt;
    return reply->quarantinedItems().value_or(std::vector<BWQuaratinedItem>{});
}

std::optional<std::string> EPSDKWrapper::quarantine_failure() const {
    std::lock_guard lk(quarantine_failure_mu_);
    return quarantine_failure_;
}

std::optional<std::size_t> EPSDKWrapper::quarantine_total() const {
    std::lock_guard lk(quarantine_failure_mu_);
    return quarantine_total_;
}

std::vector<QuarantinedFile> EPSDKWrapper::quarantined_files(const std::vector<BWQuaratinedItem>& items) {
    std::vector<QuarantinedFile> files;
    files.reserve(items.size());
    for (const auto& item : items) {
        files.push_back(QuarantinedFile{item.itemId(), item.filePath(), whole_seconds(item.quarantinedTime()),
                                        item.threatName(), std::nullopt, item.exactPath()});
    }
    SPDLOG_LOGGER_INFO(logger_, "Fetched {} quarantined files", files.size());
    return files;
}

std::vector<QuarantinedFile> EPSDKWrapper::list_quarantined_files() {
    const auto items = enum_quarantine(0);
    return items ? quarantined_files(*items) : std::vector<QuarantinedFile>{};
}

std::vector<QuarantinedFile> EPSDKWrapper::list_newest_quarantined_files(std::size_t limit) {
    if (limit == 0) return list_quarantined_files();
    const auto page = enum_quarantine(limit);
    if (!page) return {};
    // Fewer than asked: that is all there is. A full page counts as the newest only when it goes from a later
    // time to an earlier one without ever rising.
    const auto later_first = [](const BWQuaratinedItem& a, const BWQuaratinedItem& b) {
        return a.quarantinedTime() > b.quarantinedTime();
    };
    if (page->size() < limit || (std::is_sorted(page->begin(), page->end(), later_first) &&
                                 page->front().quarantinedTime() > page->back().quarantinedTime())) {
        return quarantined_files(*page);
    }
    return list_quarantined_files();
}

Result<void> EPSDKWrapper::restore_from_quarantine(const std::string& id, bool delete_entry, bool overwrite) {
    const nlohmann::json context = {{"keepItemInQuarantine", !delete_entry},
                                    {"overwriteTarget", overwrite},
                                    {"restoreTarget", 0},
                                    {"excludeFromScanning", nlohmann::json::array({1, 2, 3})}};
    const auto reply = run_command(kQuarantine, "Restore", {{"itemIds", nlohmann::json::array({id})}, {"restoreContext", context}},
                                   options_.command_timeout, false);
    if (!reply) {
        return command_failed(*logger_, spdlog::level::err,
                      fmt::format("FileScan.Quarantine restore item with id:{} result is null", id));
    }
    // Where the restore kept what stood at the original path, which it would otherwise have written over.
    if (reply->note()) {
        SPDLOG_LOGGER_WARN(logger_, "FileScan.Quarantine restore item with id:{}: {}", id,
                           rt::escaped_text(*reply->note()));
    }
    if (!reply->succeeded()) {
        // The engine's reason goes with the failure: the caller reports it, and the log says it once.
        std::string text = fmt::format("FileScan.Quarantine restore item with id:{} failed with errorCode:{}", id,
                                       reply->errorCode());
        if (reply->reason()) text += ": " + rt::escaped_text(*reply->reason());
        return command_failed(*logger_, spdlog::level::err, std::move(text));
    }
    SPDLOG_LOGGER_INFO(logger_, "FileScan.Quarantine restore item with id:{} succeeded", id);
    return {};
}

}  // namespace zelk
