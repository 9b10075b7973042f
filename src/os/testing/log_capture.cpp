/*
 * Captures log output in memory so that tests can search it or wait for it. LogCapture puts
 * loggers with the given names into spdlog's registry, all writing to one CaptureSink; its queries
 * read copies of the sink's lines, while the waits block inside the sink. The sink stores and
 * searches lines under the mutex that spdlog's base_sink already holds while logging.
 */
#include "os/testing/log_capture.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace zelk::os::testing {

std::vector<CapturedLine> CaptureSink::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// Keeps its position between wake-ups, so a line is not tested again each time another arrives.
// The predicate runs with mutex_ held and must not log to a captured logger, which would lock the
// same mutex again.
bool CaptureSink::wait_for_line(const std::function<bool(const CapturedLine&)>& matches,
                                std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;
    return added_.wait_for(lock, limit, [&] {
        if (checked > lines_.size()) checked = 0;  // cleared meanwhile
        for (; checked < lines_.size(); ++checked) {
            if (matches(lines_[checked])) return true;
        }
        return false;
    });
}

// Copies the texts, because the message only refers to buffers that need not outlive the call.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    // Called with mutex_ held.
    lines_.push_back(CapturedLine{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                                  std::string(msg.payload.data(), msg.payload.size()),
                                  msg.source.funcname ? msg.source.funcname : ""});
    added_.notify_all();
}

LogCapture::LogCapture(std::vector<std::string> logger_names)
    : logger_names_(std::move(logger_names)), sink_(std::make_shared<CaptureSink>()) {
    register_loggers({sink_});
}

LogCapture::~LogCapture() {
    // An empty sink list keeps the names registered, so a later lookup still finds a logger.
    register_loggers({});
}

void LogCapture::register_loggers(const std::vector<spdlog::sink_ptr>& sinks) const {
    for (const auto& name : logger_names_) {
        // Dropped first, since registering a name that is already taken throws. Code that fetched
        // the old logger earlier keeps using that one.
        spdlog::drop(name);
        auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
        // The default level is info, which would discard debug messages before they reach the
        // sink.
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& line : sink_->lines()) {
        out.push_back(line.message);
    }
    return out;
}

bool LogCapture::contains(std::string_view text) const {
    return count(text) > 0;
}

// An empty text matches any captured line, so this then tells whether anything was logged.
bool LogCapture::contains_substring(std::string_view text) const {
    auto all = sink_->lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const CapturedLine& l) { return l.message.find(text) != std::string::npos; });
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds limit) const {
    return sink_->wait_for_line([&](const CapturedLine& l) { return l.message == text; }, limit);
}

bool LogCapture::wait_for_substring(std::string_view text, std::chrono::milliseconds limit) const {
    return sink_->wait_for_line([&](const CapturedLine& l) { return l.message.find(text) != std::string::npos; },
                                limit);
}

std::size_t LogCapture::count(std::string_view text) const {
    auto all = sink_->lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const CapturedLine& l) { return l.message == text; }));
}

}  // namespace zelk::os::testing
