#include "program/run_not_as_a_service.h"

#include "core/logging.h"
#include "core/start_refusal.h"
#include "program/start_checks.h"

#include <cstdlib>
#include <exception>
#include <utility>

namespace zelk {

void request_stop(ProgramSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.stop_requested = true;
    if (slot.current) {
        slot.current->stop();
    }
}

int run_not_as_a_service(const std::string& data_dir, ProgramSlot& slot, const ProgramFactory& factory) {
    auto logger = get_logger("main");
    SPDLOG_LOGGER_INFO(logger, "Starting program (not as a service)");
    for (;;) {
        IProgram* program = nullptr;
        {
            std::lock_guard lock(slot.mutex);
            std::unique_ptr<IProgram> next;
            try {
                next = factory(data_dir, false);
            } catch (const std::exception& error) {
                SPDLOG_LOGGER_ERROR(logger, "Failed to construct program: {}", error.what());
                return 1;
            }
            // The new object exists before the old one goes; the old one's destructor tears its tasks down.
            std::unique_ptr<IProgram> previous = std::exchange(slot.current, std::move(next));
            previous.reset();
            program = slot.current.get();
            if (!program->init()) {
                SPDLOG_LOGGER_ERROR(logger, "Failed to init program");
                return 1;
            }
            if (slot.stop_requested) {
                program->stop();
            }
        }
        const RunResult result = program->run();
        switch (result) {
            case RunResult::exit:
                SPDLOG_LOGGER_INFO(logger, "Program finished");
                return 0;
            case RunResult::warm_reset:
                SPDLOG_LOGGER_INFO(logger, "Program requested to restart");
                // The next program reads config.ini and makes its environment anew: what the start checks refuse
                // (a lost enrolment, another user's file, lost secrets) is refused here too, before it is made.
                try {
                    refuse_unmendable_start(data_dir);
                } catch (const StartRefused& refused) {
                    SPDLOG_LOGGER_ERROR(logger, "Cannot restart: {}", refused.what());
                    return refused.exit_code();
                } catch (const std::exception& error) {
                    // As at the start: anything else (an I/O error, say) ends the process, to be started again,
                    // rather than make the next program without its checks.
                    SPDLOG_LOGGER_ERROR(logger, "Cannot restart: the start checks failed: {}", error.what());
                    return 1;
                }
                continue;
            case RunResult::cold_reset:
                SPDLOG_LOGGER_ERROR(logger, "Should not have gotten here with cold_reset!");
                return 1;
            case RunResult::error:
                SPDLOG_LOGGER_ERROR(logger, "Failed to run program");
                return 1;
        }
        SPDLOG_LOGGER_CRITICAL(logger,
                               "Sanity check failed (false) | non-service RunResult had an invalid enum variant {}",
                               static_cast<int>(result));
        flush_main_logger();
        std::abort();
    }
}

}  // namespace zelk
