#pragma once

// Events that the database did not take (a full disk, a lock held elsewhere), waiting in memory. The engine event
// intake adds them and journals them once the database takes writes again; the server communicator uploads them
// from here while it does not. An entry is claimed by one of them at a time and removed by the one that kept it,
// so none goes twice. Each entry is also written, as it is added, as a record of its own into a reserve file whose
// blocks were written at the start while there was room: a full disk cannot refuse writes over blocks a file
// already has, so a kill on a full disk loses none. A removed entry's record is marked gone; the next start takes
// back the records not marked: one whose magic or head alone was hit by its other checks, one that cannot be taken
// back is skipped and named with its place. Thread-safe.

#include "os/error.h"
#include "storage/events/event_journal.h"
#include "storage/events/reserve_file.h"

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

struct UnjournaledEventsOptions {
    // Events held; later ones are refused.
    std::size_t max_events = 2000;
    // Size of the reserve file: room for the events held at the usual sizes (about 1.3 KB each). A larger file is
    // not read: it is set aside and made anew.
    std::size_t reserve_bytes = 8u << 20;
};

class UnjournaledEvents {
public:
    struct Entry {
        std::uint64_t id = 0;
        JournalGroup group;
    };
    using Options = UnjournaledEventsOptions;

    // Without a reserve file: what is left at the end is lost (logged).
    explicit UnjournaledEvents(std::shared_ptr<spdlog::logger> logger, Options options = {});
    // Takes back what the reserve file holds and makes the file whole. The folder is the daemon's own.
    UnjournaledEvents(std::shared_ptr<spdlog::logger> logger, std::filesystem::path reserve_file,
                      Options options = {});
    // Writes into the reserve file what did not fit there when it was added.
    ~UnjournaledEvents();
    UnjournaledEvents(const UnjournaledEvents&) = delete;
    UnjournaledEvents& operator=(const UnjournaledEvents&) = delete;

    // Adds the group unless that would hold more than max_events, and writes its record into the reserve file;
    // answers whether it was added (kept in memory alone when the file has no room for it).
    bool add(JournalGroup group);
    // Events held, claimed or not.
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Whether the quarantine items (at least one) all belong to held groups.
    bool holds_items(const std::vector<std::string>& items) const;

    // Unclaimed entries, oldest first, up to max_events events (0: all) and, beyond the first, max_bytes of text.
    std::vector<Entry> claim(std::size_t max_events = 0, std::size_t max_bytes = 0);
    // Back to be claimed again, in their place.
    void release(const std::vector<Entry>& entries);
    // Kept elsewhere (journaled, uploaded): gone, from the reserve file too.
    void remove(const std::vector<Entry>& entries);

    // Writes into the reserve file what is not there yet; answers the events held that it keeps.
    std::size_t save();

private:
    struct Held {
        Entry entry;
        bool claimed = false;
        std::optional<ReserveFile::Span> in_file;
    };
    void open_reserve();
    // Takes back what the reserve file holds; answers whether it has this version's header.
    Result<bool> load_reserve();
    // Under mutex_: writes the records of entries not in the file yet, until one finds no room (logged).
    void write_unsaved();
    // Under mutex_: writes the entry's record into the reserve file; false when the file has no room for it.
    Result<bool> write_record(Held& held);
    std::size_t events_in_file() const;

    std::shared_ptr<spdlog::logger> logger_;
    const Options options_;
    const std::filesystem::path reserve_path_;
    std::optional<ReserveFile> reserve_;
    bool full_told_ = false;  // "no room" logged since the file last had room

    mutable std::mutex mutex_;
    std::vector<Held> held_;
    std::size_t events_ = 0;
    std::uint64_t next_id_ = 1;
};

}  // namespace zelk
