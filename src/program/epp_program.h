#pragma once

#include "core/clock.h"
#include "program/program.h"
#include "program/task_context.h"
#include "core/scheduler/scheduler.h"

#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelk {
namespace os {
class MainQueue;
}  // namespace os


struct ProgramOptions {
    // The longest wait of `run` between two ticks of the scheduler.
    std::chrono::milliseconds tick_wait{500};
    // Handed to the tasks; empty keeps each task's own stop time-out.
    std::optional<std::chrono::milliseconds> task_stop_timeout;
    TaskFactories task_factories = default_task_factories();
    // Steady clock of the scheduler's timers.
    std::shared_ptr<IClock> clock = SystemClock::instance();
    // Where the machine facts are read.
    std::filesystem::path machine_root = "/";
    // The queue the main thread drains; engine completions run there. Empty: the driver keeps a queue of its own.
    os::MainQueue* main_queue = nullptr;
};

// One incarnation of the program: database, storage, settings, machine facts and the scheduler with every task.
class EppProgram final : public IProgram {
public:
    EppProgram(std::string data_dir, bool run_as_service, ProgramOptions options = {});
    // Tears the tasks down; when some still hang, everything they use is left alive for the rest of the process.
    ~EppProgram() override;

    Result<void> init() override;
    RunResult run() override;
    bool stop() override;
    void on_startup(bool after_crash, bool has_crash_dump) override;
    void on_shutdown() override;
    void on_stop() override;
    void on_sleep() override;
    void on_wakeup(bool user_initiated) override;

    struct Impl;

private:
    // False at once when stop was called; true when `wait` passed without it.
    bool wait_for_stop(std::chrono::milliseconds wait);

    std::unique_ptr<Impl> impl_;
};

// What `run` answers for the last tick and the teardown; logs the matching line.
RunResult run_result_of(TickResult tick_result, TeardownResult teardown_result, spdlog::logger& logger);

}  // namespace zelk
