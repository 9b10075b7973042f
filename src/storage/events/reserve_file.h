#pragma once

// The reserve file for held events: a header, then one record per entry, each with its own check sums, a record
// that went marked gone in place. Its blocks are written at the start while there is room, so that later records
// go over blocks the file already has. Owns the descriptor and the format; answers what failed, the caller tells.
// Not thread-safe: its owner serializes the calls.

#include "os/error.h"
#include "os/files/unique_fd.h"
#include "storage/events/event_journal.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

class ReserveFile {
public:
    // A record's place in the file.
    struct Span {
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    // An entry taken back at the start; without a place when the file had no room for it.
    struct Record {
        std::uint64_t id = 0;
        JournalGroup group;
        std::optional<Span> in_file;
    };
    // Bytes that held a record which could not be taken back.
    struct Damage {
        std::size_t offset = 0;
        std::size_t bytes = 0;
    };
    // What the start found in the file.
    struct Loaded {
        std::vector<Record> records;         // oldest first
        std::uint64_t next_id = 1;           // above every id the file holds
        bool current = false;                // this version's header
        std::vector<std::size_t> mended;     // offsets of records taken back though their magic was damaged
        std::vector<std::size_t> untrusted;  // offsets of records taken back by their body's check sum alone
        std::vector<Damage> damaged;         // skipped, their events lost
        bool cut = false;                    // the file ends inside its records: what stood past its end is lost
        std::vector<Error> unmarked;         // second copies that could not be marked gone
        Result<void> read;                   // the reading stopped on this failure
    };
    // A file larger than its size, found at the start: never read.
    struct Oversized {
        std::size_t size = 0;
        Result<std::filesystem::path> aside;  // where it was moved
    };
    // A record in the file, moved when room is made.
    struct Kept {
        std::uint64_t id = 0;
        const JournalGroup* group = nullptr;
        Span* in_file = nullptr;
    };

    static constexpr std::size_t kHeaderBytes = 24;

    // Opens the file in the daemon's own folder, linked nowhere else; a file larger than `capacity` is set aside
    // (told in `oversized`) and made anew.
    static Result<ReserveFile> open(const std::filesystem::path& path, std::size_t capacity,
                                    std::optional<Oversized>& oversized);

    ReserveFile(ReserveFile&&) = default;
    ReserveFile& operator=(ReserveFile&&) = default;

    // Bytes of blocks the file has.
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    // Takes back the entries the file holds, reading it in pieces up to its last record.
    Loaded load();
    // Writes the file's blocks up to its capacity; on failure, size() tells how far it got.
    Result<void> allocate();
    // Writes this version's header, when the file has room for one.
    Result<void> write_header();
    // Writes the entry's record behind the used part; when it does not fit, first moves the records `in_file`
    // lists to the start where that overwrites none of them. Answers its place; none when the file has no room.
    Result<std::optional<Span>> write(std::uint64_t id, const JournalGroup& group,
                                      const std::function<std::vector<Kept>()>& in_file);
    // Marks the record gone, without a sync.
    Result<void> mark_gone(const Span& span);
    // Every record is marked gone: the file is used from its start again.
    void all_gone() { used_end_ = kHeaderBytes; }

private:
    ReserveFile(os::UniqueFd fd, std::size_t size, std::size_t capacity)
        : fd_(std::move(fd)), size_(size), capacity_(capacity) {}

    void load_single_body(std::uint64_t length, std::uint64_t sum, Loaded& loaded);
    void scan_records(Loaded& loaded);
    Result<std::optional<Span>> write_at_end(const std::string& text);
    Result<bool> make_room(std::vector<Kept> in_file, std::size_t needed);

    os::UniqueFd fd_;
    std::size_t size_ = 0;      // blocks written, up to capacity_
    std::size_t capacity_ = 0;
    std::size_t used_end_ = kHeaderBytes;  // where the next record goes
};

}  // namespace zelk
