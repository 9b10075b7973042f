#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/events/event_store.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"

namespace zelk {

class EventJournal;

// An event of a list that could not be stored: its position in the list and why.
struct EventStoreFailure {
    std::size_t index = 0;
    std::string error;
};

// What became of a list: the events not stored, and those whose journal entry was gone already. An entry leaves
// the journal only with the event's row, so such an event was stored before and is not stored again.
struct AddEventsResult {
    std::vector<EventStoreFailure> failures;
    std::vector<std::size_t> already_stored;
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
    // event is tried; one that cannot be stored is answered and the others are kept. An event with a journal id
    // leaves `journal` (on the same connection) together with its row, or not at all.
    AddEventsResult add_events(const std::vector<NewEvent>& events, EventJournal* journal = nullptr);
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
    // One event inside the open transaction: its journal entry out and its row in, together or not at all.
    // False when the entry was gone already.
    bool store_one(const NewEvent& event, EventJournal* journal);

    SqliteDb& db_;
    std::array<std::unique_ptr<EventStore>, kTableCount> stores_;
    SqliteStatement savepoint_;
    SqliteStatement release_;
    SqliteStatement rollback_to_;
    std::size_t next_table_ = 0;
};

}  // namespace zelk
