#pragma once

#include "core/scheduler/task_operations.h"
#include "server/server_communicator_context.h"

namespace zelk {

// Configuration and service-address operations of the server communicator. Built so far: what the task's own
// steps need (reset, apply, core configuration, spreading the addresses); the periodic configuration fetch and
// the regional address refresh are logged and skipped.

// current_cfg becomes the empty configuration (profile -1, version -1), so the next one counts as new.
void reset_cfg(ServerCommunicatorContext& ctx);
// When `store`, writes current_cfg to "cfg.json"; then tells "security" that a configuration was adopted.
void apply_cfg(ServerCommunicatorContext& ctx, ITaskOperations& ops, bool store);
// Fetches the anti-tamper core configuration and stores it; a failure is logged.
void update_core_cfg(ServerCommunicatorContext& ctx);
// Points the clients at service_urls, tells the tasks that follow them, stores the addresses.
void update_service_urls(ServerCommunicatorContext& ctx, ITaskOperations& ops);
// Not built yet: logged and skipped.
void update_cfg_and_restart(ServerCommunicatorContext& ctx, ITaskOperations& ops);
void update_regional_urls(ServerCommunicatorContext& ctx, ITaskOperations& ops);

}  // namespace zelk
