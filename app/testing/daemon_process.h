#pragma once

// The daemon binary as a child process of an end-to-end test. The including test target defines
// ZELK_DAEMON_PATH, the daemon's path in the build tree.

#include "core/testing/eventually.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zelk::testing {

// A whole daemon under the sanitizers, on a busy machine, is slower to reach a state than one component.
inline constexpr auto kDaemonWaitLimit = 2 * kWaitLimit;

class DaemonProcess {
public:
    enum class Stderr { Append, Truncate };
    // Where its stdout (the console copy of the log) goes: nowhere, or where stderr goes, as under systemd, where
    // both streams are the journal.
    enum class Stdout { Discard, AsStderr };

    // Its stdout goes nowhere by default, its stderr to `stderr_file`: appended by default, so that a restarted
    // daemon adds to the same record. `args` follow the program's name; `program` is the build's daemon unless
    // another (an installed copy) is named.
    explicit DaemonProcess(const std::filesystem::path& stderr_file = "/dev/null", Stderr mode = Stderr::Append,
                           std::vector<std::string> args = {}, Stdout out = Stdout::Discard,
                           const std::filesystem::path& program = ZELK_DAEMON_PATH) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | (mode == Stderr::Append ? O_APPEND : O_TRUNC), 0600);
        if (out == Stdout::AsStderr) {
            posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        args.insert(args.begin(), program.string());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DaemonProcess() { kill(SIGKILL); }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool started() const { return pid_ > 0; }
    bool alive() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Sends `signal` and waits for the end: the wait status, or -1 when it was not running.
    int kill(int signal) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    int terminate() { return kill(SIGTERM); }
    // Sends `signal` without waiting for anything.
    void send(int signal) const {
        if (pid_ > 0) ::kill(pid_, signal);
    }
    // Bounded wait for the process to end by itself: the wait status, or nothing while it still runs.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        int status = 0;
        if (pid_ <= 0 || !eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
            return std::nullopt;
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace zelk::testing
