#pragma once

#include "server/server_communicator_context.h"
#include "storage/events/event_list.h"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zelk {

// Event intake and upload of the server communicator.

// Largest compact JSON text of one event, and the byte budget of one upload batch.
inline constexpr std::size_t kMaxEventBatchBytes = 5242880;
inline constexpr std::size_t kMaxEventBatchCount = 25;

// Stores one event while the device is enrolled (certified); otherwise it is dropped. An event whose text is
// longer than one batch may hold is logged and dropped.
void add_event(ServerCommunicatorContext& ctx, std::int64_t time_micro, const nlohmann::json& event);
// Takes the events of one message and stores them with those still waiting, in one transaction, each checked like
// add_event. An event from the event journal leaves it with its row; one whose entry is gone was stored before and
// is not stored again. Events that cannot be stored (a full disk, a busy database) wait in memory for the next pass;
// beyond max_unstored_events later ones are dropped, counted and logged. A failure is logged once per episode.
void add_events(ServerCommunicatorContext& ctx, const EventList& events);
// Tries again to store the events that wait; false (with the reason in `error`) while some cannot be stored.
bool store_unstored_events(ServerCommunicatorContext& ctx, std::string& error);
// Once per pass: a failure starts an episode, logged at error; a success ends it.
void note_store_outcome(ServerCommunicatorContext& ctx, bool stored, const std::string& error);
// Whether an upload pass may start: events stored, the service reachable, the device enrolled.
bool should_send_events(ServerCommunicatorContext& ctx);
// One upload pass in batches; each accepted batch is removed, and so is a row that cannot be read (logged). A
// refused batch, a failure, an empty fetch or the pass's time limit ends it. True when every batch was accepted
// and nothing is left.
bool send_events(ServerCommunicatorContext& ctx);
// Uploads the events that wait in memory because the event journal did not take them, while the service is
// reachable and the device enrolled: each batch leaves memory once the service took it. True when nothing is left.
bool send_unjournaled_events(ServerCommunicatorContext& ctx);
// Moves the events of the legacy "cached_events.json" into the event tables; the file goes once they are stored.
void migrate_cached_events(ServerCommunicatorContext& ctx);
// Stores a core-dump event when the marker left by a crash exists, then removes the marker.
void check_core_dump_marker(ServerCommunicatorContext& ctx);

}  // namespace zelk
