#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "core/clock.h"
#include "storage/events/event_info.h"

namespace zelk {

// Holds the events of one file for a while, then releases the most important one unchanged and demotes the
// rest to EventType::Uninteresting, so that reports about the same file are weighed together.
// Not locked: one thread, or the owner's lock.
class PriorityEvents {
public:
    static constexpr std::chrono::seconds kHoldBack{360};

    explicit PriorityEvents(std::shared_ptr<spdlog::logger> logger,
                            std::shared_ptr<IClock> clock = SystemClock::instance());

    // Holds the event for the file; the smaller the priority, the more important. The first event of a file fixes
    // its deadline.
    void add(const std::filesystem::path& file, const std::shared_ptr<EventInfo>& event, int priority);

    // Events of every file whose deadline has passed, files in path order, each file's chosen event first.
    std::vector<std::shared_ptr<EventInfo>> consume_priority_events();

private:
    struct Entry {
        std::chrono::steady_clock::time_point deadline{};  // zero: not set
        std::vector<std::pair<std::shared_ptr<EventInfo>, std::int32_t>> events;
    };

    std::map<std::filesystem::path, Entry> files_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<IClock> clock_;
};

}  // namespace zelk
