#pragma once

#include "server/server_communicator_context.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace zelk {

// Event intake of the server communicator. Built so far: storing while enrolled. The upload, and the migration of
// the legacy event cache are logged and skipped.

// Stores one event while the device is enrolled; otherwise it is dropped.
void add_event(ServerCommunicatorContext& ctx, std::int64_t time_micro, const nlohmann::json& event);
// Whether stored events should be uploaded now.
bool should_send_events(ServerCommunicatorContext& ctx);
void send_events(ServerCommunicatorContext& ctx);
// Moves the events of the legacy "cached_events.json" into the event tables.
void migrate_cached_events(ServerCommunicatorContext& ctx);
// Stores a core-dump event when the marker left by a crash exists, then removes the marker.
void check_core_dump_marker(ServerCommunicatorContext& ctx);

}  // namespace zelk
