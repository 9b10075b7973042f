#include "engine/standin/quarantine_index.h"

#include "engine/epsdk_api.h"
#include "engine/standin/checked_record.h"
#include "engine/standin/scan_again.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

namespace zelk::standin {

namespace {

using nlohmann::json;

std::string id_payload(const std::string& id) { return json(id).dump(-1, ' ', false, json::error_handler_t::replace); }

bool parse_id(std::string_view payload, std::string& id) {
    const json parsed = json::parse(payload, nullptr, false);
    if (!parsed.is_string()) return false;
    id = parsed.get<std::string>();
    return true;
}

}  // namespace

IndexStore::Reader QuarantineIndex::reader() {
    IndexStore::Reader r;
    r.listed = [this](const std::string& id) { return table_.contains(id); };
    r.snapshot_record = [this](const QuarantineItem& item, const IndexPlace& place) {
        table_.insert(item, place, item.undelivered);
    };
    r.log_kinds['A'] = [this](std::string_view payload, const IndexPlace& place) {
        QuarantineItem item;
        if (!item_record::parse_record(payload, item)) return false;
        table_.insert(item, place, item.undelivered);
        delivered_unknown_.erase(item.id);
        return true;
    };
    r.log_kinds['D'] = [this](std::string_view payload, const IndexPlace&) {
        std::string id;
        if (!parse_id(payload, id)) return false;
        table_.erase(id);
        removed_.insert(id);
        return true;
    };
    r.log_kinds['R'] = [this](std::string_view payload, const IndexPlace&) {
        std::string id;
        if (!parse_id(payload, id)) return false;
        if (!table_.contains(id)) {
            delivered_unknown_.insert(id);
        } else {
            table_.set_delivered(id);
        }
        return true;
    };
    return r;
}

int QuarantineIndex::open(int dir) {
    dir_ = dir;
    repair_ = Repair{};
    if (int rc = store_.load(dir_, reader(), repair_); rc != EPSDK_OK) return rc;
    // Nothing stays listed that points at no file.
    if (int rc = heal_listed(); rc != EPSDK_OK) return rc;
    if (store_.snapshot_damaged() || store_.log_damaged()) {
        return rebuild(store_.snapshot_damaged() && store_.has_snapshot(), store_.log_damaged());
    }
    // Dropped items go from the files too; records of the version before get their check. Should that fail
    // (the disk may be full), the next open does it again.
    if (repair_.dropped != 0 || store_.unchecked_records() != 0) {
        if (compact() == EPSDK_OK) repair_.rebuilt = repair_.rebuilt || repair_.dropped != 0;
    }
    return EPSDK_OK;
}

int QuarantineIndex::add(const std::vector<QuarantineItem>& items) {
    if (!store_.log_usable()) {
        if (int rc = compact(); rc != EPSDK_OK) return rc;
    }
    std::string lines;
    std::vector<std::uint64_t> starts;
    std::vector<std::string> texts;
    for (const auto& item : items) {
        texts.push_back(item_record::record_text(item));
        starts.push_back(lines.size() + checked_record::kLinePrefix);
        lines += checked_record::line('A', texts.back());
    }
    const std::uint64_t base = store_.log_size();
    if (int rc = store_.append(lines); rc != EPSDK_OK) return rc;
    for (std::size_t i = 0; i < items.size(); ++i) {
        table_.insert(items[i], IndexPlace{base + starts[i], static_cast<std::uint32_t>(texts[i].size()), true},
                      items[i].undelivered);
    }
    store_.count_log_records(items.size());
    compact_if_due();
    return EPSDK_OK;
}

int QuarantineIndex::remove(const std::string& id) {
    if (!contains(id)) return EPSDK_E_NOT_FOUND;
    if (!store_.log_usable()) {
        if (int rc = compact(); rc != EPSDK_OK) return rc;
    }
    if (int rc = store_.append(checked_record::line('D', id_payload(id))); rc != EPSDK_OK) return rc;
    table_.erase(id);
    ::unlinkat(dir_, id.c_str(), 0);
    item_record::remove_file(dir_, id);
    store_.count_log_records(1);
    compact_if_due();
    return EPSDK_OK;
}

int QuarantineIndex::mark_delivered(const std::vector<std::string>& ids) {
    std::string lines;
    std::vector<std::string> marked;
    for (const auto& id : ids) {
        const auto* slot = table_.find(id);
        if (slot == nullptr || !slot->undelivered) continue;
        lines += checked_record::line('R', id_payload(id));
        marked.push_back(id);
    }
    if (marked.empty()) return EPSDK_OK;
    if (!store_.log_usable()) {
        if (int rc = compact(); rc != EPSDK_OK) return rc;
    }
    if (int rc = store_.append(lines, false); rc != EPSDK_OK) return rc;
    // On the item files too: an item taken back from its file after the index lost its record is not reported
    // again.
    for (const auto& id : ids) item_record::mark_delivered(dir_, id);
    for (const auto& id : marked) table_.set_delivered(id);
    store_.count_log_records(marked.size());
    compact_if_due();
    return EPSDK_OK;
}

int QuarantineIndex::undelivered(std::vector<QuarantineItem>& out) const {
    out.clear();
    if (table_.undelivered() == 0) return EPSDK_OK;
    for (const auto& [key, id] : table_.by_time()) {
        const auto& slot = *table_.find(*id);
        if (!slot.undelivered) continue;
        QuarantineItem item;
        if (!read_item(slot, item)) return EPSDK_E_IO;
        out.push_back(std::move(item));
    }
    return EPSDK_OK;
}

bool QuarantineIndex::read_item(const ItemTable::Slot& slot, QuarantineItem& out) const {
    std::string text;
    if (!store_.read_place(slot.place, text) || !item_record::parse_record(text, out)) return false;
    out.undelivered = slot.undelivered;
    return true;
}

int QuarantineIndex::get(const std::string& id, QuarantineItem& out) const {
    const auto* slot = table_.find(id);
    if (slot == nullptr) return EPSDK_E_NOT_FOUND;
    return read_item(*slot, out) ? EPSDK_OK : EPSDK_E_IO;
}

int QuarantineIndex::list(std::uint64_t start, std::uint64_t count, std::vector<QuarantineItem>& out) const {
    out.clear();
    if (start >= table_.size()) return EPSDK_OK;
    const std::uint64_t left = table_.size() - start;
    out.reserve(count == 0 ? left : std::min(count, left));
    auto it = table_.by_time().rbegin();
    std::advance(it, static_cast<std::ptrdiff_t>(start));
    for (; it != table_.by_time().rend() && (count == 0 || out.size() < count); ++it) {
        QuarantineItem item;
        if (!read_item(*table_.find(*it->second), item)) return EPSDK_E_IO;
        out.push_back(std::move(item));
    }
    return EPSDK_OK;
}

int QuarantineIndex::compact() {
    std::vector<const std::string*> order;
    order.reserve(table_.size());
    for (const auto& [key, id] : table_.by_time()) order.push_back(id);
    std::vector<IndexPlace> places;
    const int rc = store_.write_snapshot(
        store_.generation() + 1, order.size(),
        [&](std::size_t i, std::string& text) {
            const auto& slot = *table_.find(*order[i]);
            if (slot.undelivered == slot.undelivered_text) return store_.read_place(slot.place, text);
            // Delivered since its record was written: the snapshot records that.
            QuarantineItem item;
            if (!read_item(slot, item)) return false;
            text = item_record::record_text(item);
            return true;
        },
        places);
    if (rc != EPSDK_OK) return rc;
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto& slot = *table_.find(*order[i]);
        slot.place = places[i];
        slot.undelivered_text = slot.undelivered;
    }
    // The old log is stale now; until a new one is in place nothing may be appended.
    store_.stop_log();
    return store_.start_log(store_.generation());
}

void QuarantineIndex::compact_if_due() {
    if (store_.log_records() <= std::max(compact_after_, table_.size())) return;
    if (compact() != EPSDK_OK && store_.log_usable()) {
        // Not now (the disk may be full): try again after as many changes more.
        store_.reset_log_records();
    }
}

int QuarantineIndex::heal_listed() {
    std::vector<std::string> gone;
    for (const auto& [id, slot] : table_.slots()) {
        struct stat st {};
        if (::fstatat(dir_, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode)) continue;
            // A link or another kind under the item's name: moved aside, never followed.
            if (!index_repair::set_aside(dir_, id, repair_)) return EPSDK_E_IO;
        } else if (errno != ENOENT) {
            return EPSDK_E_IO;
        }
        // Listed while its file still had its staging name (the rename was lost): the file is the item's.
        const std::string staged = id + kStagingSuffix;
        if (::fstatat(dir_, staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::renameat(dir_, staged.c_str(), dir_, id.c_str()) == 0) {
            ++repair_.healed;
            continue;
        }
        // Never quarantined, its detection never handed over: its original, still in place, is to be scanned
        // again, on record before the drop is. Should the note fail, the item stays listed until the next open.
        QuarantineItem item;
        if (slot.undelivered && read_item(slot, item) && item.exact_path) {
            if (!scan_again::note(dir_, id, item.path)) continue;
            ++repair_.scan_again;
        }
        // Removed, and the record of its removal lost (a restore's, say): nothing is left to list.
        gone.push_back(id);
    }
    if ((repair_.healed != 0 || repair_.scan_again != 0) && ::fsync(dir_) != 0) return EPSDK_E_IO;
    for (const auto& id : gone) table_.erase(id);
    repair_.dropped += gone.size();
    return EPSDK_OK;
}

int QuarantineIndex::rebuild(bool snapshot_damaged, bool log_damaged) {
    // The damaged files stay as they are under another name before anything replaces them.
    if (snapshot_damaged && !index_repair::set_aside(dir_, IndexStore::kSnapshotName, repair_)) return EPSDK_E_IO;
    if (log_damaged && store_.has_log() && !index_repair::set_aside(dir_, IndexStore::kLogName, repair_)) {
        return EPSDK_E_IO;
    }
    index_repair::prune_set_aside(dir_, table_.path_unknown() != 0, repair_);
    store_.take_log_generation();
    if (int rc = compact(); rc != EPSDK_OK) return rc;
    repair_.rebuilt = true;
    return EPSDK_OK;
}

}  // namespace zelk::standin
