#include "server/cfg_update.h"

#include "messages/endpoint_actions_messages.h"
#include "messages/security_messages.h"
#include "messages/self_update_messages.h"
#include "core/http/json_request.h"
#include "core/utils.h"
#include "server/region_urls.h"
#include "messages/telemetry_messages.h"
#include "os/bounded_json.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace zelk {
namespace {

// Only absolute paths may be excluded: a relative one or an empty entry would match wherever the engine resolves it.
void keep_absolute_paths(ServerCommunicatorContext& ctx, std::optional<std::vector<std::string>>& list) {
    if (!list) {
        return;
    }
    std::vector<std::string> kept;
    for (auto& entry : *list) {
        if (entry.starts_with('/')) {
            kept.push_back(std::move(entry));
        } else {
            ctx.logger->info("removing '{}' from exclusions", entry);
        }
    }
    *list = std::move(kept);
}

void filter_exclusions(ServerCommunicatorContext& ctx, Exclusions& exclusions) {
    keep_absolute_paths(ctx, exclusions.files);
    keep_absolute_paths(ctx, exclusions.folders);
}

// The configuration from "getCfg" when it is new, with its exclusions filtered; nothing when the service refused
// or sent the one in force.
std::optional<Cfg> fetch_new_cfg(ServerCommunicatorContext& ctx) {
    const auto user = ctx.machine_info.logged_in_user();
    const std::string body = dump_json(nlohmann::json{{"loggedInUser", user.value_or("")}});
    const HttpRequest request{
        .path = "getCfg", .log_content = true, .max_response_bytes = kMaxConfigurationReplyBytes};
    const auto response = ctx.config_client->send_body_request(request, HttpMethod::Post, body);
    const auto reply = parse_reply_json(response);
    // All three members are required, whatever "isSuccessful" says.
    const bool successful = reply.at("isSuccessful").get<bool>();
    const auto error = reply.at("error").get<std::string>();
    Cfg received = reply.at("cfg").get<Cfg>();
    if (!successful) {
        ctx.logger->warn("Server returned error: {}", error);
        return std::nullopt;
    }
    if (received == ctx.current_cfg) {
        return std::nullopt;
    }
    ctx.logger->info("Received new cfg! Profile: {} (id {}). version={}", received.profileName, received.profileId,
                     received.cfgVersion);
    if (received.onAccessCfg) {
        filter_exclusions(ctx, received.onAccessCfg->exclusions_cfg);
    }
    if (received.onDemandScanCfg && received.onDemandScanCfg->exclusions_cfg) {
        filter_exclusions(ctx, *received.onDemandScanCfg->exclusions_cfg);
    }
    return received;
}

}  // namespace

std::optional<Cfg> update_cfg(ServerCommunicatorContext& ctx) {
    auto received = fetch_new_cfg(ctx);
    if (!received) {
        return std::nullopt;
    }
    return std::exchange(ctx.current_cfg, std::move(*received));
}

void update_cfg_and_restart(ServerCommunicatorContext& ctx, ITaskOperations& ops) {
    auto received = fetch_new_cfg(ctx);
    if (!received) {
        ctx.logger->debug("No change detected in configuration from getCfg");
        return;
    }
    // Stored before it is adopted: held only in memory it would count as known and never be stored or announced.
    ctx.units.cfg.store(*received);
    const Cfg previous = std::exchange(ctx.current_cfg, std::move(*received));
    apply_cfg(ctx, ops, false);
    if (global_configuration_changed(previous.globalConfiguration, ctx.current_cfg.globalConfiguration)) {
        ctx.logger->info("Global configuration on the new configuration has changed. initiating restart.");
        ops.request_reset();
    }
}

void clear_cfg(ServerCommunicatorContext& ctx) {
    ctx.units.cfg.clear();
    reset_cfg(ctx);
}

void reset_cfg(ServerCommunicatorContext& ctx) {
    ctx.current_cfg = Cfg{};
    ctx.current_cfg.profileId = -1;
    ctx.current_cfg.cfgVersion = -1;
}

void apply_cfg(ServerCommunicatorContext& ctx, ITaskOperations& ops, bool store) {
    if (store) {
        ctx.units.cfg.store(ctx.current_cfg);
    }
    ops.send_message_to_task(kSecurityTaskName, make_message<messages::security::ConfigurationUpdated>());
}

void update_core_cfg(ServerCommunicatorContext& ctx) {
    auto seeds = ctx.registration->get_core_cfg();
    if (!seeds) {
        ctx.logger->warn("failed to update the core cfg");
        return;
    }
    ctx.units.core_cfg.store(platform::at::CfgObject{.anti_tamper_bypass_seeds = std::move(*seeds)});
}

void update_service_urls(ServerCommunicatorContext& ctx, ITaskOperations& ops) {
    const auto& urls = ctx.service_urls;
    ctx.logger->debug("Got request to update service urls to {}", nlohmann::json(urls).dump());
    ctx.online_client->set_url(urls.onlineServiceUrl + "/api/epp-online/endpoint");
    ctx.config_client->set_url(urls.configServiceUrl + "/api/epp-config");
    ctx.log_upload_client->set_url(urls.logUploadServiceUrl);
    ops.send_message_to_task(kTelemetryTaskName,
                             make_message<messages::telemetry::UpdateServiceUrl>(urls.telemetryServiceUrl));
    ops.send_message_to_task(kSelfUpdateTaskName,
                             make_message<messages::self_update::UpdateServiceUrl>(urls.clientUpgradeServiceUrl));
    ops.send_message_to_task(kEndpointActionsTaskName,
                             make_message<messages::endpoint_actions::UpdateServiceUrl>(
                                 urls.certifiedRegistrationServiceUrl + "/api/endpoint-registration"));
    ctx.units.service_urls.store(urls);
}

void update_regional_urls(ServerCommunicatorContext& ctx, ITaskOperations& ops) {
    try {
        const auto urls = ctx.registration->get_regional_urls_using_cert();
        if (!urls) {
            ctx.logger->error("Failed to update the regional URLs");
            return;
        }
        auto parsed = parse_region_urls(*urls);
        if (!parsed) {
            throw std::runtime_error(parsed.error().message);
        }
        ctx.service_urls = std::move(*parsed);
        update_service_urls(ctx, ops);
    } catch (const std::exception& e) {
        ctx.logger->error("Failed to update the regional URLs with error {}", e.what());
    }
}

}  // namespace zelk
