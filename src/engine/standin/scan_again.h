#pragma once

// Originals to be scanned again: those of undelivered items dropped because their item file was gone. Such an
// original was never removed (an item's original goes only once its file is listed), and its detection was never
// handed over, so it must be found anew. One file "scan-again-<id>" in the quarantine folder each,
// one checked record (checked_record.h), synced before the item's drop is written and removed once the original was
// scanned: a kill at any moment loses no detection.

#include <cstddef>
#include <string>
#include <vector>

namespace zelk::standin::scan_again {

constexpr const char* kPrefix = "scan-again-";

struct Note {
    std::string name;  // of the note's file
    std::string path;  // bytes of the original's full path
};
struct Notes {
    std::vector<Note> notes;
    std::size_t damaged = 0;  // notes that failed their check: removed, since what they named is not known
};

// Writes and syncs the note for item `id` (the folder is not synced: the caller syncs it once for all). False
// when it could not: the item must stay listed then.
bool note(int dir, const std::string& id, const std::string& path);
// The notes in the folder open as `dir`; damaged ones are removed and counted.
Notes read(int dir);
// The originals were scanned: their notes go.
void done(int dir, const std::vector<Note>& notes);

// The note's text and its reading back; exposed for tests that damage it.
std::string encode(const std::string& path);
bool decode(const std::string& text, std::string& path);

}  // namespace zelk::standin::scan_again
