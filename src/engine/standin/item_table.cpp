/*
 * Keeps items findable by id and walkable by time, with both maps and the two counters changed
 * together.
 */
#include "engine/standin/item_table.h"

namespace zelk::standin {

void ItemTable::insert(const QuarantineItem& item, const IndexPlace& place, bool undelivered) {
    erase(item.id);
    // The complement makes later additions smaller: the first gets 2^64-1, the second 2^64-2, so
    // at equal times a backward walk meets the first one first.
    const TimeKey key{item.time, ~next_order_++};
    const bool path_unknown = item.path.empty();
    auto [it, inserted] = slots_.emplace(item.id, Slot{key, place, undelivered, undelivered, path_unknown});
    // Rehashing leaves the map's keys where they are, so this pointer holds until the slot is
    // erased.
    by_time_.emplace(key, &it->first);
    if (undelivered) ++undelivered_;
    if (path_unknown) ++path_unknown_;
}

void ItemTable::erase(const std::string& id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    if (it->second.undelivered) --undelivered_;
    if (it->second.path_unknown) --path_unknown_;
    // Goes first, while the slot still holds the key.
    by_time_.erase(it->second.key);
    slots_.erase(it);
}

bool ItemTable::set_delivered(const std::string& id) {
    auto it = slots_.find(id);
    if (it == slots_.end() || !it->second.undelivered) return false;
    it->second.undelivered = false;
    --undelivered_;
    return true;
}

ItemTable::Slot* ItemTable::find(const std::string& id) {
    auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : &it->second;
}

const ItemTable::Slot* ItemTable::find(const std::string& id) const {
    auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : &it->second;
}

}  // namespace zelk::standin
