#pragma once

// The quarantine index in memory: for each item only its id, time, delivery state and the place of its record on
// disk (index_store.h), ordered by time. Not thread-safe.

#include "engine/standin/index_store.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk::standin {

class ItemTable {
public:
    // Time first, then the reverse of the order of addition, so that walking backwards gives the newest
    // first and equal times oldest first.
    using TimeKey = std::pair<double, std::uint64_t>;
    struct Slot {
        TimeKey key;
        IndexPlace place;
        bool undelivered = false;       // as it is now
        bool undelivered_text = false;  // as its stored record says
        bool path_unknown = false;      // taken back from its file without a record
    };

    ItemTable() = default;
    ItemTable(const ItemTable&) = delete;
    ItemTable& operator=(const ItemTable&) = delete;

    // Lists the item (in place of one of the same id) with its record at `place`.
    void insert(const QuarantineItem& item, const IndexPlace& place, bool undelivered);
    void erase(const std::string& id);
    // Notes a delivery; false when the item is not listed or was delivered already.
    bool set_delivered(const std::string& id);

    bool contains(const std::string& id) const { return slots_.count(id) != 0; }
    std::size_t size() const { return slots_.size(); }
    std::size_t undelivered() const { return undelivered_; }
    std::size_t path_unknown() const { return path_unknown_; }
    Slot* find(const std::string& id);
    const Slot* find(const std::string& id) const;
    const std::unordered_map<std::string, Slot>& slots() const { return slots_; }
    // Oldest first (equal times in the order they were added).
    const std::map<TimeKey, const std::string*>& by_time() const { return by_time_; }

private:
    std::uint64_t next_order_ = 0;
    std::size_t undelivered_ = 0;
    std::size_t path_unknown_ = 0;  // items whose original path is unknown
    std::unordered_map<std::string, Slot> slots_;
    std::map<TimeKey, const std::string*> by_time_;  // points at the keys of slots_
};

}  // namespace zelk::standin
