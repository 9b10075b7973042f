#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk::standin {

// A running restore's progress, on record from before its temporary is created until the item has left the index:
// one file "restoring-<tag>" in the quarantine folder per restore, one checked record (checked_record.h), synced
// with its folder before each step it tells of. A kill leaves the record, and the next opening of the quarantine settles it:
// a temporary it names is removed only when it is exactly that (the same name, a regular file with one link, owned
// by the engine or by the item's owner, the identity given to it once created, its bytes the start of the item's, so
// that what is removed is still held in the quarantine); a restored file already at its name (that identity) has its
// restore finished instead. Before the restore moves what stood at the path aside, the record names the backup: a
// kill before the restored file took the name puts it back. A record stays while its temporary cannot be removed
// (an append-only or read-only folder): the next opening tries again.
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
        dev_t dev = 0;               // the temporary's identity once it is created (0 0 before)
        ino_t ino = 0;
        bool keep = false;           // the item stays in the quarantine once restored
    };
    // What settling the records left by a kill did.
    struct Settled {
        std::size_t removed = 0;  // temporaries removed
        std::size_t kept = 0;     // a file at a recorded name that is not what the restore wrote: left alone
        std::size_t damaged = 0;  // records that failed their check: their temporaries are left alone
        std::size_t put_back = 0; // files moved aside whose name was left empty, back at their name
        std::size_t finished = 0; // restores whose file was in place already: finished
        std::size_t waiting = 0;  // temporaries that could not be removed yet: their records stay for the next opening
        std::vector<std::string> not_removed;  // their paths
    };
    // What settling asks of the quarantine.
    struct Settling {
        // The restored file is at its name: the restore is finished (the item leaves the index unless it is kept);
        // false keeps the record for the next opening.
        std::function<bool(const Entry&)> finish;
        // The temporary is gone without having been put in place: what the restore stored goes back.
        std::function<void(const Entry&)> withdraw;
        // The original path of a listed item, for a damaged record's item.
        std::function<std::optional<std::string>(const std::string& item_id)> item_path;
        // The listed item restored to `path`, for a damaged record whose item's id is lost.
        std::function<std::optional<std::string>(const std::string& path)> item_at;
    };

    // The name of the temporary written beside `leaf`, no longer than a name may be (a long name is cut in it).
    static std::string temporary_name(const std::string& leaf, const std::string& tag);

    // `dir` is the open quarantine folder; it must outlive the journal's use.
    explicit RestoreJournal(int dir) : dir_(dir) {}

    // Records the entry durably under `tag`; false when it could not (then nothing may be written).
    bool begin(const std::string& tag, const Entry& entry);
    // Replaces the record under `tag` durably (the backup name is set before each move aside); false when it
    // could not (then nothing may be moved).
    bool update(const std::string& tag, const Entry& entry);
    // The restore is over: its temporary is gone or renamed into place.
    void end(const std::string& tag);
    // Removes what restores cut short left behind and finishes those whose file was in place, and their records.
    Settled settle(const Settling& settling);

    // The record's text and its reading back; exposed for tests that damage it.
    static std::string encode(const Entry& entry);
    static bool decode(const std::string& text, Entry& entry);

private:
    // Whether the file at `leaf` (status `st`, not followed) is provably the temporary `entry` names.
    bool ours(int parent, const std::string& leaf, const struct stat& st, const Entry& entry) const;
    // Whether the file at `leaf` is the restored file the entry wrote, renamed into place.
    bool placed(int parent, const Entry& entry) const;
    // A record that failed its check: its temporary is looked for where the record's unchecked text and its item
    // tell, and removed only when its bytes are the item's.
    bool settle_damaged(const std::string& tag, const std::string& text, const Settling& settling);

    int dir_;
};

}  // namespace zelk::standin
