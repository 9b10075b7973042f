#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::testing {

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

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<CapturedLine> lines_;
};

// Registers every named logger on a capturing sink for the life of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::vector<CapturedLine> lines() const { return sink_->lines(); }
    std::vector<std::string> messages() const;
    bool contains(std::string_view text) const;  // a message equal to text
    bool contains_substring(std::string_view text) const;
    std::size_t count(std::string_view text) const;
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace zelk::testing
