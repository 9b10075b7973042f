#pragma once

#include "engine/standin/fs_util.h"
#include "engine/standin/quarantine_index.h"
#include "engine/standin/restore_journal.h"
#include "engine/standin/restored_files.h"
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
    // `restored` (kept in the same folder) holds what the restores put in place: their exemptions, and that they
    // were done. Without it a restore stores neither.
    explicit Quarantine(std::string dir, std::size_t compact_after = QuarantineIndex::kCompactAfter,
                        RestoredFiles* restored = nullptr)
        : dir_(std::move(dir)), compact_after_(compact_after), restored_(restored) {}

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
    // is refused with EPSDK_E_NOT_SUPPORTED. Every folder on the way is opened without following symbolic links; the
    // file is written under a temporary name and renamed into place, never over anything (a link at the target is
    // moved aside, never followed). A folder whose attributes forbid the rename (append-only, immutable) is refused
    // before anything is written. With `overwrite`, what stands at the original path is not written over: it is
    // moved aside in its folder under its next backup name ("<name>.~1~", "<name>.~2~", ...: the same file, its owner
    // and mode kept). The restore's progress is on record (restore_journal.h) from before the temporary is created
    // until the item has left the index, and the restored file (its identity and content) is stored with the
    // restored files before it takes its name. A restore asked again once done, or whose file is in place already,
    // is finished and answered EPSDK_OK without being taken again.
    struct RestoreHooks {
        bool exempt = false;  // the restored file is spared from scanning while its content stays
        // The temporary's full path before it is created (the engine spares it while the restore runs), and
        // after a failure whose temporary could not be removed (spared no longer).
        std::function<void(const std::string& temporary_path)> writing;
        std::function<void(const std::string& temporary_path)> left;
        std::string original;  // out: the item's original path
        std::string kept_as;  // out: where what stood at the path is kept ("" when nothing stood there)
        std::string said;     // out: why it failed, or what it found done already
    };
    int restore(const std::string& id, bool keep_in_quarantine, bool overwrite, RestoreHooks* hooks = nullptr,
                std::string* kept_as = nullptr);
    // Told at each step of a restore ("before-temporary", "after-temporary", "after-rename", "after-index-removal",
    // "ended"), for tests that stop or hold it there.
    void on_restore_step(std::function<void(const char* step)> step) { restore_step_ = std::move(step); }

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
    // A restore whose file is at its name: the item leaves the index unless it is kept.
    bool finish_restore(const std::string& id, bool keep);
    void step(const char* name) const {
        if (restore_step_) restore_step_(name);
    }

    std::mutex mu_;
    const std::string dir_;
    const std::size_t compact_after_;
    RestoredFiles* const restored_;
    std::function<void(const char*)> restore_step_;
    Fd dir_fd_;
    std::optional<QuarantineIndex> index_;  // set once the folder was opened and its index loaded
    std::optional<QuarantineIndex::Repair> repair_;
    std::optional<RestoreJournal::Settled> restore_leftovers_;
    std::vector<scan_again::Note> scan_again_;
};

}  // namespace zelk::standin
