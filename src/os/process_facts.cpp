/*
 * Opens a process's /proc folder once and reads its executable through that descriptor, so both
 * steps concern the same process even if the pid is reused. open_process() must come first, as its
 * handle is what open_process_executable() works on.
 */
#include "os/process_facts.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zelk::os {

std::optional<ProcessHandle> open_process(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string folder = "/proc/" + std::to_string(pid);
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    return ProcessHandle{pid, std::move(fd)};
}

std::optional<ProcessExecutable> open_process_executable(const ProcessHandle& process, std::string* error) {
    // Reads errno, so it must be called before anything else can change it.
    const auto fail = [&](const std::string& what) -> std::optional<ProcessExecutable> {
        if (error) *error = what + " /proc/" + std::to_string(process.pid) + "/exe: " + std::strerror(errno);
        return std::nullopt;
    };
    ProcessExecutable exe;
    exe.fd = UniqueFd(::openat(process.folder.get(), "exe", O_RDONLY | O_CLOEXEC));
    if (!exe.fd) {
        return fail("cannot open");
    }
    if (::fstat(exe.fd.get(), &exe.status) != 0) {
        return fail("cannot stat");
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(process.folder.get(), "exe", target, sizeof(target));
    if (length < 0) {
        return fail("cannot read");
    }
    // readlinkat cuts a long target without reporting it, so a completely full buffer is treated
    // as cut off. The call itself succeeded, hence errno is set by hand for the message.
    if (static_cast<std::size_t>(length) == sizeof(target)) {
        errno = ENAMETOOLONG;
        return fail("cannot read");
    }
    exe.path.assign(target, target + length);
    return exe;
}

}  // namespace zelk::os
