#pragma once

#include "runtime/logger.h"

#include <memory>
#include <spdlog/logger.h>

namespace zelk {

// Routes the runtime library's printf-style logging onto a named logger.
class EppLoggerInfraAdapter final : public rt::ILogger {
public:
    explicit EppLoggerInfraAdapter(std::shared_ptr<spdlog::logger> logger);
    void log(int level, const char* file, int line, const char* format, ...) override
        __attribute__((format(printf, 5, 6)));

private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace zelk
