/*
 * Collects events by file path and hands each file's events over in one batch once its waiting
 * time is up. add fills a map entry and sets its deadline once; consume_priority_events walks the
 * map, passes over entries still waiting and erases the ripe ones. No timer runs here, so ripe
 * events stay until a caller asks for them.
 */
#include "storage/events/priority_events.h"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace zelk {

PriorityEvents::PriorityEvents(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<IClock> clock)
    : logger_(std::move(logger)), clock_(std::move(clock)) {}

void PriorityEvents::add(const std::filesystem::path& file, const std::shared_ptr<EventInfo>& event, int priority) {
    Entry& entry = files_[file];
    // A zero deadline marks an entry that operator[] has just made. Later events leave it alone,
    // so steady arrivals cannot postpone the release.
    if (entry.deadline == std::chrono::steady_clock::time_point{}) {
        entry.deadline = clock_->steady_now() + kHoldBack;
    }
    entry.events.emplace_back(event, priority);
}

std::vector<std::shared_ptr<EventInfo>> PriorityEvents::consume_priority_events() {
    std::vector<std::shared_ptr<EventInfo>> result;
    const auto now = clock_->steady_now();
    for (auto it = files_.begin(); it != files_.end();) {
        const auto& path = it->first;
        auto& events = it->second.events;
        if (now <= it->second.deadline) {
            ++it;
            continue;
        }
        if (events.empty()) {
            SPDLOG_LOGGER_WARN(logger_, "No event to return for {}", path.native());
            it = files_.erase(it);
            continue;
        }
        // min_element keeps the first of equal priorities, so the earliest arrival wins a tie.
        auto chosen = std::min_element(events.begin(), events.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        SPDLOG_LOGGER_DEBUG(logger_, "{} - Quarantine coexist step 5 - Uploading events", path.native());
        SPDLOG_LOGGER_INFO(logger_, "Choosing event of priority {} for {}", chosen->second, path.native());
        result.push_back(chosen->first);
        // Invalidates chosen, so its priority and pointer are used before this. The rest keep
        // their arrival order: 5, 2, 2 leaves 5, 2.
        events.erase(chosen);
        SPDLOG_LOGGER_INFO(logger_, "Adding additional {} uninteresting events for {}", events.size(),
                           path.native());
        for (auto& [event, priority] : events) {
            SPDLOG_LOGGER_INFO(logger_, "Uploading uninteresting event of priority {}", priority);
            // Changes the shared object itself, and must precede the move below, which leaves
            // event null.
            event->set_type(EventType::Uninteresting);
            result.push_back(std::move(event));
        }
        it = files_.erase(it);
    }
    return result;
}

}  // namespace zelk
