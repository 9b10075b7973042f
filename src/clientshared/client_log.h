#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelk::cs {

// Logging facade of the client modules. Nothing is attached by default, so their lines go nowhere
// until an embedding program sets a sink; a message is built only when its level is enabled.
enum class LogLevel { error = 0, warning = 1, info = 2, debug = 3, verbose = 4 };

struct LogRecord {
    LogLevel level;
    std::string_view file;
    std::string_view function;
    int line;
    std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Attaches a sink receiving every line up to `max_level`; an empty sink detaches.
void set_log_sink(LogSink sink, LogLevel max_level = LogLevel::verbose);
bool log_enabled(LogLevel level);
void log_write(LogLevel level, std::string_view file, std::string_view function, int line, std::string message);

}  // namespace zelk::cs

// `expr` is evaluated only when the level is enabled.
#define ZK_CS_LOG(level, file, function, expr)                                                     \
    do {                                                                                           \
        if (::zelk::cs::log_enabled(level)) {                                                      \
            ::zelk::cs::log_write(level, file, function, __LINE__, (expr));                        \
        }                                                                                          \
    } while (0)
