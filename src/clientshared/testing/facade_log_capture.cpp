/*
 * Installs a log sink that appends a copy of each record to a mutex-guarded vector. The queries
 * build on one another down to lines(), which copies the vector under the lock, so searching and
 * polling never block the logging threads for longer than that copy.
 */
#include "clientshared/testing/facade_log_capture.h"

#include <algorithm>

namespace zelk::cs::testing {

FacadeLogCapture::FacadeLogCapture(LogLevel max_level) {
    set_log_sink(
        [this](const LogRecord& r) {
            std::lock_guard lk(mu_);
            lines_.push_back({r.level, std::string(r.file), std::string(r.function), r.message});
        },
        max_level);
}

FacadeLogCapture::~FacadeLogCapture() { set_log_sink(nullptr); }

std::vector<FacadeLine> FacadeLogCapture::lines() const {
    std::lock_guard lk(mu_);
    return lines_;
}

std::vector<std::string> FacadeLogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
        out.push_back(l.message);
    }
    return out;
}

bool FacadeLogCapture::contains(const std::string& message) const { return count(message) > 0; }

std::size_t FacadeLogCapture::count(const std::string& message) const {
    const auto all = messages();
    // Counts whole messages that are equal, not messages that contain the text.
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

bool FacadeLogCapture::wait_for(const std::string& message, std::chrono::milliseconds limit) const {
    return zelk::testing::eventually([&] { return contains(message); }, limit);
}

}  // namespace zelk::cs::testing
