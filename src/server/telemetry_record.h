#pragma once

// The telemetry record as the collector expects it, built from the stored state and the machine facts.

#include "storage/status/db_updater_status.h"
#include "storage/status/security_task_status.h"
#include "storage/status/server_communicator_status.h"

#include "client_notifications.pb.h"

#include <string>

namespace zelk {

namespace telemetry_proto = ::proto::client_notifications;

// What the record says about this machine and build.
struct TelemetryFacts {
    std::string os_type;
    std::string os_version;
    std::string agent_version;  // "<short version>.<build number>"
};

telemetry_proto::EppConnectionState telemetry_connection_state(const ServerCommunicatorStatus& status);
// No snapshot (null) or a value the mapping does not know gives UNKNOWN_PROTECTION_STATE.
telemetry_proto::EppProtectionState telemetry_protection_state(const SecurityTaskStatus* security);

// A fresh record: fields that have no value are absent from the wire. Throws std::bad_optional_access when the
// status lacks "deleted" or "cert_expired".
telemetry_proto::EppClientNotifications build_telemetry_record(const ServerCommunicatorStatus& status,
                                                               const SecurityTaskStatus* security,
                                                               const DbUpdaterStatus* dus,
                                                               const TelemetryFacts& facts);

}  // namespace zelk
