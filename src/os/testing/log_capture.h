#pragma once

#include "os/testing/eventually.h"

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::os::testing {

struct CapturedLine {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
    std::string function;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedLine> lines();
    void clear();
    // Waits until a captured line (one from before the call included) matches; whether one did in time.
    bool wait_for_line(const std::function<bool(const CapturedLine&)>& matches, std::chrono::milliseconds limit);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<CapturedLine> lines_;
    std::condition_variable added_;
};

// Registers the named loggers in spdlog's registry on a capturing sink, at debug level, for the life of the
// object; afterwards they stay registered without sinks.
class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> logger_names);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const { return sink_->lines(); }
    std::vector<std::string> messages() const;
    bool contains(std::string_view text) const;  // a message equal to text
    bool contains_substring(std::string_view text) const;
    std::size_t count(std::string_view text) const;
    // The waiting forms of contains and contains_substring: true once such a message was logged, false when
    // none was within the limit.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = kWaitLimit) const;
    bool wait_for_substring(std::string_view text, std::chrono::milliseconds limit = kWaitLimit) const;
    void clear() { sink_->clear(); }

private:
    void register_loggers(const std::vector<spdlog::sink_ptr>& sinks) const;

    std::vector<std::string> logger_names_;
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace zelk::os::testing
