/*
 * Spreads events over four SQLite tables by type id, hands them out in batches and deletes the
 * batches again. add_events opens a transaction and passes each event to store_one, which takes it
 * out of the journal and puts it in its table under a savepoint. fetch_events walks the tables
 * from next_table_, with one budget for the whole call, and marks each row with its table;
 * remove_events needs that mark to delete from the right one. Journal and tables must share a
 * connection, or the transaction would not cover both.
 */
#include "storage/events/event_stores.h"

#include <stdexcept>

#include <sqlite3.h>

#include "storage/events/event_journal.h"
#include "storage/events/sqlite_event_store.h"
#include "storage/sqlite_transaction.h"

namespace zelk {
namespace {

// Positions in EventStores::kTableNames: they index stores_ and are the values that
// StoredEvent::table carries, so both lists must keep the same order.
constexpr std::size_t kIncidents = 0;
constexpr std::size_t kEvents = 1;
constexpr std::size_t kEdrAlerts = 2;
constexpr std::size_t kOtherEvents = 3;

std::array<std::unique_ptr<EventStore>, EventStores::kTableCount> make_sqlite_stores(SqliteDb& db) {
    std::array<std::unique_ptr<EventStore>, EventStores::kTableCount> stores;
    for (std::size_t i = 0; i < EventStores::kTableCount; ++i) {
        stores[i] = std::make_unique<SqliteEventStore>(db, std::string(EventStores::kTableNames[i]));
    }
    return stores;
}

}  // namespace

EventStores::EventStores(SqliteDb& db)
    : db_(db),
      stores_(make_sqlite_stores(db)),
      savepoint_(db, "SAVEPOINT stored_event", true),
      release_(db, "RELEASE stored_event", true),
      rollback_to_(db, "ROLLBACK TO stored_event", true) {}

std::size_t EventStores::table_for_type(std::int32_t type_id) {
    switch (type_id) {
        case 15:
            return kIncidents;
        case 0:
        case 1:
        case 2:
        case 3:
        case 10:
        case 29:
            return kEvents;
        case 6:
            return kEdrAlerts;
        // An id without a case of its own, the default -1 included, still gets a table, so no
        // event is refused for its type.
        default:
            return kOtherEvents;
    }
}

void EventStores::add_event(std::int32_t type_id, const std::string& raw_event, std::int64_t timestamp_micro) {
    stores_[table_for_type(type_id)]->insert(timestamp_micro, raw_event);
}

bool EventStores::store_one(const NewEvent& event, EventJournal* journal) {
    // Checked before the savepoint is opened, so this throw leaves nothing to undo.
    if (event.journal_id && journal == nullptr) {
        throw std::invalid_argument("an event of the journal without the journal");
    }
    // The three savepoint statements are run again for each event, and a statement that has been
    // stepped must be reset before its next run.
    savepoint_.reset();
    savepoint_.step();
    try {
        // The entry goes first because the answer decides about the row: false means that it left
        // with an earlier store, and a second insert would duplicate the event. Without a journal
        // id the journal is not touched and may be null.
        const bool fresh = !event.journal_id || journal->remove(*event.journal_id);
        if (fresh) {
            add_event(event.type_id, event.raw_event, event.timestamp_micro);
        }
        // RELEASE inside a transaction only merges the changes into it; they reach the disk with
        // the caller's commit.
        release_.reset();
        release_.step();
        return fresh;
    } catch (const std::exception&) {
        // Undo this event alone; when SQLite has dropped the whole transaction there is nothing left to undo.
        if (sqlite3_get_autocommit(db_.handle()) == 0) {
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so it must be released
            // as well, or one more would stay behind for each failed event.
            rollback_to_.reset();
            rollback_to_.step();
            release_.reset();
            release_.step();
        }
        throw;
    }
}

AddEventsResult EventStores::add_events(const std::vector<NewEvent>& events, EventJournal* journal) {
    AddEventsResult result;
    if (events.empty()) {
        return result;
    }
    try {
        SqliteTransaction transaction(db_);
        for (std::size_t i = 0; i < events.size(); ++i) {
            try {
                if (!store_one(events[i], journal)) {
                    result.already_stored.push_back(i);
                }
            } catch (const std::exception& e) {
                if (!transaction.active()) {
                    throw;  // the rows before it went with the transaction
                }
                // The transaction is still open, so store_one has undone this event alone and the
                // loop can go on to the next.
                result.failures.push_back({i, e.what()});
            }
        }
        transaction.commit();
        return result;
    } catch (const std::exception&) {
        // No transaction to be had, or it was lost as a whole (full disk, I/O error): nothing of it is stored, so
        // each event goes on its own and those that can be stored are.
    }
    // Forgets what the lost pass noted, or an event could be listed twice.
    result = {};
    for (std::size_t i = 0; i < events.size(); ++i) {
        try {
            SqliteTransaction transaction(db_);
            const bool fresh = store_one(events[i], journal);
            transaction.commit();
            // Noted after the commit: if that throws, the position goes into the failures and not
            // into both lists.
            if (!fresh) {
                result.already_stored.push_back(i);
            }
        } catch (const std::exception& e) {
            result.failures.push_back({i, e.what()});
        }
    }
    return result;
}

bool EventStores::has_events() {
    for (auto& store : stores_) {
        if (!store->empty()) {
            return true;
        }
    }
    return false;
}

std::vector<StoredEvent> EventStores::fetch_events(std::uint64_t max_count, std::uint64_t max_total_size) {
    std::vector<StoredEvent> result;
    std::uint64_t count_left = max_count;
    std::uint64_t bytes_left = max_total_size;
    const std::size_t first = next_table_;
    for (;;) {
        auto rows = stores_[next_table_]->fetch(count_left, bytes_left);
        for (auto& row : rows) {
            // The subtraction is capped because the type is unsigned: below zero it would wrap
            // round to a huge budget.
            bytes_left -= std::min<std::uint64_t>(bytes_left, row.raw_event.size());
            row.table = static_cast<std::int32_t>(next_table_);
            result.push_back(std::move(row));
        }
        // Counted anew from all rows so far: with a maximum of 25 and 10 rows taken, the next
        // table may give 15.
        count_left = max_count - std::min<std::uint64_t>(max_count, result.size());
        // Moves on before the tests below, so a table that used up the budget is not the first one
        // of the next call.
        next_table_ = (next_table_ + 1) % kTableCount;
        // Fetched rows are still in their tables, so has_events is false here when all four are
        // empty; the call then ends after one table. Otherwise it ends when a budget is used up or
        // the round is back at its start.
        if (!has_events() || bytes_left == 0 || count_left == 0 || next_table_ == first) {
            return result;
        }
    }
}

void EventStores::remove_events(const std::vector<StoredEvent>& batch) {
    std::array<std::vector<std::int64_t>, kTableCount> ids;
    for (const auto& row : batch) {
        // Checked while the ids are sorted by table, before the transaction begins, so a bad row
        // means that nothing of the batch is deleted.
        if (row.table < 0 || static_cast<std::size_t>(row.table) >= kTableCount) {
            throw std::invalid_argument("stored event of an unknown table");
        }
        ids[static_cast<std::size_t>(row.table)].push_back(row.id);
    }
    if (batch.empty()) {
        return;
    }
    SqliteTransaction transaction(db_);
    for (std::size_t i = 0; i < kTableCount; ++i) {
        if (!ids[i].empty()) {
            stores_[i]->remove(std::move(ids[i]));
        }
    }
    transaction.commit();
}

std::int32_t EventStores::count() {
    std::int32_t total = 0;
    for (auto& store : stores_) {
        total += store->count();
    }
    return total;
}

}  // namespace zelk
