#pragma once

// The repair of a damaged quarantine index: the damaged files are kept as they were under
// "<name>.damaged-<time>" for inspection (a hard link: the file as it was, whole; a link or a file of another kind
// is moved there instead), the newest few under a size cap, and a sound index is written from what was good.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zelk::standin {

// What a load found damaged and what it did about it.
struct IndexRepair {
    std::size_t skipped = 0;    // records and lines that failed their check or did not parse
    std::size_t dropped = 0;    // listed items whose file is gone (their removal was lost)
    std::size_t healed = 0;     // listed items whose file was found under its staging name
    std::size_t scan_again = 0;  // dropped ones never delivered: their originals to be scanned again (scan_again.h)
    std::size_t recovered = 0;  // items taken back from their files' own copy of the record
    std::size_t unknown_path = 0;  // items taken back from their files without a record: path unknown
    std::size_t removed_unlisted = 0;  // unlisted item files removed as not needed
    std::vector<std::string> damaged;    // the index's files found damaged or missing
    std::vector<std::string> set_aside;  // names the damaged files were kept under
    std::vector<std::string> removed;    // older set-aside copies removed to keep within the bound
    // Copies beyond the bound kept: items listed without their path are here, and a copy may name it.
    std::size_t kept_for_unknown_paths = 0;
    bool rebuilt = false;                // a sound index was written in place of a damaged one
    bool repaired() const {
        return rebuilt || skipped != 0 || dropped != 0 || healed != 0 || recovered != 0 || unknown_path != 0 ||
               removed_unlisted != 0 || !set_aside.empty() || !damaged.empty();
    }
};

namespace index_repair {

// Set-aside copies kept: at most this many of each file, and older ones only while all of them together stay
// under the size cap (the newest of each is kept whatever its size).
constexpr std::size_t kKeptCopies = 3;
constexpr std::uint64_t kKeptBytes = 256ull << 20;

// Keeps the file `name` of the folder open as `dir` as it is under another name, noted in `repair`. A regular file
// stays in place too (linked); anything else (a link, a folder) is moved away, never followed. False when it could
// not be kept; true when there is nothing under `name`.
bool set_aside(int dir, const std::string& name, IndexRepair& repair);
// Removes set-aside copies of the kept files `files` beyond the bound, oldest first, naming them in
// repair.removed. Never the ones this repair set aside, and none while `keep_all`. Every file the engine keeps
// beside the quarantine is bounded by this one rule.
void prune_set_aside(int dir, std::initializer_list<const char*> files, bool keep_all, IndexRepair& repair);
// The index's copies: none removed while an item is listed with its path unknown (`keep_all`), since an older
// copy may be the only record of it.
void prune_set_aside(int dir, bool keep_all, IndexRepair& repair);

}  // namespace index_repair
}  // namespace zelk::standin
