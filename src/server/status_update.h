#pragma once

#include "core/scheduler/task_operations.h"
#include "server/server_communicator_context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// An old-protocol pending action as the service lists it.
struct OldEndpointAction {
    std::string id;
    std::string type;
    nlohmann::json params;
};
// Every key is required.
void from_json(const nlohmann::json& j, OldEndpointAction& action);

// Fills the report members that never change while the process runs.
void init_client_status(ServerCommunicatorContext& ctx);
// One status report and the notifications of its reply; throws when the report fails.
void send_status_update(ServerCommunicatorContext& ctx, ITaskOperations& ops);
// One notification word of the service; unknown words are ignored.
void process_notification(ServerCommunicatorContext& ctx, std::string_view keyword, ITaskOperations& ops);
// Acknowledges every listed old-protocol action as delivered (they are not run).
void process_endpoint_actions(ServerCommunicatorContext& ctx, const std::vector<OldEndpointAction>& actions);

void mark_endpoint_deleted(ServerCommunicatorContext& ctx, ITaskOperations& ops);
void enter_deleted_state(ServerCommunicatorContext& ctx, ITaskOperations& ops);
void mark_endpoint_wiped(ServerCommunicatorContext& ctx);
void enter_cert_expired_state(ServerCommunicatorContext& ctx, ITaskOperations& ops);
void resume_protecting_state(ServerCommunicatorContext& ctx, ITaskOperations& ops);

// An IPv4 text as one number, first byte most significant; nothing for empty or invalid text.
std::optional<std::uint32_t> convert_ip_to_uint(const std::optional<std::string>& text);

// Reports made by this process, failed ones included (paces the debug copy of the report).
int status_report_counter();

}  // namespace zelk
