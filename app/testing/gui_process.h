#pragma once

// epp_gui as a child process of an end-to-end test, as the user running the test or as another one (which needs
// root). The including test target defines ZELK_EPP_GUI_PATH, epp_gui's path in the build tree.

#include "core/utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zelk::testing {

// epp_gui started as `uid` (root: as the test runs), its output and errors kept in one file.
class GuiProcess {
public:
    GuiProcess(std::optional<uid_t> uid, std::vector<std::string> args, std::filesystem::path out)
        : out_(std::move(out)) {
        args.insert(args.begin(), ZELK_EPP_GUI_PATH);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Another user keeps its own log: a state folder of its own below the test's.
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
        if (const char* state = std::getenv("XDG_STATE_HOME"); uid && state != nullptr) {
            const std::filesystem::path own = std::filesystem::path(state) / ("uid-" + std::to_string(*uid));
            std::filesystem::create_directories(own);
            EXPECT_EQ(::chown(own.c_str(), *uid, *uid), 0);
            std::erase_if(env_strings, [](const std::string& e) { return e.starts_with("XDG_STATE_HOME="); });
            env_strings.push_back("XDG_STATE_HOME=" + own.string());
        }
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(120);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(121);
        }
        ::close(fd);
    }
    ~GuiProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    GuiProcess(const GuiProcess&) = delete;
    GuiProcess& operator=(const GuiProcess&) = delete;

    // The exit status (-1 when it did not exit normally).
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void stop() { ::kill(pid_, SIGTERM); }
    std::string out() const { return read_file(out_).value_or(""); }

private:
    pid_t pid_ = -1;
    std::filesystem::path out_;
};

}  // namespace zelk::testing
