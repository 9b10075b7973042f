#pragma once

#include "core/error.h"
#include "core/settings/cfg.h"
#include "server/server_communicator_shared.h"
#include "storage/events/client_status.h"
#include "storage/events/event_journal.h"
#include "storage/events/event_list.h"
#include "storage/events/event_stores.h"
#include "storage/events/store_health.h"
#include "storage/events/unjournaled_events.h"
#include "storage/sqlite_db.h"
#include "storage/status/server_communicator_status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk {

// Event intake and upload of the server communicator.

// Largest compact JSON text of one event, and the byte budget of one upload batch.
inline constexpr std::size_t kMaxEventBatchBytes = 5242880;
inline constexpr std::size_t kMaxEventBatchCount = 25;

// The events on their way to the service.
struct EventUploadState {
    EventUploadState(SqliteDb& database, std::size_t max_unstored, std::shared_ptr<UnjournaledEvents> unjournaled,
                     std::chrono::seconds pass_limit, std::filesystem::path core_dumps_folder);

    EventStores stores;
    // The engine's events wait here until they are stored; each leaves it with its row's transaction.
    EventJournal journal;
    // Events not stored yet because the database did not take them (a full disk, a lock held too long); tried again
    // at every pass, oldest first.
    EventList unstored;
    std::size_t max_unstored;
    std::uint64_t dropped = 0;
    // Rows of a batch the service took whose removal failed: removed before anything is sent again, since sending
    // them again would hand the service the same events twice.
    std::vector<StoredEvent> uploaded_unremoved;
    // Events that the engine event intake could not journal: uploaded from memory while the database takes no
    // writes and the service is reachable. May be null.
    std::shared_ptr<UnjournaledEvents> unjournaled;
    // An upload pass goes on while less than this has passed since it began.
    std::chrono::seconds pass_limit;
    // Whether the task's writes (its status, the events) succeed; a failure is logged once per episode.
    StoreHealth store_health;
    // Where a crash leaves its marker.
    std::filesystem::path core_dumps_folder;
};

// Where the events go and what a batch tells of the endpoint: the task's status (enrolled, connected), the report's
// endpoint facts and the configuration in force.
struct EventUploadTarget {
    HttpClient& online_client;
    const ServerCommunicatorStatus& status;
    const EndpointInfo& endpoint;
    const Cfg& cfg;
};

// Stores one event while the device is enrolled (certified); otherwise it is dropped. An event whose text is
// longer than one batch may hold is logged and dropped.
void add_event(EventUploadState& events, const ServerCommunicatorStatus& status, const CommunicatorShared& shared,
               std::int64_t time_micro, const nlohmann::json& event);
// Takes the events of one message and stores them with those still waiting, in one transaction, each checked like
// add_event. An event from the event journal leaves it with its row; one whose entry is gone was stored before and
// is not stored again. Events that cannot be stored (a full disk, a busy database) wait in memory for the next pass;
// beyond max_unstored later ones are dropped, counted and logged. A failure is logged once per episode.
void add_events(EventUploadState& events, const ServerCommunicatorStatus& status, const CommunicatorShared& shared,
                const EventList& list);
// Tries again to store the events that wait; fails with the reason while some cannot be stored.
Result<void> store_unstored_events(EventUploadState& events, const ServerCommunicatorStatus& status,
                                   const CommunicatorShared& shared);
// Once per pass: a failure starts an episode, logged at error; a success ends it.
void note_store_outcome(EventUploadState& events, const CommunicatorShared& shared, const Result<void>& stored);
// Whether an upload pass may start: events stored, the service reachable, the device enrolled.
bool should_send_events(EventUploadState& events, const ServerCommunicatorStatus& status,
                        const CommunicatorShared& shared);
// One upload pass in batches; each accepted batch is removed, and so is a row that cannot be read (logged). A
// refused batch, a failure, an empty fetch or the pass's time limit ends it, with the reason, and leaves events to
// send; it succeeds when every batch was accepted and nothing is left.
Result<void> send_events(EventUploadState& events, const EventUploadTarget& target, const CommunicatorShared& shared);
// Uploads the events that wait in memory because the event journal did not take them, while the service is
// reachable and the device enrolled: each batch leaves memory once the service took it. Succeeds when nothing is
// left.
Result<void> send_unjournaled_events(EventUploadState& events, const EventUploadTarget& target,
                                     const CommunicatorShared& shared);
// Moves the events of the legacy "cached_events.json" of `data_folder` into the event tables; the file goes once
// they are stored.
void migrate_cached_events(EventUploadState& events, const ServerCommunicatorStatus& status,
                           const CommunicatorShared& shared, const std::filesystem::path& data_folder);
// Stores a core-dump event when the marker left by a crash exists, then removes the marker.
void check_core_dump_marker(EventUploadState& events, const ServerCommunicatorStatus& status,
                            const CommunicatorShared& shared);

}  // namespace zelk
