#pragma once

#include "core/scheduler/task_operations.h"
#include "server/cfg_update.h"
#include "server/server_communicator_shared.h"
#include "storage/events/client_status.h"
#include "storage/status/db_updater_status.h"
#include "storage/status/security_task_status.h"
#include "storage/status/self_update_task_status.h"
#include "storage/status/server_communicator_status.h"
#include "storage/unit_storage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The status report: the task's stored status, the report sent from it, the units it reads and the report's periods.
struct StatusReporting {
    AtomicUnitStorage<ServerCommunicatorStatus>& unit;
    AtomicUnitStorage<SecurityTaskStatus>& security_status;
    AtomicUnitStorage<DbUpdaterStatus>& dus;
    AtomicUnitStorage<SelfUpdateTaskStatus>& self_update_status;
    ServerCommunicatorStatus status{};
    ClientStatus client_status{};
    // Reports failed in a row.
    std::uint64_t failures = 0;
    std::int64_t deleted_period_hours = 24;
    // The report has no period once the client certificate has expired.
    std::optional<std::int64_t> expired_period{};
    int period_sec;
};

// An old-protocol pending action as the service lists it.
struct OldEndpointAction {
    std::string id;
    std::string type;
    nlohmann::json params;
};
// Every key is required.
void from_json(const nlohmann::json& j, OldEndpointAction& action);

// Fills the report members that never change while the process runs.
void init_client_status(StatusReporting& report, MachineInfo& machine_info);
// One status report, with the configuration in force; answers the notification words of its reply. Throws when
// the report fails.
std::vector<std::string> send_status_update(StatusReporting& report, const CommunicatorShared& shared,
                                            HttpClient& online_client, const Cfg& current_cfg);
// Fetches the old-protocol action list and acknowledges every action on it as delivered (they are not run).
void acknowledge_old_actions(HttpClient& config_client, const CommunicatorShared& shared);
// Acknowledges every listed old-protocol action as delivered.
void process_endpoint_actions(HttpClient& config_client, const CommunicatorShared& shared,
                              const std::vector<OldEndpointAction>& actions);

// The states that detach the device from its account drop the configuration in force.
void mark_endpoint_deleted(StatusReporting& report, CfgState& cfg, const CommunicatorShared& shared,
                           ITaskOperations& ops);
void enter_deleted_state(StatusReporting& report, CfgState& cfg, const CommunicatorShared& shared,
                         ITaskOperations& ops);
void mark_endpoint_wiped(StatusReporting& report, CfgState& cfg, AtomicUnitStorage<platform::at::CfgObject>& core_cfg);
// The client certificate has run out: marked in the status, then the certificate-expired state.
void mark_certificate_expired(StatusReporting& report, CfgState& cfg, const CommunicatorShared& shared,
                              ITaskOperations& ops);
void enter_cert_expired_state(StatusReporting& report, CfgState& cfg, const CommunicatorShared& shared,
                              ITaskOperations& ops);
void resume_protecting_state(StatusReporting& report, const CommunicatorShared& shared, ITaskOperations& ops);

// An IPv4 text as one number, first byte most significant; nothing for empty or invalid text.
std::optional<std::uint32_t> convert_ip_to_uint(const std::optional<std::string>& text);

// Reports made by this process, failed ones included (paces the debug copy of the report).
int status_report_counter();

}  // namespace zelk
