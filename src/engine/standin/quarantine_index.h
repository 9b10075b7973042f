#pragma once

#include "engine/standin/index_repair.h"
#include "engine/standin/index_store.h"
#include "engine/standin/item_record.h"
#include "engine/standin/item_table.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zelk::standin {

// The list of quarantined items, kept in the quarantine folder in a snapshot and a log (index_store.h), held in
// memory as the id, time and place on disk of each item (item_table.h); records are read back when listed.
// The log's records, each a checked line:
//   A <item record>  the item is listed (in place of one of the same id)
//   D "<id>"         the item is removed
//   R "<id>"         the item's detection was handed over; written without a sync, since one lost with a crash
//                    only reports the detection twice
// Damage costs only the records it hit (index_repair.h): the good records of both files are applied, the damaged
// files are kept aside, and a sound snapshot and an empty log are written from what was good. Items whose record
// was lost are taken back by the quarantine from their files (item_record.h).
// Not thread-safe: the quarantine serialises its calls.
// An item file until its batch is committed: "<id>.staging".
constexpr const char* kStagingSuffix = ".staging";

class QuarantineIndex {
public:
    // The log is folded into the snapshot once it holds more changes than this and than there are items, so
    // a rewrite's cost spreads over at least as many changes as it copies items.
    static constexpr std::size_t kCompactAfter = 1024;
    static constexpr std::size_t kKeptCopies = index_repair::kKeptCopies;
    static constexpr std::uint64_t kKeptBytes = index_repair::kKeptBytes;
    using Repair = IndexRepair;

    explicit QuarantineIndex(std::size_t compact_after = kCompactAfter) : compact_after_(compact_after) {}
    QuarantineIndex(const QuarantineIndex&) = delete;
    QuarantineIndex& operator=(const QuarantineIndex&) = delete;

    // Loads the index of the folder open as `dir` (the caller keeps it open while this lives), repairing a
    // damaged one. Returns an EPSDK result code: an error only when the folder cannot be read or written, never
    // because of a record.
    int open(int dir);
    const Repair& repair() const { return repair_; }
    // What the load saw of items that no record lists now: removed ones (their files are not needed), and
    // ones whose delivery was noted. Kept until forget_load_notes().
    bool removed_at_load(const std::string& id) const { return removed_.count(id) != 0; }
    bool delivery_noted(const std::string& id) const { return delivered_unknown_.count(id) != 0; }
    void forget_load_notes() {
        removed_.clear();
        delivered_unknown_.clear();
    }
    // Items taken back from their files after the load: counted in the repair.
    void note_recovered(std::size_t from_copy, std::size_t from_file) {
        repair_.recovered += from_copy;
        repair_.unknown_path += from_file;
    }
    void note_removed_unlisted(std::size_t count) { repair_.removed_unlisted += count; }
    // Keeps a file of the folder that is damage (a link or another kind under an item's name) under another name,
    // named in the repair.
    bool set_aside(const std::string& name) { return index_repair::set_aside(dir_, name, repair_); }

    bool contains(const std::string& id) const { return table_.contains(id); }
    std::size_t size() const { return table_.size(); }

    // Records the items in one append; once it returned EPSDK_OK they survive a crash.
    int add(const std::vector<QuarantineItem>& items);
    // Records the removal and removes the item's file (and its record copy) before the log can be folded, so
    // that no file outlives the record of its removal.
    int remove(const std::string& id);
    // Notes that the items' detections were handed over; unknown or delivered ids are skipped.
    int mark_delivered(const std::vector<std::string>& ids);
    // Items whose detection was not handed over yet, oldest first.
    int undelivered(std::vector<QuarantineItem>& out) const;
    // EPSDK_E_NOT_FOUND for an unknown id.
    int get(const std::string& id, QuarantineItem& out) const;
    // Most recently quarantined first (equal times in the order they were added), from `start`; `count` 0
    // means all.
    int list(std::uint64_t start, std::uint64_t count, std::vector<QuarantineItem>& out) const;

private:
    // The handlers of the log's records, one per kind.
    IndexStore::Reader reader();
    // Keeps the damaged files and writes a sound index.
    int rebuild(bool snapshot_damaged, bool log_damaged);
    // Listed items without their file: one found under its staging name is given its item name, any other is
    // dropped.
    int heal_listed();
    // Rewrites the snapshot with every item and starts an empty log.
    int compact();
    void compact_if_due();
    bool read_item(const ItemTable::Slot& slot, QuarantineItem& out) const;

    const std::size_t compact_after_;
    int dir_ = -1;
    IndexStore store_;
    ItemTable table_;
    Repair repair_;
    std::unordered_set<std::string> delivered_unknown_;  // R records of ids that no sound record lists
    std::unordered_set<std::string> removed_;            // D records seen at the load
};

}  // namespace zelk::standin
