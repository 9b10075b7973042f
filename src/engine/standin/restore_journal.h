#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::standin {

// What a running restore writes in a user's folder, on record before it is written: one file
// "restoring-<tag>" in the quarantine folder per restore, "<SHA-256 of the body> <body>\n", synced with its folder
// before the temporary is created and removed once the restore is over. A kill leaves the record, and the next
// opening of the quarantine removes the temporary it names, only when it is exactly that: the same name, a regular
// file with one link, owned by the engine or by the item's owner, no longer than the item.
class RestoreJournal {
public:
    static constexpr const char* kPrefix = "restoring-";

    struct Entry {
        std::string temporary_path;  // bytes of the full path
        uid_t creator = 0;           // who creates the temporary
        uid_t owner = 0;             // who it is given to before it is renamed into place
        std::uint64_t size = 0;      // what it holds at most
    };
    // What settling the records left by a kill did.
    struct Settled {
        std::size_t removed = 0;  // temporaries removed
        std::size_t kept = 0;     // a file at a recorded name that is not what the restore wrote: left alone
        std::size_t damaged = 0;  // records that failed their check: their temporaries are left alone
    };

    // `dir` is the open quarantine folder; it must outlive the journal's use.
    explicit RestoreJournal(int dir) : dir_(dir) {}

    // Records the entry durably under `tag`; false when it could not (then nothing may be written).
    bool begin(const std::string& tag, const Entry& entry);
    // The restore is over: its temporary is gone or renamed into place.
    void end(const std::string& tag);
    // Removes what restores cut short left behind, and their records.
    Settled settle();

    // The record's text and its reading back; exposed for tests that damage it.
    static std::string encode(const Entry& entry);
    static bool decode(const std::string& text, Entry& entry);

private:
    int dir_;
};

}  // namespace zelk::standin
