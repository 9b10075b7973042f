#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::standin {

// What a running restore writes in a user's folder, on record before it is written: one file
// "restoring-<tag>" in the quarantine folder per restore, one checked record (checked_record.h), synced with its
// folder before the temporary is created and removed once the restore is over. A kill leaves the record, and the next
// opening of the quarantine removes the temporary it names, only when it is exactly that: the same name, a regular
// file with one link, owned by the engine or by the item's owner, its bytes the start of the item's (so that what
// is removed is still held in the quarantine). Before the restore moves what stood at the path aside, the record
// names the backup: a kill before the restored file took the name puts it back.
class RestoreJournal {
public:
    static constexpr const char* kPrefix = "restoring-";
    // Where an earlier version wrote a record's replacement: not a record (a kill may leave it written in part);
    // removed at the next opening.
    static constexpr const char* kUpdatePrefix = "restoring.tmp-";

    struct Entry {
        std::string temporary_path;  // bytes of the full path
        uid_t creator = 0;           // who creates the temporary
        uid_t owner = 0;             // who it is given to before it is renamed into place
        std::uint64_t size = 0;      // what it holds at most
        std::string item_id;         // the item it is written from: its bytes are the item file's
        std::string leaf;            // the original name, in the temporary's folder
        std::string backup;          // where what stood at `leaf` is being moved ("" while nothing is)
    };
    // What settling the records left by a kill did.
    struct Settled {
        std::size_t removed = 0;  // temporaries removed
        std::size_t kept = 0;     // a file at a recorded name that is not what the restore wrote: left alone
        std::size_t damaged = 0;  // records that failed their check: their temporaries are left alone
        std::size_t put_back = 0; // files moved aside whose name was left empty, back at their name
    };

    // `dir` is the open quarantine folder; it must outlive the journal's use.
    explicit RestoreJournal(int dir) : dir_(dir) {}

    // Records the entry durably under `tag`; false when it could not (then nothing may be written).
    bool begin(const std::string& tag, const Entry& entry);
    // Replaces the record under `tag` durably (the backup name is set before each move aside); false when it
    // could not (then nothing may be moved).
    bool update(const std::string& tag, const Entry& entry);
    // The restore is over: its temporary is gone or renamed into place.
    void end(const std::string& tag);
    // Removes what restores cut short left behind, and their records.
    Settled settle();

    // The record's text and its reading back; exposed for tests that damage it.
    static std::string encode(const Entry& entry);
    static bool decode(const std::string& text, Entry& entry);

private:
    // Whether the file at `leaf` (status `st`, not followed) is provably the temporary `entry` names.
    bool ours(int parent, const std::string& leaf, const struct stat& st, const Entry& entry) const;

    int dir_;
};

}  // namespace zelk::standin
