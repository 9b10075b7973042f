#pragma once

namespace zelk::rt {

// Logging interface of the runtime library. Levels: 0 trace, 1 debug, 2 info, 3 warning, 4 error.
class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void log(int level, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6))) = 0;
};

}  // namespace zelk::rt
