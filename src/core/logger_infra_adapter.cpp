/*
 * Formats each printf-style call into a fixed buffer and passes the finished text to the spdlog
 * logger with its level and source position. Calls without a logger or with a level outside 0 to 4
 * are dropped.
 */
#include "core/logger_infra_adapter.h"

#include <cstdarg>
#include <cstdio>

namespace zelk {

EppLoggerInfraAdapter::EppLoggerInfraAdapter(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

void EppLoggerInfraAdapter::log(int level, const char* file, int line, const char* format, ...) {
    if (level < 0 || level > 4 || !logger_) {
        return;
    }
    char buffer[4096];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 4095 characters and the closing zero.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    static constexpr spdlog::level::level_enum kLevels[] = {spdlog::level::trace, spdlog::level::debug,
                                                             spdlog::level::info, spdlog::level::warn,
                                                             spdlog::level::err};
    logger_->log(spdlog::source_loc{file, line, ""}, kLevels[level], "{}:{} - {}", file ? file : "", line,
                 buffer);
}

}  // namespace zelk
