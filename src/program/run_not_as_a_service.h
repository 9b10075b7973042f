#pragma once

#include "program/program.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zelk {

// Builds one program object for the data directory and the run-as-service flag; may throw.
using ProgramFactory = std::function<std::unique_ptr<IProgram>(const std::string& data_dir, bool run_as_service)>;

// The current program object and the lock held while one is built, swapped in, the previous one destroyed and
// the new one initialised. Owned by the process entry (or a test).
struct ProgramSlot {
    std::mutex mutex;
    std::unique_ptr<IProgram> current;
    // Set by request_stop: every program object built afterwards is stopped too, so a stop that comes during a
    // warm reset is not lost.
    bool stop_requested = false;
};

// An orderly end of the process (a stop signal): the current program object stops its tasks and the restart loop
// ends with its exit code. May be called from any thread.
void request_stop(ProgramSlot& slot);

// Builds, initialises and runs program objects until one ends for good; a warm reset builds the next one before
// the previous one is destroyed. Answers the process exit code: 0 after a clean exit, 1 when init failed, a reset
// could not be completed or the program failed. Aborts on a result outside the enumeration.
int run_not_as_a_service(const std::string& data_dir, ProgramSlot& slot, const ProgramFactory& factory);

}  // namespace zelk
