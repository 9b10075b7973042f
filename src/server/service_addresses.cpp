/*
 * Moves the running client to a new set of service addresses, either passed in or fetched for the
 * device's region. The regional path fetches, parses and only then hands over to the direct path,
 * so a failed fetch or parse leaves clients, tasks and the stored record as they were. The direct
 * path replaces the copy in memory first; the clients, the task messages and the final store all
 * read from that copy.
 */
#include "server/service_addresses.h"

#include "messages/endpoint_actions_messages.h"
#include "messages/self_update_messages.h"
#include "messages/telemetry_messages.h"
#include "server/region_urls.h"
#include "core/redaction.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

namespace zelk {

void update_service_urls(ServiceAddresses& addresses, EppServiceUrls urls, ServiceClients& clients,
                         const CommunicatorShared& shared, ITaskOperations& ops) {
    // `urls` is moved from here, so the steps below must read `in_force`, which refers to the
    // member.
    addresses.urls = std::move(urls);
    const auto& in_force = addresses.urls;
    shared.logger->debug("Got request to update service urls to {}",
                         body_excerpt(nlohmann::json(in_force).dump(), reply_model(Reply::region), kLoggedReplyBytes));
    clients.online->set_url(in_force.onlineServiceUrl + "/api/epp-online/endpoint");
    clients.config->set_url(in_force.configServiceUrl + "/api/epp-config");
    clients.log_upload->set_url(in_force.logUploadServiceUrl);
    ops.send_message_to_task(kTelemetryTaskName,
                             make_message<messages::telemetry::UpdateServiceUrl>(in_force.telemetryServiceUrl));
    ops.send_message_to_task(kSelfUpdateTaskName,
                             make_message<messages::self_update::UpdateServiceUrl>(in_force.clientUpgradeServiceUrl));
    ops.send_message_to_task(kEndpointActionsTaskName,
                             make_message<messages::endpoint_actions::UpdateServiceUrl>(
                                 in_force.certifiedRegistrationServiceUrl + "/api/endpoint-registration"));
    // Stores the bases without the joined paths. Coming last, it is skipped when an earlier step
    // throws, and the old record stays.
    addresses.unit.store(in_force);
}

void update_regional_urls(ServiceAddresses& addresses, Registration& registration, ServiceClients& clients,
                          const CommunicatorShared& shared, ITaskOperations& ops) {
    try {
        const auto urls = registration.get_regional_urls_using_cert();
        if (!urls) {
            shared.logger->error("Failed to update the regional URLs");
            return;
        }
        auto parsed = parse_region_urls(*urls);
        if (!parsed) {
            shared.logger->error("Failed to update the regional URLs with error {}", parsed.error().message);
            return;
        }
        update_service_urls(addresses, std::move(*parsed), clients, shared, ops);
    } catch (const std::exception& e) {
        // Also catches what update_service_urls throws, by which time the copy in memory may
        // already be the new one.
        shared.logger->error("Failed to update the regional URLs with error {}", e.what());
    }
}

}  // namespace zelk
