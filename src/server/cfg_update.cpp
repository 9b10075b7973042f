/*
 * Gets the configuration from the service with a "getCfg" post and moves it into CfgState,
 * dropping exclusions that are not absolute paths on the way. A fetch yields a configuration only
 * when it differs from the one in force; otherwise both update functions leave the state alone.
 * update_cfg swaps it in memory and hands back the old one, leaving storing and announcing to
 * apply_cfg, while update_cfg_and_restart stores first, then swaps, announces and may ask for a
 * reset. Resetting sets profile id and version to -1, which makes the next fetched configuration
 * count as new.
 */
#include "server/cfg_update.h"

#include "core/http/json_request.h"
#include "core/http/server_response.h"
#include "core/redaction.h"
#include "core/utils.h"
#include "messages/security_messages.h"
#include "os/bounded_json.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace zelk {
namespace {

// Only absolute paths may be excluded: a relative one or an empty entry would match wherever the engine resolves it.
void keep_absolute_paths(spdlog::logger& logger, std::optional<std::vector<std::string>>& list) {
    // An absent list stays absent, while a list that loses all its entries becomes an empty one.
    if (!list) {
        return;
    }
    std::vector<std::string> kept;
    for (auto& entry : *list) {
        if (entry.starts_with('/')) {
            kept.push_back(std::move(entry));
        } else {
            logger.info("removing '{}' from exclusions", entry);
        }
    }
    *list = std::move(kept);
}

void filter_exclusions(spdlog::logger& logger, Exclusions& exclusions) {
    // File hashes and extensions are not paths and pass unfiltered.
    keep_absolute_paths(logger, exclusions.files);
    keep_absolute_paths(logger, exclusions.folders);
}

// The configuration from "getCfg" when it is new, with its exclusions filtered; nothing when the service refused
// or sent the one in force.
std::optional<Cfg> fetch_new_cfg(const Cfg& current, const CommunicatorShared& shared, HttpClient& config_client) {
    const auto user = shared.machine_info.logged_in_user();
    // The member is sent even when nobody is logged in, then as an empty string.
    const std::string body = dump_json(nlohmann::json{{"loggedInUser", user.value_or("")}});
    const HttpRequest request{
        .path = "getCfg", .log_content = true, .max_response_bytes = kMaxConfigurationReplyBytes};
    const auto response = config_client.send_body_request(request, HttpMethod::Post, body);
    const auto reply = parse_reply_json(response);
    // All three members are required, whatever "isSuccessful" says.
    const bool successful = reply.at("isSuccessful").get<bool>();
    const auto error = reply.at("error").get<std::string>();
    Cfg received = read_cfg(reply.at("cfg"), *shared.logger);
    if (!successful) {
        log_server_error(*shared.logger, error);
        return std::nullopt;
    }
    // Equality goes by profile id and version, so it does not matter that the current lists were
    // filtered and the received ones are not yet.
    if (received == current) {
        return std::nullopt;
    }
    shared.logger->info("Received new cfg! Profile: {} (id {}). version={}", received.profileName, received.profileId,
                     received.cfgVersion);
    if (received.onAccessCfg) {
        filter_exclusions(*shared.logger, received.onAccessCfg->exclusions_cfg);
    }
    if (received.onDemandScanCfg && received.onDemandScanCfg->exclusions_cfg) {
        filter_exclusions(*shared.logger, *received.onDemandScanCfg->exclusions_cfg);
    }
    return received;
}

}  // namespace

std::optional<Cfg> update_cfg(CfgState& cfg, const CommunicatorShared& shared, HttpClient& config_client) {
    auto received = fetch_new_cfg(cfg.current, shared, config_client);
    if (!received) {
        return std::nullopt;
    }
    return std::exchange(cfg.current, std::move(*received));
}

void update_cfg_and_restart(CfgState& cfg, const CommunicatorShared& shared, HttpClient& config_client,
                            ITaskOperations& ops) {
    auto received = fetch_new_cfg(cfg.current, shared, config_client);
    if (!received) {
        shared.logger->debug("No change detected in configuration from getCfg");
        return;
    }
    // Stored before it is adopted: held only in memory it would count as known and never be stored or announced.
    cfg.unit.store(*received);
    // The old one is kept because the reset decision below needs both global parts.
    const Cfg previous = std::exchange(cfg.current, std::move(*received));
    // No second write is asked for, as the unit was stored above.
    apply_cfg(cfg, ops, false);
    if (global_configuration_changed(previous.globalConfiguration, cfg.current.globalConfiguration)) {
        shared.logger->info("Global configuration on the new configuration has changed. initiating restart.");
        ops.request_reset();
    }
}

void clear_cfg(CfgState& cfg) {
    // When clearing throws, the current configuration stays as it was.
    cfg.unit.clear();
    reset_cfg(cfg);
}

void reset_cfg(CfgState& cfg) {
    cfg.current = Cfg{};
    cfg.current.profileId = -1;
    cfg.current.cfgVersion = -1;
}

void apply_cfg(CfgState& cfg, ITaskOperations& ops, bool store) {
    if (store) {
        // A store that throws ends the call before the message, so "security" is not told of a
        // configuration that was not saved.
        cfg.unit.store(cfg.current);
    }
    ops.send_message_to_task(kSecurityTaskName, make_message<messages::security::ConfigurationUpdated>());
}

void update_core_cfg(Registration& registration, AtomicUnitStorage<platform::at::CfgObject>& core_cfg,
                     const CommunicatorShared& shared) {
    auto seeds = registration.get_core_cfg();
    // Without seeds the unit keeps what it holds.
    if (!seeds) {
        shared.logger->warn("failed to update the core cfg");
        return;
    }
    core_cfg.store(platform::at::CfgObject{.anti_tamper_bypass_seeds = std::move(*seeds)});
}

}  // namespace zelk
