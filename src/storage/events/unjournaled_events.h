#pragma once

// Events that the database did not take (a full disk, a lock held elsewhere), waiting in memory. The engine event
// intake adds them and journals them once the database takes writes again; the server communicator uploads them
// from here while it does not. An entry is claimed by one of them at a time and removed by the one that kept it,
// so none goes twice. What is left when the object ends goes into a reserve file, made whole at the start while
// there was room, so that a stop on a full disk keeps it (writing over blocks a file already has needs no new
// space); the next start takes it back first. Thread-safe.

#include "storage/events/event_journal.h"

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

// Its file in the environment folder.
inline constexpr const char* kUnjournaledEventsFile = "unjournaled_events.reserve";

struct UnjournaledEventsOptions {
    // Events held; later ones are refused.
    std::size_t max_events = 2000;
    // Size of the reserve file: room for the events held at the usual sizes (about 1.3 KB each).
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
    // Writes what is left into the reserve file.
    ~UnjournaledEvents();
    UnjournaledEvents(const UnjournaledEvents&) = delete;
    UnjournaledEvents& operator=(const UnjournaledEvents&) = delete;

    // Adds the group unless that would hold more than max_events; answers whether it was added.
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
    // Kept elsewhere (journaled, uploaded): gone.
    void remove(const std::vector<Entry>& entries);

    // Writes what is held into the reserve file now; answers the events written (the oldest that fit).
    std::size_t save();

private:
    struct Held {
        Entry entry;
        bool claimed = false;
        bool from_reserve = false;
    };
    void load_reserve();
    void clear_reserve();
    std::size_t save_locked();

    std::shared_ptr<spdlog::logger> logger_;
    const Options options_;
    const std::filesystem::path reserve_path_;
    int reserve_fd_ = -1;
    std::size_t reserve_size_ = 0;

    mutable std::mutex mutex_;
    std::vector<Held> held_;
    std::size_t events_ = 0;
    std::size_t from_reserve_ = 0;  // entries taken back from the reserve file that are still held
    std::uint64_t next_id_ = 1;
};

}  // namespace zelk
