#pragma once

#include "clientshared/client_log.h"
#include "core/testing/eventually.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::cs::testing {

struct FacadeLine {
    LogLevel level;
    std::string file;
    std::string function;
    std::string message;
};

// Attaches a capturing sink to the client logging facade for the life of the object.
class FacadeLogCapture {
public:
    explicit FacadeLogCapture(LogLevel max_level = LogLevel::verbose);
    ~FacadeLogCapture();
    FacadeLogCapture(const FacadeLogCapture&) = delete;
    FacadeLogCapture& operator=(const FacadeLogCapture&) = delete;

    std::vector<FacadeLine> lines() const;
    std::vector<std::string> messages() const;
    bool contains(const std::string& message) const;
    std::size_t count(const std::string& message) const;
    // Waits (real time, bounded) until a line with this message was captured.
    bool wait_for(const std::string& message, std::chrono::milliseconds limit = zelk::testing::kWaitLimit) const;

private:
    mutable std::mutex mu_;
    std::vector<FacadeLine> lines_;
};

}  // namespace zelk::cs::testing
