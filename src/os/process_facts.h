#pragma once

// Facts of another process read from /proc, for checking a local peer.

#include "os/unix_socket.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zelk::os {

// A process's folder in /proc, held open. What is read through it is of this very process, or fails once the
// process is gone, even when its pid has been given to another process meanwhile.
struct ProcessHandle {
    pid_t pid = 0;
    UniqueFd folder;
};

// None when no process has the pid.
std::optional<ProcessHandle> open_process(pid_t pid);

// The executable the process runs, opened read-only through its "exe" link (so it is the very file, even if
// the path was replaced since), with its status and the path the kernel reports for it.
struct ProcessExecutable {
    UniqueFd fd;
    struct stat status {};
    std::filesystem::path path;
};

// None and `error` filled when it cannot be opened.
std::optional<ProcessExecutable> open_process_executable(const ProcessHandle& process, std::string* error);

}  // namespace zelk::os
