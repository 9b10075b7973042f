/*
 * Gives the telemetry task its name and its two message types, one alias for each enum value.
 */
#pragma once

// The messages of the task "telemetry".

#include "core/scheduler/task_message.h"

#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::string_view kTelemetryTaskName = "telemetry";

class ITelemetryMessage : public ITaskMessage {};

enum class TelemetryMessageType : int {
    SendTelemetry = 0,
    UpdateServiceUrl = 1,
};

namespace messages::telemetry {
// Data stays void for a message without a payload, as in SendTelemetry; UpdateServiceUrl carries a
// string.
template <TelemetryMessageType V, typename Data = void>
using Message = TaskMessage<TelemetryMessageType, V, Data, ITelemetryMessage>;
using SendTelemetry = Message<TelemetryMessageType::SendTelemetry>;
using UpdateServiceUrl = Message<TelemetryMessageType::UpdateServiceUrl, std::string>;
}  // namespace messages::telemetry

}  // namespace zelk
