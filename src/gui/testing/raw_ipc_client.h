#pragma once

// What the GUI channel's tests share: a raw client speaking frames (for what the real client never does: bad or
// unfinished frames, not reading), and a run of the GUI stand-in program (zelk_ipc_test_peer).

#include "os/ipc_frame.h"
#include "os/unix_socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zelk::testing {

class RawClient {
public:
    explicit RawClient(const std::filesystem::path& path) {
        std::string error;
        fd_ = os::connect_unix(path, &error);
        EXPECT_TRUE(fd_) << error;
    }
    int fd() const { return fd_.get(); }
    bool send(std::uint64_t id, std::optional<std::string> body) {
        return os::write_frame(fd_.get(), os::Frame{os::FrameKind::Request, id, std::move(body)});
    }
    bool send_bytes(const std::string& bytes) { return os::write_all(fd_.get(), bytes.data(), bytes.size()); }
    os::FrameReadResult read() { return os::read_frame(fd_.get()); }
    // The reply to one request sent now.
    std::optional<std::string> call(std::uint64_t id, std::string body) {
        EXPECT_TRUE(send(id, std::move(body)));
        auto reply = read();
        EXPECT_EQ(reply.status, os::FrameReadStatus::Ok);
        EXPECT_EQ(reply.frame.kind, os::FrameKind::Reply);
        EXPECT_EQ(reply.frame.id, id);
        return reply.frame.body;
    }
    // True when the service closed the connection (waits at most 10 s for it). A close that left bytes of ours
    // unread shows as a reset.
    bool closed_by_service() {
        timeval timeout{10, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char byte = 0;
        const ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    os::UniqueFd fd_;
};

// Runs the GUI stand-in `exe` against the socket with the actions; its standard output (kept in `out`).
inline std::string run_test_peer(const std::filesystem::path& exe, const std::filesystem::path& socket,
                                 const std::vector<std::string>& actions, const std::filesystem::path& out,
                                 int* status = nullptr) {
    posix_spawn_file_actions_t file_actions;
    posix_spawn_file_actions_init(&file_actions);
    posix_spawn_file_actions_addopen(&file_actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {exe.string(), socket.string()};
    args.insert(args.end(), actions.begin(), actions.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &file_actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&file_actions);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    if (status) *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    std::string text;
    if (std::FILE* f = std::fopen(out.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

}  // namespace zelk::testing
