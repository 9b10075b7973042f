#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/events/event_store.h"
#include "storage/sqlite_db.h"

namespace zelk {

// An event to store: its type id chooses the table.
struct NewEvent {
    std::int32_t type_id = -1;
    std::string raw_event;
    std::int64_t timestamp_micro = 0;
};

// An event of a list that could not be stored: its position in the list and why.
struct EventStoreFailure {
    std::size_t index = 0;
    std::string error;
};

// The four event tables, chosen by type id, fetched in turn so that a flood of one kind cannot hold back
// the others. Not locked: the server communicator's thread owns it.
class EventStores {
public:
    static constexpr std::size_t kTableCount = 4;
    static constexpr std::array<std::string_view, kTableCount> kTableNames = {"incidents", "events", "edr_alerts",
                                                                              "other_events"};

    // Creates the tables when missing. The connection must outlive the object.
    explicit EventStores(SqliteDb& db);

    // Index of the table that receives events of this type id.
    static std::size_t table_for_type(std::int32_t type_id);

    void add_event(std::int32_t type_id, const std::string& raw_event, std::int64_t timestamp_micro);
    // Stores a list in one transaction: on disk together when the call returns, at the price of one sync. Every
    // event is tried; one that cannot be stored is answered and the others are kept.
    std::vector<EventStoreFailure> add_events(const std::vector<NewEvent>& events);
    bool has_events();
    // A batch across the tables, starting at the table after the one where the previous call stopped.
    // Removes nothing.
    std::vector<StoredEvent> fetch_events(std::uint64_t max_count, std::uint64_t max_total_size);
    // Deletes exactly the rows of an uploaded batch, each from the table it was fetched from, in one transaction.
    void remove_events(const std::vector<StoredEvent>& batch);
    std::int32_t count();

    // The table at which the next fetch starts.
    std::size_t next_table() const { return next_table_; }

private:
    SqliteDb& db_;
    std::array<std::unique_ptr<EventStore>, kTableCount> stores_;
    std::size_t next_table_ = 0;
};

}  // namespace zelk
