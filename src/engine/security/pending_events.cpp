/*
 * Carries events from the engine's callback thread to the refresh in two stages: append writes
 * them to the journal, or into the waiting holder when that fails, and take_all retries the holder
 * before it reads the journal from where it last stopped. Notifications for the user travel in a
 * separate in-memory list. One mutex guards the lists, the journal and the counters, and once
 * detach has emptied journal_, append and take_all leave the database alone.
 */
#include "engine/security/pending_events.h"

#include "core/logging.h"
#include "core/utils.h"
#include "storage/events/event_info.h"

#include <utility>

namespace zelk {

// The fallback holder is given logger_, not the parameter, which has been moved from by then; this
// relies on logger_ being declared before waiting_.
PendingEvents::PendingEvents(SqliteDb& db, StoreHealth& health, std::shared_ptr<spdlog::logger> logger,
                             PendingEventsLimits limits, std::shared_ptr<UnjournaledEvents> unjournaled)
    : health_(health),
      logger_(std::move(logger)),
      limits_(limits),
      journal_(std::in_place, db),
      waiting_(unjournaled ? std::move(unjournaled)
                           : std::make_shared<UnjournaledEvents>(
                                 logger_, UnjournaledEvents::Options{.max_events = limits.max_waiting})) {}

void PendingEvents::note_failure(const std::exception& error) {
    if (health_.failed(error.what())) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed to write to the event journal; events wait in memory until it can: {}",
                            error.what());
    }
}

void PendingEvents::append(EventList events, std::vector<std::string> quarantine_items) {
    // Made before the lock: the refresh never waits for this work.
    JournalGroup group{std::move(quarantine_items), {}};
    EventList user;
    for (const auto& event : events) {
        if (!event) {
            continue;
        }
        group.events.push_back(NewEvent{event->type_id(), dump_json(event->to_json()), event->time_micro()});
        if (event->should_send_to_gui()) {
            user.push_back(event);
        }
    }

    std::lock_guard lock(mutex_);
    // The holder is asked first, because the journal cannot know items that are still waiting to
    // be written to it.
    if (waiting_->holds_items(group.quarantine_items)) {
        SPDLOG_LOGGER_INFO(logger_, "The engine reported a quarantined item again; its detection is kept once");
        return;
    }
    const auto tell_user = [&] {
        for (auto& event : user) {
            if (user_events_.size() < limits_.max_waiting) {
                user_events_.push_back(std::move(event));
            } else if (!std::exchange(user_events_dropped_, true)) {
                SPDLOG_LOGGER_WARN(logger_, "{} user notifications wait already; later ones are dropped until the "
                                            "next refresh", limits_.max_waiting);
            }
        }
    };
    if (!journal_) {
        tell_user();
        SPDLOG_LOGGER_WARN(logger_, "An engine event after the security task ended is not kept");
        return;
    }
    // While events wait, new ones queue behind them: the engine's thread waits for at most one failed attempt per
    // episode, and the refresh retries.
    if (waiting_->empty()) {
        try {
            // The group is passed as a copy, since the code below still needs it for the holder
            // when the append throws. A false result means the repeated report is not kept, so the
            // user is not told again.
            const bool kept = journal_->append(std::vector<JournalGroup>{group}).front();
            if (kept) {
                tell_user();
            } else {
                SPDLOG_LOGGER_INFO(logger_, "The engine reported a quarantined item again; its detection is kept once");
            }
            if (health_.succeeded()) {
                SPDLOG_LOGGER_INFO(logger_, "The database takes writes again");
            }
            return;
        } catch (const std::exception& error) {
            note_failure(error);
        }
    }
    tell_user();
    const std::size_t count = group.events.size();
    if (!waiting_->add(std::move(group))) {
        dropped_ += count;
        dropped_while_waiting_ += count;
        SPDLOG_LOGGER_ERROR(logger_, "{} event(s) dropped: {} wait in memory for the event journal already ({} "
                                     "dropped since the daemon started)",
                            count, waiting_->size(), dropped_);
    }
}

bool PendingEvents::journal_waiting() {
    // Those the server communicator is uploading meanwhile are its own until it is done.
    const auto entries = waiting_->claim();
    if (entries.empty()) {
        return waiting_->empty();
    }
    std::vector<JournalGroup> groups;
    std::size_t count = 0;
    for (const auto& entry : entries) {
        groups.push_back(entry.group);
        count += entry.group.events.size();
    }
    try {
        // All claimed groups go into one append. The entries leave the holder only after it has
        // returned; on an exception the claim is released, so a later refresh can try them again.
        journal_->append(groups);
    } catch (const std::exception& error) {
        waiting_->release(entries);
        note_failure(error);
        return false;
    }
    waiting_->remove(entries);
    SPDLOG_LOGGER_INFO(logger_, "{} event(s) that waited in memory are in the event journal now ({} dropped meanwhile)",
                       count, dropped_while_waiting_);
    dropped_while_waiting_ = 0;
    if (health_.succeeded()) {
        SPDLOG_LOGGER_INFO(logger_, "The database takes writes again");
    }
    return true;
}

PendingEvents::Taken PendingEvents::take_all() {
    std::lock_guard lock(mutex_);
    Taken taken;
    taken.gui = std::exchange(user_events_, {});
    user_events_dropped_ = false;
    if (!journal_) {
        return taken;
    }
    // The result is not needed here: entries already in the journal are forwarded even when the
    // waiting ones still cannot be written.
    journal_waiting();
    try {
        // The position advances with each entry and starts at 0 in a new object, which is why
        // entries from an earlier run are read too. With 2500 entries and a limit of 1000, three
        // refreshes take 1000, 1000 and 500.
        for (auto& entry : journal_->read_after(forwarded_up_to_, limits_.max_forwarded)) {
            forwarded_up_to_ = entry.id;
            taken.server.push_back(std::make_shared<JournaledEvent>(std::move(entry)));
        }
    } catch (const std::exception& error) {
        // Read again at the next refresh, from where this one stopped.
        SPDLOG_LOGGER_WARN(logger_, "Failed to read the event journal: {}", error.what());
    }
    return taken;
}

void PendingEvents::detach() {
    std::lock_guard lock(mutex_);
    if (!journal_) {
        return;
    }
    if (!journal_waiting()) {
        // Kept in the holder's reserve file.
        SPDLOG_LOGGER_WARN(logger_, "{} event(s) still wait in memory for the event journal at the stop",
                           waiting_->size());
    }
    // Later appends still queue the user's notifications, but their events are not kept.
    journal_.reset();
}

std::uint64_t PendingEvents::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Does not take mutex_, so it need not wait for a journal write in progress; the waiting_ pointer
// is set in the constructor and not changed afterwards.
std::size_t PendingEvents::waiting() const { return waiting_->size(); }

}  // namespace zelk
