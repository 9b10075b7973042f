/*
 * Keeps one process-wide log sink with its level limit: log_enabled() reads only the atomic level,
 * while log_write() takes the lock to fetch the sink.
 */
#include "clientshared/client_log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace zelk::cs {
namespace {

struct Facade {
    std::mutex mu;
    std::shared_ptr<const LogSink> sink;
    // Below error, which is 0, so no level is enabled until a sink is set.
    std::atomic<int> max_level{-1};
};

Facade& facade() {
    static Facade f;
    return f;
}

}  // namespace

void set_log_sink(LogSink sink, LogLevel max_level) {
    Facade& f = facade();
    std::lock_guard lk(f.mu);
    if (sink) {
        f.sink = std::make_shared<const LogSink>(std::move(sink));
        f.max_level.store(static_cast<int>(max_level));
    } else {
        f.sink.reset();
        f.max_level.store(-1);
    }
}

bool log_enabled(LogLevel level) { return static_cast<int>(level) <= facade().max_level.load(); }

void log_write(LogLevel level, std::string_view file, std::string_view function, int line, std::string message) {
    std::shared_ptr<const LogSink> sink;
    {
        Facade& f = facade();
        std::lock_guard lk(f.mu);
        // This copy keeps the sink alive if another thread replaces it before the call below,
        // which runs unlocked.
        sink = f.sink;
    }
    if (sink && log_enabled(level)) {
        (*sink)(LogRecord{level, file, function, line, std::move(message)});
    }
}

}  // namespace zelk::cs
