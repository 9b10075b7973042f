#pragma once

#include "engine/standin/fs_util.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelk::standin {

struct QuarantineItem {
    std::string id;
    std::string path;     // where the file was
    std::string threat;
    std::string sha256;
    double time = 0;      // seconds since 1970-01-01 UTC
    std::uint32_t mode = 0600;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // Quarantined, and its detection not yet handed to the notification handler: reported again at the next
    // start until it is. An on-demand scan's items name their task and its profile.
    bool undelivered = false;
    std::string task_id;
    std::string policy;
    // Whether `path` holds the original's exact bytes. Not so for an item an earlier version stored with its
    // name made UTF-8, nor for one taken back from its file alone (its path is empty): neither is restored.
    bool exact_path = true;
};

// The hex of the item's path when "filePath", which is for display (bytes that are not UTF-8 become U+FFFD), cannot
// carry it exactly; nothing for a path that it carries, or that is not exact already (an earlier version's).
std::optional<std::string> exact_path_hex(const QuarantineItem& item);

// The list of quarantined items, kept in the quarantine folder so that adding, removing and finding one
// item costs the same at any size:
//   "index.json"  a snapshot, replaced whole (temporary file, rename) only when compacted:
//                   {"generation":N,"items":[
//                   <one item record a line, with a comma after all but the last>
//                   ]}
//                 still the document that earlier versions wrote as one line; such a file is read once and
//                 rewritten in this form.
//   "index.log"   the changes since that snapshot, appended and synced one batch at a time. Each line is
//                 "<crc> <kind> <json>": the CRC-32 of what follows the space as 8 hex digits, then
//                 H {"generation":N} (the first line: the snapshot it follows), A <item record>, D "<id>", or
//                 R "<id>" (the item's detection was handed over; written without a sync, since one lost with a
//                 crash only reports the detection twice).
//                 A log whose generation is not the snapshot's is damage (below): its good records are applied
//                 too. A torn last line (a crash while appending) is cut off, since nothing relied on it yet.
// Damage (a record that fails its check sum or does not parse, an overlong line, a broken head, a generation
// that does not fit, a log without its snapshot) costs only the records it hit: the good records of both files
// are applied, the damaged files are kept under "<name>.damaged-<time>" for inspection (a hard link: the file as
// it was, whole; the newest few under a size cap), and a sound snapshot and an empty log are written from what
// was good. Items whose record was lost are taken back by the quarantine from their files (item_record.h).
// Memory holds only the id, time and place on disk of each item; records are read back when listed.
// Not thread-safe: the quarantine serialises its calls.
// An item file's name: 32 lower-case hex digits, the item's id.
bool is_item_file_name(const std::string& name);

class QuarantineIndex {
public:
    // The log is folded into the snapshot once it holds more changes than this and than there are items, so
    // a rewrite's cost spreads over at least as many changes as it copies items.
    static constexpr std::size_t kCompactAfter = 1024;

    explicit QuarantineIndex(std::size_t compact_after = kCompactAfter) : compact_after_(compact_after) {}
    QuarantineIndex(const QuarantineIndex&) = delete;
    QuarantineIndex& operator=(const QuarantineIndex&) = delete;

    // What a load found damaged and what it did about it.
    struct Repair {
        std::size_t skipped = 0;    // records and lines that failed their check or did not parse
        std::size_t dropped = 0;    // listed items whose file is gone (their removal was lost)
        std::size_t recovered = 0;  // items taken back from their files' own copy of the record
        std::size_t unknown_path = 0;  // items taken back from their files without a record: path unknown
        std::size_t removed_unlisted = 0;  // unlisted item files removed as not needed
        std::vector<std::string> set_aside;  // names the damaged files were kept under
        std::vector<std::string> removed;    // older set-aside copies removed to keep within the bound
        // Copies beyond the bound kept: items listed without their path are here, and a copy may name it.
        std::size_t kept_for_unknown_paths = 0;
        bool rebuilt = false;                // a sound index was written in place of a damaged one
        bool repaired() const {
            return rebuilt || skipped != 0 || recovered != 0 || unknown_path != 0 || removed_unlisted != 0 ||
                   !set_aside.empty();
        }
    };

    // Set-aside copies kept: at most this many of each file, and older ones only while all of them together
    // stay under the size cap (the newest of each is kept whatever its size).
    static constexpr std::size_t kKeptCopies = 3;
    static constexpr std::uint64_t kKeptBytes = 256ull << 20;

    // Loads the index of the folder open as `dir` (the caller keeps it open while this lives), repairing a
    // damaged one (see above). Returns an EPSDK result code: an error only when the folder cannot be read or
    // written, never because of a record.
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

    // The record of an item as stored, and read back: false for text that is not a sound record.
    static std::string record_text(const QuarantineItem& item);
    static bool parse_record(std::string_view text, QuarantineItem& out);
    // The record as an item file's copy carries it: checked like a log line, so that a flipped digit of its path
    // makes no copy rather than another path to restore to. A copy of the earlier form (the bare record) is read
    // as it stands.
    static std::string checked_copy(const QuarantineItem& item);
    static std::optional<std::string> verified_copy(std::string_view copy);

    bool contains(const std::string& id) const { return slots_.count(id) != 0; }
    std::size_t size() const { return slots_.size(); }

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
    struct Place {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        bool in_log = false;
    };
    // Time first, then the reverse of the order of addition, so that walking backwards gives the newest
    // first and equal times oldest first.
    using TimeKey = std::pair<double, std::uint64_t>;
    struct Slot {
        TimeKey key;
        Place place;
        bool undelivered = false;       // as it is now
        bool undelivered_text = false;  // as its stored record says
        bool path_unknown = false;      // taken back from its file without a record
    };

    // Each load counts what it skipped in repair_ and sets damaged_ when the index must be rewritten.
    int load_snapshot(int fd);
    int load_lines(int fd);
    int load_legacy(int fd);
    int load_log();
    // Keeps the damaged files, drops listed items whose file is gone, writes a sound index and takes back the
    // items whose record was lost.
    int rebuild(bool snapshot_damaged, bool log_damaged);
    bool set_aside(const char* name);
    // Removes set-aside copies beyond the bound, oldest first, naming them in repair_.removed. Never the ones
    // this repair set aside, and none while an item is listed with its path unknown.
    void prune_set_aside();
    int start_log(std::uint64_t generation);
    // Writes a new snapshot of `count` records (oldest first) that `record` supplies and puts it in place;
    // `places` receives where each landed.
    int write_snapshot(std::uint64_t generation, std::size_t count,
                       const std::function<bool(std::size_t, std::string&)>& record, std::vector<Place>& places);
    int append(const std::string& lines, bool sync = true);
    // Rewrites the snapshot with every item and starts an empty log.
    int compact();
    void compact_if_due();
    bool read_place(const Place& place, std::string& text) const;
    void insert(const QuarantineItem& item, const Place& place, bool undelivered);
    bool read_item(const Slot& slot, QuarantineItem& out) const;
    void erase(const std::string& id);

    const std::size_t compact_after_;
    int dir_ = -1;
    Fd snapshot_;
    Fd log_;
    bool log_usable_ = false;  // false after an append that could not be undone: the next change compacts first
    std::uint64_t generation_ = 0;
    std::uint64_t log_size_ = 0;
    std::size_t log_records_ = 0;
    std::uint64_t next_order_ = 0;
    std::size_t undelivered_ = 0;
    std::size_t path_unknown_ = 0;  // items whose original path is unknown
    Repair repair_;
    bool snapshot_damaged_ = false;
    bool log_damaged_ = false;
    std::uint64_t log_generation_ = 0;
    bool legacy_with_log_ = false;  // the snapshot was of the older form, and a log lay beside it
    std::unordered_set<std::string> delivered_unknown_;  // R records of ids that no sound record lists
    std::unordered_set<std::string> removed_;            // D records seen at the load
    std::unordered_map<std::string, Slot> slots_;
    std::map<TimeKey, const std::string*> by_time_;  // points at the keys of slots_
};

}  // namespace zelk::standin
