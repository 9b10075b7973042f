#include "storage/events/event_stores.h"

#include <stdexcept>

#include "storage/events/sqlite_event_store.h"
#include "storage/sqlite_transaction.h"

namespace zelk {
namespace {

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

EventStores::EventStores(SqliteDb& db) : db_(db), stores_(make_sqlite_stores(db)) {}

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
        default:
            return kOtherEvents;
    }
}

void EventStores::add_event(std::int32_t type_id, const std::string& raw_event, std::int64_t timestamp_micro) {
    stores_[table_for_type(type_id)]->insert(timestamp_micro, raw_event);
}

std::vector<EventStoreFailure> EventStores::add_events(const std::vector<NewEvent>& events) {
    std::vector<EventStoreFailure> failures;
    if (events.empty()) {
        return failures;
    }
    try {
        SqliteTransaction transaction(db_);
        for (std::size_t i = 0; i < events.size(); ++i) {
            try {
                add_event(events[i].type_id, events[i].raw_event, events[i].timestamp_micro);
            } catch (const std::exception& e) {
                if (!transaction.active()) {
                    throw;  // the rows before it went with the transaction
                }
                failures.push_back({i, e.what()});
            }
        }
        transaction.commit();
        return failures;
    } catch (const std::exception&) {
        // No transaction to be had, or it was lost as a whole (full disk, I/O error): nothing of it is stored, so
        // each event goes on its own and those that can be stored are.
    }
    failures.clear();
    for (std::size_t i = 0; i < events.size(); ++i) {
        try {
            add_event(events[i].type_id, events[i].raw_event, events[i].timestamp_micro);
        } catch (const std::exception& e) {
            failures.push_back({i, e.what()});
        }
    }
    return failures;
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
            bytes_left -= std::min<std::uint64_t>(bytes_left, row.raw_event.size());
            row.table = static_cast<std::int32_t>(next_table_);
            result.push_back(std::move(row));
        }
        count_left = max_count - std::min<std::uint64_t>(max_count, result.size());
        next_table_ = (next_table_ + 1) % kTableCount;
        if (!has_events() || bytes_left == 0 || count_left == 0 || next_table_ == first) {
            return result;
        }
    }
}

void EventStores::remove_events(const std::vector<StoredEvent>& batch) {
    std::array<std::vector<std::int64_t>, kTableCount> ids;
    for (const auto& row : batch) {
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
