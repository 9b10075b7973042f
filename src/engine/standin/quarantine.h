#pragma once

#include "engine/standin/fs_util.h"
#include "engine/standin/quarantine_index.h"
#include "engine/standin/restore_journal.h"
#include "engine/standin/scan_again.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk::standin {

// Quarantined files live in a 0700 folder, one file per item named by its id, listed by the index beside
// them (quarantine_index.h). An item is listed only once its file is on disk, and the caller removes the
// original only once the item is listed, so a crash at any moment leaves each file either quarantined and
// listed or still in place. Each item file carries a copy of its record from the moment it is created
// (item_record.h). When the folder is opened, an unlisted item file is removed only when it is provably not
// needed (see settle_unlisted), and so are the originals of undelivered items that a crash left in place; every
// other is listed again. Thread-safe.
class Quarantine {
public:
    // Whether the file at a path with this content was restored and is exempt from being caught again.
    using Exempt = std::function<bool(const std::string& path, const std::string& sha256)>;

    explicit Quarantine(std::string dir, std::size_t compact_after = QuarantineIndex::kCompactAfter,
                        Exempt exempt = nullptr)
        : dir_(std::move(dir)), compact_after_(compact_after), exempt_(std::move(exempt)) {}

    // Copies the content of `src` (from offset 0) into a new item file. The item is not listed until it is
    // committed. Returns an EPSDK result code; on success `item` describes the new item, keeping the delivery
    // state, task id and profile that the caller set in it before (its record copy is written here).
    int stage(int src, const struct stat& st, const std::string& original_path, const std::string& threat,
              const std::string& sha256, double now, QuarantineItem& item);
    // Syncs the staged items' files and lists them, all or none: one sync of the folder and one append to the
    // index for the whole batch. On failure their files are removed.
    int commit(const std::vector<QuarantineItem>& staged);

    // Items, most recently quarantined first, from `start`; `count` 0 means all. `total` is the number of
    // items in the quarantine. Returns an EPSDK result code.
    int list(std::uint64_t start, std::uint64_t count, std::vector<QuarantineItem>& out, std::uint64_t& total);

    // Detections of items committed as undelivered are handed over at least once: what has not been marked
    // delivered is answered again, after a restart too.
    int mark_delivered(const std::vector<std::string>& ids);
    int undelivered(std::vector<QuarantineItem>& out);

    // Writes the item back to its original path, exactly its bytes: an item whose path is not known exactly
    // is refused with EPSDK_E_NOT_SUPPORTED. Every folder on the way is opened without
    // following symbolic links; the file is written under a temporary name and renamed into place, never over
    // anything (a link at the target is moved aside, never followed). `before_write` runs first with the item
    // and the full temporary path (the engine uses it to keep the restored file from being caught
    // again); when it answers false nothing is written and the restore fails with EPSDK_E_IO.
    // With `overwrite`, what stands at the original path is not written over: it is moved aside in its folder under
    // its next backup name ("<name>.~1~", "<name>.~2~", ...: the same file, its owner and mode kept), and
    // `kept_as` tells the full path ("" when nothing stood there). The temporary is on record (restore_journal.h)
    // before it is created.
    using BeforeWrite = std::function<bool(const QuarantineItem&, const std::string& temporary_path)>;
    int restore(const std::string& id, bool keep_in_quarantine, bool overwrite, const BeforeWrite& before_write,
                std::string* kept_as = nullptr);

    // Opens the folder and its index now (the engine does before it scans the watched folders).
    int open();
    // What the opening did with the temporaries of restores cut short, once: nothing when none was left.
    std::optional<RestoreJournal::Settled> take_restore_leftovers();

    // What the opening of a damaged index repaired, once: nothing when it was sound or was told already.
    std::optional<QuarantineIndex::Repair> take_repair();

    // Originals to be scanned again (scan_again.h): those of undelivered items dropped for want of their file,
    // here until scanned_again() is told, after a restart too.
    std::vector<scan_again::Note> to_scan_again();
    void scanned_again(const std::vector<scan_again::Note>& notes);

private:
    int open_locked();
    void settle_unlisted();
    bool original_in_place(const QuarantineItem& item) const;
    // Whether the item's file is in the folder with the content that was quarantined.
    bool item_file_holds(const QuarantineItem& item) const;
    void remove_item_file(const std::string& id);
    // A batch cut short after its items were listed left originals in place: they go now, while they still
    // hold what was quarantined.
    void remove_quarantined_originals();

    std::mutex mu_;
    const std::string dir_;
    const std::size_t compact_after_;
    const Exempt exempt_;
    Fd dir_fd_;
    std::optional<QuarantineIndex> index_;  // set once the folder was opened and its index loaded
    std::optional<QuarantineIndex::Repair> repair_;
    std::optional<RestoreJournal::Settled> restore_leftovers_;
    std::vector<scan_again::Note> scan_again_;
};

}  // namespace zelk::standin
