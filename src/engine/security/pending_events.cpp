#include "engine/security/pending_events.h"

#include "core/logging.h"
#include "core/utils.h"
#include "storage/events/event_info.h"

#include <utility>

namespace zelk {

PendingEvents::PendingEvents(SqliteDb& db, StoreHealth& health, std::shared_ptr<spdlog::logger> logger,
                             PendingEventsLimits limits)
    : health_(health), logger_(std::move(logger)), limits_(limits), journal_(std::in_place, db) {}

void PendingEvents::note_failure(const std::exception& error) {
    if (health_.failed(error.what())) {
        SPDLOG_LOGGER_ERROR(logger_, "Failed to write to the event journal; events wait in memory until it can: {}",
                            error.what());
    }
}

void PendingEvents::append(EventList events) {
    // Made before the lock: the refresh never waits for this work.
    std::vector<NewEvent> records;
    EventList user;
    for (const auto& event : events) {
        if (!event) {
            continue;
        }
        records.push_back(NewEvent{event->type_id(), dump_json(event->to_json()), event->time_micro()});
        if (event->should_send_to_gui()) {
            user.push_back(event);
        }
    }

    std::lock_guard lock(mutex_);
    for (auto& event : user) {
        if (user_events_.size() < limits_.max_waiting) {
            user_events_.push_back(std::move(event));
        } else if (!std::exchange(user_events_dropped_, true)) {
            SPDLOG_LOGGER_WARN(logger_, "{} user notifications wait already; later ones are dropped until the next "
                                        "refresh", limits_.max_waiting);
        }
    }
    if (!journal_) {
        SPDLOG_LOGGER_WARN(logger_, "An engine event after the security task ended is not kept");
        return;
    }
    // While events wait, new ones queue behind them: the engine's thread waits for at most one failed attempt per
    // episode, and the refresh retries.
    if (waiting_.empty()) {
        try {
            journal_->append(records);
            if (health_.succeeded()) {
                SPDLOG_LOGGER_INFO(logger_, "The database takes writes again");
            }
            return;
        } catch (const std::exception& error) {
            note_failure(error);
        }
    }
    std::size_t dropped = 0;
    for (auto& record : records) {
        if (waiting_.size() < limits_.max_waiting) {
            waiting_.push_back(std::move(record));
        } else {
            ++dropped;
        }
    }
    if (dropped > 0) {
        dropped_ += dropped;
        dropped_while_waiting_ += dropped;
        SPDLOG_LOGGER_ERROR(logger_, "{} event(s) dropped: {} wait in memory for the event journal already ({} "
                                     "dropped since the daemon started)",
                            dropped, waiting_.size(), dropped_);
    }
}

bool PendingEvents::journal_waiting() {
    if (waiting_.empty()) {
        return true;
    }
    try {
        journal_->append(waiting_);
    } catch (const std::exception& error) {
        note_failure(error);
        return false;
    }
    SPDLOG_LOGGER_INFO(logger_, "{} event(s) that waited in memory are in the event journal now ({} dropped meanwhile)",
                       waiting_.size(), dropped_while_waiting_);
    waiting_.clear();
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
    journal_waiting();
    try {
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
        SPDLOG_LOGGER_ERROR(logger_, "{} event(s) that waited in memory for the event journal are lost",
                            waiting_.size());
    }
    journal_.reset();
}

std::uint64_t PendingEvents::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t PendingEvents::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace zelk
