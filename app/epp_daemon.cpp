// The daemon's process entry: the main thread sets up the data directory and logging, logs the start lines,
// runs the start checks, starts the program thread and then drains the main queue for the life of the process
// (the steps in order above main).
// The program thread builds, runs and rebuilds the program object and ends the process with its exit code.

#include "app/daemon_command_line.h"

#include "core/console_output.h"
#include "core/data_files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "program/epp_program.h"
#include "program/run_not_as_a_service.h"
#include "program/start_checks.h"
#include "core/start_refusal.h"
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
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Signals are blocked in every thread (the mask is inherited, so it is set before the first thread starts) and
// taken by a thread of their own, which needs no async-signal-safe care. SIGTERM and SIGINT stop the daemon in
// order: the thread asks the program to stop its tasks, after which the program thread ends the process with the
// program's exit code. SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE would otherwise end it at once (and a service manager
// counts a death by SIGHUP as a clean exit); the daemon has no reload, so they are logged and otherwise ignored.
bool is_stop_signal(int signal) { return signal == SIGTERM || signal == SIGINT; }

sigset_t taken_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

void signal_thread_main(zelk::ProgramSlot* slot) {
    pthread_setname_np(pthread_self(), "EppSignals");
    const sigset_t signals = taken_signals();
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) {
            continue;
        }
        if (!is_stop_signal(signal)) {
            SPDLOG_LOGGER_INFO(zelk::get_logger("main"), "Received signal {} (SIG{}), ignored{}", signal,
                               sigabbrev_np(signal),
                               signal == SIGHUP ? ": the daemon has no reload; restart it to read config.ini again"
                                                : "");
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

// Step 2: what every thread inherits, set before the first one starts.
void set_up_process() {
    ::umask(077);
    const sigset_t signals = taken_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A peer that goes away while the daemon writes to it (the GUI, a service connection) is an error of that
    // write, not the end of the process: ignored, and blocked like the others, so that one sent from outside
    // still reaches the signal thread's log (Linux keeps a blocked signal pending even when it is ignored).
    // Programs the daemon starts get the default back (see PackageInstallable).
    ::signal(SIGPIPE, SIG_IGN);
    // A dozen threads that mostly sleep: one heap serves them all, instead of an arena per thread that keeps
    // its own free pages resident.
    ::mallopt(M_ARENA_MAX, 1);
}

// Step 3: the data directory, the lock (held until the process ends: a second daemon on the same data directory
// stops here, before it touches the log, the database or the socket of the first) and the log. Answers the exit
// code when the start ends here.
std::optional<int> open_data_directory(std::filesystem::path& data_dir,
                                       std::optional<zelk::os::InstanceLock>& instance_lock) {
    try {
        data_dir = zelk::get_data_dir();
        auto lock = zelk::os::InstanceLock::acquire(zelk::data_file_path(data_dir, zelk::DataFile::daemon_lock));
        if (!lock) {
            zelk::print_stderr_line(spdlog::level::err, lock.error().message);
            // A link or a second name in its place is someone else's doing, which no restart mends; a lock held is
            // another daemon.
            return zelk::is_untrusted(lock.error()) ? zelk::kExitUntrustedFile : 1;
        }
        instance_lock.emplace(std::move(*lock));
        zelk::setup_logging(data_dir);
    } catch (const std::filesystem::filesystem_error& e) {
        zelk::print_stderr_line(spdlog::level::err,
                                std::string("cannot set up the data directory or logging: ") + e.what());
        // A file, or a link leading nowhere, in place of the data directory or above it, a link or a second name
        // in place of its log: someone else's doing, which no restart mends.
        return zelk::is_untrusted(e.code()) || e.code() == std::errc::not_a_directory ? zelk::kExitUntrustedFile : 1;
    } catch (const std::exception& e) {
        zelk::print_stderr_line(spdlog::level::err,
                                std::string("cannot set up the data directory or logging: ") + e.what());
        return 1;
    }
    return std::nullopt;
}

// Step 4.
void log_start_lines(spdlog::logger& logger, const std::filesystem::path& data_dir) {
    SPDLOG_LOGGER_INFO(&logger, "!!! STARTING !!! ");
    SPDLOG_LOGGER_INFO(&logger, "Agent version: v{}", zelk::get_agent_version());
    SPDLOG_LOGGER_INFO(&logger, "Compilation datetime: {}, {}", zelk::get_compilation_date(),
                       zelk::get_compilation_time());
    SPDLOG_LOGGER_INFO(&logger, "data_dir: {}", data_dir.string());
    SPDLOG_LOGGER_DEBUG(&logger, "Command line arguments:{}", "");
}

// Step 5: the start checks and the enrolment guard (program/start_checks.h). Answers the exit code of a start
// they refuse, which ends here, before the program makes anything.
std::optional<int> run_start_checks(const std::shared_ptr<spdlog::logger>& logger,
                                    const std::filesystem::path& data_dir) {
    try {
        zelk::refuse_unmendable_start(data_dir);
    } catch (const zelk::StartRefused& refused) {
        // Said once on stderr: under systemd the console copy of the log would bring it to the journal again.
        SPDLOG_LOGGER_ERROR(zelk::without_console(*logger), "Cannot start: {}", refused.what());
        SPDLOG_LOGGER_INFO(logger, "!!! FINISHING !!! exit code: {}", refused.exit_code());
        zelk::print_stderr_line(spdlog::level::err, std::string("cannot start: ") + refused.what());
        zelk::shutdown_logging();
        return refused.exit_code();
    } catch (const std::exception& error) {
        // Anything else (an I/O error, say) fails the start, to be tried again: init checks none of this, so going
        // on would skip the guard and the secrets check.
        SPDLOG_LOGGER_ERROR(zelk::without_console(*logger), "Cannot start: the start checks failed: {}", error.what());
        SPDLOG_LOGGER_INFO(logger, "!!! FINISHING !!! exit code: 1");
        zelk::print_stderr_line(spdlog::level::err, std::string("cannot start: the start checks failed: ") + error.what());
        zelk::shutdown_logging();
        return 1;
    }
    return std::nullopt;
}

// Step 6: the enrolment as the log tells it; a state that cannot be read is logged where it is read, the
// program's own start reports what follows.
void log_registration(spdlog::logger& logger) {
    if (zelk::check_registration(false).value_or(false)) {
        SPDLOG_LOGGER_INFO(&logger, "Already registered");
    } else {
        SPDLOG_LOGGER_INFO(&logger, "Not registered");
    }
}

}  // namespace

// The start, in this order; each step runs once:
//   1. the command line (--help, --version, anything else refused);
//   2. the process set-up: file mode mask, signals, heap;
//   3. the data directory, its lock and the log;
//   4. the start lines of the log;
//   5. the start checks and the enrolment guard;
//   6. the registration line;
//   7. the signal thread and the program thread, whose init sets up the program (program_init.cpp); then the
//      main queue for the life of the process.
int main(int argc, char** argv) {
    if (const auto code = zelk::handle_daemon_command_line(argc, argv)) {
        return *code;
    }
    set_up_process();
    std::filesystem::path data_dir;
    std::optional<zelk::os::InstanceLock> instance_lock;
    if (const auto code = open_data_directory(data_dir, instance_lock)) {
        return *code;
    }
    auto logger = zelk::get_logger("main");
    log_start_lines(*logger, data_dir);
    if (const auto code = run_start_checks(logger, data_dir)) {
        return *code;
    }
    log_registration(*logger);

    // Live on main's stack: the process ends from the program thread while this thread still drains the queue.
    zelk::os::MainQueue main_queue;
    zelk::ProgramSlot slot;
    std::thread(signal_thread_main, &slot).detach();
    std::thread(program_thread_main, data_dir.string(), &main_queue, &slot).detach();
    main_queue.run();
    return 0;
}
