#pragma once

// The event journal: events that the engine event intake has taken and the server communicator has not stored yet.
// The intake writes an engine event's events here before its handler returns, so a kill or a stop loses none; the
// security task's refresh forwards the entries; the server communicator removes each in the transaction that
// stores it in the event tables. Whatever a previous run left here is forwarded at the next start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/events/event_info.h"
#include "storage/events/event_store.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"

namespace zelk {

struct JournalEntry {
    std::int64_t id = 0;
    std::int32_t type_id = -1;
    std::int64_t timestamp_micro = 0;
    std::string raw_event;

    bool operator==(const JournalEntry&) const = default;
};

// The events of one engine event, and the engine's quarantine items that it reports (none for most events).
struct JournalGroup {
    std::vector<std::string> quarantine_items;
    std::vector<NewEvent> events;
};

// One table on a connection. Not locked: each user keeps an object of its own, used from one thread at a time.
class EventJournal {
public:
    static constexpr std::string_view kTableName = "event_journal";
    // The quarantine items whose detections were journaled: the engine reports an item again when it could not
    // note that it was handed over (a crash right after), and such a report is recognised here.
    static constexpr std::string_view kItemsTableName = "journaled_quarantine_items";
    // Items remembered, the newest: far more than the engine can hold undelivered at one crash.
    static constexpr std::int64_t kItemsKept = 20000;

    // The connection must outlive the object. The table and the statements are made at the first use, and again at
    // the next use when that failed: a database that cannot be written (a full disk) must not stop the start.
    explicit EventJournal(SqliteDb& db);

    // Writes the events in one transaction: on disk when the call returns. Answers their entry ids, in order, each
    // greater than every id given before. Throws, having written nothing, when the database does not take them.
    std::vector<std::int64_t> append(const std::vector<NewEvent>& events);
    // Writes the groups in one transaction, like append. A group whose quarantine items were all journaled before
    // writes nothing: answers, per group, whether it was written.
    std::vector<bool> append(const std::vector<JournalGroup>& groups);
    // Entries with an id above `after_id`, oldest first, at most `limit` of them.
    std::vector<JournalEntry> read_after(std::int64_t after_id, std::size_t limit);
    // False when the entry was not there (removed before).
    bool remove(std::int64_t id);
    std::int64_t count();

private:
    struct Statements {
        SqliteStatement insert;
        SqliteStatement read;
        SqliteStatement remove;
        SqliteStatement count;
        SqliteStatement item_known;
        SqliteStatement item_insert;
        SqliteStatement items_trim;
    };
    // Inside the open transaction.
    void insert_events(const std::vector<NewEvent>& events, std::vector<std::int64_t>* ids);
    Statements& statements();

    SqliteDb& db_;
    std::optional<Statements> statements_;
};

// An event made again from its journal entry: the JSON text written then, its type, its time and its entry id.
class JournaledEvent final : public EventInfo {
public:
    explicit JournaledEvent(JournalEntry entry);

    // The stored text parsed; a text that does not parse throws the JSON library's error.
    nlohmann::json to_json() const override;
    // The user was told when it happened.
    bool should_send_to_gui() const override { return false; }

    const std::string& raw_event() const { return raw_event_; }

private:
    std::string raw_event_;
};

}  // namespace zelk
