#pragma once

#include "core/error.h"

namespace zelk {

// What the program object tells the process entry when `run` returns.
enum class RunResult : int {
    exit = 0,         // stop was called and every task stopped in time
    warm_reset = 1,   // a reset was requested and every task stopped: build a new program object
    cold_reset = 2,   // a reset was requested but a task did not stop in time
    error = 3,        // run failed, or a task did not stop in time after stop, or the scheduler made no sense
};

// One incarnation of the program, as the process entry drives it.
class IProgram {
public:
    virtual ~IProgram() = default;
    // Fine when every task was built and started; else why not (logged where it failed).
    virtual Result<void> init() = 0;
    // Blocks until the program ends or asks to be reset.
    virtual RunResult run() = 0;
    // Asks `run` to return; callable from any thread.
    virtual bool stop() = 0;
    virtual void on_startup(bool after_crash, bool has_crash_dump) = 0;
    virtual void on_shutdown() = 0;
    virtual void on_stop() = 0;
    virtual void on_sleep() = 0;
    virtual void on_wakeup(bool user_initiated) = 0;

protected:
    IProgram() = default;
    IProgram(const IProgram&) = delete;
    IProgram& operator=(const IProgram&) = delete;
};

}  // namespace zelk
