#include "server/cfg_update.h"

#include "actions/endpoint_actions_messages.h"
#include "engine/security/security_messages.h"
#include "selfupdate/self_update_messages.h"
#include "server/telemetry_messages.h"

#include <nlohmann/json.hpp>

namespace zelk {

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

void update_cfg_and_restart(ServerCommunicatorContext& ctx, ITaskOperations&) {
    ctx.logger->info("Configuration fetch is not available in this build; skipped");
}

void update_regional_urls(ServerCommunicatorContext& ctx, ITaskOperations&) {
    ctx.logger->info("Regional address refresh is not available in this build; skipped");
}

}  // namespace zelk
