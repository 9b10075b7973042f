#pragma once

#include "core/scheduler/task_operations.h"
#include "server/server_communicator_context.h"

#include <optional>

namespace zelk {

// Configuration and service-address operations of the server communicator.

// Fetches the configuration ("getCfg"); a new one (other profile id or version) has its file and folder exclusions
// that are not absolute paths removed and becomes current_cfg. Answers the configuration in force before, when a
// new one was adopted. Network and parse failures throw.
std::optional<Cfg> update_cfg(ServerCommunicatorContext& ctx);
// Fetches the configuration; a new one is stored, then adopted and announced to "security". When its global part
// changed, asks for a warm reset so that the settings take it up. A configuration that cannot be stored is not
// adopted: the next fetch tries it again.
void update_cfg_and_restart(ServerCommunicatorContext& ctx, ITaskOperations& ops);
// Clears "cfg.json", then resets current_cfg.
void clear_cfg(ServerCommunicatorContext& ctx);
// current_cfg becomes the empty configuration (profile -1, version -1), so the next one counts as new.
void reset_cfg(ServerCommunicatorContext& ctx);
// When `store`, writes current_cfg to "cfg.json"; then tells "security" that a configuration was adopted.
void apply_cfg(ServerCommunicatorContext& ctx, ITaskOperations& ops, bool store);
// Fetches the anti-tamper core configuration and stores it; a failure is logged.
void update_core_cfg(ServerCommunicatorContext& ctx);
// Points the clients at service_urls, tells the tasks that follow them, stores the addresses.
void update_service_urls(ServerCommunicatorContext& ctx, ITaskOperations& ops);
// Fetches the region's addresses with the client certificate and spreads them; addresses that are incomplete or
// not https (http only to a loopback host) change nothing.
void update_regional_urls(ServerCommunicatorContext& ctx, ITaskOperations& ops);

}  // namespace zelk
