#pragma once

// Facts of another process read from /proc, for checking a local peer.

#include "os/unix_socket.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk::os {

// The process's start time in clock ticks after boot (field 22 of /proc/PID/stat); none when it is gone.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// The executable the process runs, opened read-only through /proc/PID/exe (so it is the very file, even if
// the path was replaced since), with its status and the path the kernel reports for it.
struct ProcessExecutable {
    UniqueFd fd;
    struct stat status {};
    std::filesystem::path path;
};

// None and `error` filled when it cannot be opened.
std::optional<ProcessExecutable> open_process_executable(pid_t pid, std::string* error);

}  // namespace zelk::os
