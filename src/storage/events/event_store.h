#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

// An event to store: its type id chooses the table. `journal_id` names its entry in the event journal, which
// leaves the journal in the same transaction that stores the event.
struct NewEvent {
    std::int32_t type_id = -1;
    std::string raw_event;
    std::int64_t timestamp_micro = 0;
    std::optional<std::int64_t> journal_id = std::nullopt;
};

// One fetched row. `table` is the index of the table it came from in EventStores' table order, set by
// EventStores: ids are counted per table, so only the pair names a row.
struct StoredEvent {
    std::int64_t id = 0;
    std::string raw_event;
    std::int64_t timestamp_micro = 0;
    std::int32_t table = 0;

    bool operator==(const StoredEvent&) const = default;
};

// One table of events waiting for upload.
class EventStore {
public:
    virtual ~EventStore() = default;
    virtual std::int32_t count() = 0;
    virtual bool empty() = 0;
    // The oldest rows, at most max_count of them, whose sizes add up to no more than max_total_size.
    virtual std::vector<StoredEvent> fetch(std::uint64_t max_count, std::uint64_t max_total_size) = 0;
    virtual void remove(std::vector<std::int64_t> ids) = 0;
    virtual void insert(std::int64_t timestamp_micro, const std::string& raw_event) = 0;
};

}  // namespace zelk
