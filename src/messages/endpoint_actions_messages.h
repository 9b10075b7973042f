#pragma once

// The messages of the task "endpoint_actions" and their payloads.

#include "core/actions/action_model.h"
#include "core/scheduler/task_message.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::string_view kEndpointActionsTaskName = "endpoint_actions";

class IEndpointActionsMessage : public ITaskMessage {};

// UpdateStaleAction is handled but nothing in the program sends it.
enum class EndpointActionsMessageType : int {
    IterateActions = 0,
    FetchActions = 1,
    DelayAction = 2,
    UpdateStaleAction = 3,
    UpdateServiceUrl = 4,
};

// A carrying task's request to put its action back and start it later.
struct DelayActionData {
    std::string action_id;
    std::int64_t seconds = 0;
    // What the action waits for; the error it ends with when it waits too long.
    std::string reason = "the action cannot start yet";
};

namespace messages::endpoint_actions {
template <EndpointActionsMessageType V, typename Data = void>
using Message = TaskMessage<EndpointActionsMessageType, V, Data, IEndpointActionsMessage>;
using IterateActions = Message<EndpointActionsMessageType::IterateActions>;
using FetchActions = Message<EndpointActionsMessageType::FetchActions>;
using DelayAction = Message<EndpointActionsMessageType::DelayAction, DelayActionData>;
using UpdateStaleAction = Message<EndpointActionsMessageType::UpdateStaleAction, ActionEntry>;
using UpdateServiceUrl = Message<EndpointActionsMessageType::UpdateServiceUrl, std::string>;
}  // namespace messages::endpoint_actions

}  // namespace zelk
