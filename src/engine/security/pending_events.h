#pragma once

// The events that the engine event intake has taken and the security task's refresh has not forwarded yet. An engine
// event's events are written to the event journal before its handler returns, or, when the journal cannot take them,
// into the reserve file of the holder where they wait, so a kill or a stop loses none; the refresh forwards the
// journal's entries, those that a previous run left first.

#include "storage/events/event_journal.h"
#include "storage/events/event_list.h"
#include "storage/events/store_health.h"
#include "storage/events/unjournaled_events.h"
#include "storage/sqlite_db.h"

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

struct PendingEventsLimits {
    // Events kept in memory while the journal cannot be written, and user events waiting for the GUI; the oldest
    // are kept, later ones beyond the limit are dropped.
    std::size_t max_waiting = 2000;
    // Journal entries forwarded at one refresh.
    std::size_t max_forwarded = 1000;
};

class PendingEvents {
public:
    // `db` is the program's connection; it must stay open until detach. `health` is shared with the other writers
    // whose failures the security status shows.
    // `unjournaled` holds what the journal cannot take, shared with the server communicator, which uploads from it;
    // without one, a holder of max_waiting events of this object's own.
    PendingEvents(SqliteDb& db, StoreHealth& health, std::shared_ptr<spdlog::logger> logger,
                  PendingEventsLimits limits = {}, std::shared_ptr<UnjournaledEvents> unjournaled = nullptr);

    // The events of one engine event, from the engine's callback thread: journaled in one transaction before this
    // returns. When the journal cannot take them they wait in memory for the next refresh, which tries again.
    // Those meant for the user wait for the next refresh either way. `quarantine_items` are the engine's items that
    // the event reports: an event whose items were all taken before (the engine reports again what it could not
    // note as handed over) is kept once.
    void append(EventList events, std::vector<std::string> quarantine_items = {});

    struct Taken {
        EventList server;  // journal entries not forwarded yet by this object, oldest first
        EventList gui;     // the user's events in arrival order
    };
    // At a refresh: journals what waits in memory, then takes the journal entries not forwarded yet (each once per
    // object, at most max_forwarded) and the user's events.
    Taken take_all();

    // Once the task is gone: what waits in memory is journaled one last time, and the database is not touched again.
    void detach();

    // Events dropped because too many waited in memory for the journal.
    std::uint64_t dropped() const;
    // Events waiting in memory for the journal.
    std::size_t waiting() const;

private:
    // Under mutex_: writes what waits to the journal; false when it still cannot.
    bool journal_waiting();
    void note_failure(const std::exception& error);

    mutable std::mutex mutex_;
    StoreHealth& health_;
    std::shared_ptr<spdlog::logger> logger_;
    const PendingEventsLimits limits_;
    std::optional<EventJournal> journal_;  // empty once detached
    std::shared_ptr<UnjournaledEvents> waiting_;
    EventList user_events_;
    std::int64_t forwarded_up_to_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_while_waiting_ = 0;
    bool user_events_dropped_ = false;
};

}  // namespace zelk
