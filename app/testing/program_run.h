#pragma once

// Runs one of the project's programs (or a tool) from an end-to-end test to its end, without a shell, and
// captures what it printed.

#include "core/utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zelk::testing {

struct ProgramRun {
    int status = -1;  // the exit code; 128 + the signal when a signal ended it; -1 when it could not start
    std::string out;  // stdout
    std::string err;  // stderr
};

// Runs `argv` with stdin from /dev/null, or from `input` when given; stdout and stderr go through files in
// `scratch` (which must exist and lies outside any folder the test checks). `environment` entries "NAME=value"
// replace or add variables; "NAME" alone removes one.
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::filesystem::path& scratch,
                              const std::vector<std::string>& environment = {},
                              const std::optional<std::string>& input = std::nullopt) {
    std::vector<std::string> env;
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& change : environment) replaced = replaced || name_of(change) == name_of(entry);
        if (!replaced) env.push_back(entry);
    }
    for (const auto& change : environment) {
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    const std::filesystem::path out = scratch / "run.out";
    const std::filesystem::path err = scratch / "run.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::filesystem::path in = scratch / "run.in";
    if (input) write_file(in, *input);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input ? in.c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ProgramRun run;
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        run.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return run;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    run.out = read_file(out).value_or("");
    run.err = read_file(err).value_or("");
    return run;
}

}  // namespace zelk::testing
