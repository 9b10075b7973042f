#pragma once

// The store under the quarantine's index: a snapshot and a log of the changes since, so that adding, removing and
// finding one item costs the same at any size.
//   "index.json"  a snapshot, replaced whole (temporary file, rename) only when compacted:
//                   {"generation":N,"items":[
//                   <one checked item record a line (checked_record.h), with a comma after all but the last>
//                   ]}
//                 still the document that earlier versions wrote as one line, and that the version before wrote
//                 with bare records; such a file is read as it stands and rewritten in this form.
//   "index.log"   the changes since that snapshot, appended and synced one batch at a time, one checked line
//                 each (checked_record.h): H {"generation":N} (the first line: the snapshot it follows), then the
//                 records of each kind the reader knows (quarantine_index.h).
//                 A log whose generation is not the snapshot's is damage: its good records are applied too. A torn
//                 last line (a crash while appending) is cut off, since nothing relied on it yet.
// Damage (a record that fails its check or does not parse, an overlong line, a broken head, a generation that does
// not fit, a log without its snapshot, a file of the wrong kind or a link) costs only the records it hit: loading
// hands over every good record and says which file must be rewritten.
// Not thread-safe.

#include "engine/standin/fs_util.h"
#include "engine/standin/index_repair.h"
#include "engine/standin/item_record.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk::standin {

// Where a record lies: its text alone, without what surrounds it.
struct IndexPlace {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool in_log = false;
};

class IndexStore {
public:
    static constexpr const char* kSnapshotName = "index.json";
    static constexpr const char* kLogName = "index.log";

    // What a load hands over, record by record, as it reads them.
    struct Reader {
        // Whether an item is listed already: a snapshot record of an id listed before it is damage.
        std::function<bool(const std::string& id)> listed;
        // A sound item record of the snapshot.
        std::function<void(const QuarantineItem& item, const IndexPlace& place)> snapshot_record;
        // One handler per kind of log record: false when its payload does not parse (damage). A kind without a
        // handler is damage too.
        std::unordered_map<char, std::function<bool(std::string_view payload, const IndexPlace& place)>> log_kinds;
    };

    IndexStore() = default;
    IndexStore(const IndexStore&) = delete;
    IndexStore& operator=(const IndexStore&) = delete;

    // Loads the folder open as `dir`: a new quarantine gets an empty snapshot and log. What failed is counted in
    // `repair`. Returns an EPSDK result code: an error only when the folder cannot be read or written, never
    // because of a record.
    int load(int dir, const Reader& reader, IndexRepair& repair);
    // After a load: the files that must be kept aside and rewritten from their good records.
    bool snapshot_damaged() const { return snapshot_damaged_; }
    bool log_damaged() const { return log_damaged_; }
    // Whether the snapshot file stands in its place (else nothing of it is kept aside).
    bool has_snapshot() const { return static_cast<bool>(snapshot_); }
    bool has_log() const { return static_cast<bool>(log_); }
    // A rebuild continues from the newer of the two generations.
    void take_log_generation() { generation_ = std::max(generation_, log_generation_); }

    std::uint64_t generation() const { return generation_; }
    // Records the load read without a check (the form of the version before): the snapshot is written anew.
    std::size_t unchecked_records() const { return unchecked_; }
    bool log_usable() const { return log_usable_; }
    std::size_t log_records() const { return log_records_; }
    void count_log_records(std::size_t n) { log_records_ += n; }
    void reset_log_records() { log_records_ = 0; }

    // Writes a new snapshot of `count` records (oldest first) that `record` supplies and puts it in place;
    // `places` receives where each landed.
    int write_snapshot(std::uint64_t generation, std::size_t count,
                       const std::function<bool(std::size_t, std::string&)>& record, std::vector<IndexPlace>& places);
    // Starts an empty log after the snapshot of `generation`.
    int start_log(std::uint64_t generation);
    // Appends checked lines; the places of their payloads are `offset + size before`.
    int append(const std::string& lines, bool sync = true);
    std::uint64_t log_size() const { return log_size_; }
    // Nothing may be appended until a new log is in place.
    void stop_log() { log_usable_ = false; }
    bool read_place(const IndexPlace& place, std::string& text) const;

private:
    int load_files(int dir, const Reader& reader, IndexRepair& repair);
    int load_snapshot(int fd, const Reader& reader, IndexRepair& repair);
    int load_lines(int fd, const Reader& reader, IndexRepair& repair);
    int load_legacy(int fd, const Reader& reader, IndexRepair& repair);
    int load_log(const Reader& reader, IndexRepair& repair);
    // Whether the log read follows the snapshot read (`head`: the log's head was read), and what must be rewritten
    // when it does not.
    void fit_log_generation(bool head);

    int dir_ = -1;
    Fd snapshot_;
    Fd log_;
    bool log_usable_ = false;  // false after an append that could not be undone: the next change compacts first
    std::uint64_t generation_ = 0;
    std::uint64_t log_size_ = 0;
    std::size_t log_records_ = 0;
    bool snapshot_damaged_ = false;
    bool log_damaged_ = false;
    bool log_incomplete_ = false;  // beside a snapshot of this form, or a torn last line cut off
    std::uint64_t log_generation_ = 0;
    bool legacy_with_log_ = false;
    std::size_t unchecked_ = 0;  // the snapshot was of an earlier form, and a log lay beside it
};

}  // namespace zelk::standin
