// The daemon's process entry: the main thread sets up the data directory and logging, logs the start lines,
// checks the enrolment, starts the program thread and then drains the main queue for the life of the process.
// The program thread builds, runs and rebuilds the program object and ends the process with its exit code.

#include "app/daemon_command_line.h"

#include "core/logging.h"
#include "core/paths.h"
#include "program/epp_program.h"
#include "program/run_not_as_a_service.h"
#include "core/version.h"
#include "os/instance_lock.h"
#include "os/main_queue.h"
#include "server/registration_check.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

// SIGTERM and SIGINT: an orderly stop. Blocked in every thread (the mask is inherited, so it is set before the first
// thread starts) and taken by a thread of its own, which needs no async-signal-safe care: it asks the program to
// stop its tasks, after which the program thread ends the process with the program's exit code.
sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

void stop_signal_thread_main(zelk::ProgramSlot* slot) {
    pthread_setname_np(pthread_self(), "EppStopSignals");
    const sigset_t signals = stop_signals();
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) {
            continue;
        }
        SPDLOG_LOGGER_INFO(zelk::get_logger("main"), "Received signal {}, stopping", signal);
        zelk::request_stop(*slot);
    }
}

[[noreturn]] void program_thread_main(std::string data_dir, zelk::os::MainQueue* main_queue,
                                      zelk::ProgramSlot* slot_ptr) {
    // Thread names hold at most 15 bytes; this one fits.
    pthread_setname_np(pthread_self(), "EppProgram.main");
    auto logger = zelk::get_logger("main");

    // Touched by this thread and by the stop-signal thread, under its lock; it lives to the end of the process.
    zelk::ProgramSlot& slot = *slot_ptr;
    const int code =
        zelk::run_not_as_a_service(data_dir, slot, [main_queue](const std::string& dir, bool run_as_service) {
            zelk::ProgramOptions options;
            options.main_queue = main_queue;
            return std::make_unique<zelk::EppProgram>(dir, run_as_service, std::move(options));
        });
    SPDLOG_LOGGER_INFO(logger, "!!! FINISHING !!! exit code: {}", code);

    if (code != 0) {
        // Task threads may still run (a teardown timed out or never ran): end without running any destructor
        // under them. Everything that must survive is already on disk.
        zelk::flush_main_logger();
        ::_exit(code);
    }
    // Every task stopped: the program object goes first, before anything process-wide (such as the engine
    // library) is released at exit.
    {
        std::lock_guard lock(slot.mutex);
        slot.current.reset();
    }
    // The main thread is still draining its queue: end without running static destructors under it.
    zelk::flush_main_logger();
    zelk::shutdown_logging();
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = zelk::handle_daemon_command_line(argc, argv)) {
        return *code;
    }
    ::umask(077);
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A dozen threads that mostly sleep: one heap serves them all, instead of an arena per thread that keeps
    // its own free pages resident. Set before the first thread starts.
    ::mallopt(M_ARENA_MAX, 1);
    std::filesystem::path data_dir;
    // Held until the process ends: a second daemon on the same data directory stops here, before it touches
    // the log, the database or the socket of the first.
    std::optional<zelk::os::InstanceLock> instance_lock;
    try {
        data_dir = zelk::get_data_dir();
        auto lock = zelk::os::InstanceLock::acquire(data_dir / "daemon.lock");
        if (!lock) {
            std::fprintf(stderr, "%s\n", lock.error().c_str());
            return 1;
        }
        instance_lock.emplace(std::move(*lock));
        zelk::setup_logging(data_dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot set up the data directory or logging: %s\n", e.what());
        return 1;
    }
    auto logger = zelk::get_logger("main");
    SPDLOG_LOGGER_INFO(logger, "!!! STARTING !!! ");
    SPDLOG_LOGGER_INFO(logger, "Agent version: v{}", zelk::get_agent_version());
    SPDLOG_LOGGER_INFO(logger, "Compilation datetime: {}, {}", zelk::get_compilation_date(),
                       zelk::get_compilation_time());
    SPDLOG_LOGGER_INFO(logger, "data_dir: {}", data_dir.string());
    SPDLOG_LOGGER_DEBUG(logger, "Command line arguments:{}", "");

    if (zelk::check_registration(false)) {
        SPDLOG_LOGGER_INFO(logger, "Already registered");
    } else {
        SPDLOG_LOGGER_INFO(logger, "Not registered");
    }

    // Live on main's stack: the process ends from the program thread while this thread still drains the queue.
    zelk::os::MainQueue main_queue;
    zelk::ProgramSlot slot;
    std::thread(stop_signal_thread_main, &slot).detach();
    std::thread(program_thread_main, data_dir.string(), &main_queue, &slot).detach();
    main_queue.run();
    return 0;
}
