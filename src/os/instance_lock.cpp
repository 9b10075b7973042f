#include "os/instance_lock.h"

#include "os/files/nofollow.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace zelk::os {
namespace {

std::unexpected<Error> failure(const std::filesystem::path& path, std::string_view what, int error = 0) {
    return fail("cannot take the instance lock " + path.string() + ": " + std::string(what),
                error == 0 ? std::error_code() : std::error_code(error, std::generic_category()));
}

std::unexpected<Error> failure(const std::filesystem::path& path, int error) {
    return failure(path, std::strerror(error), error);
}

// The process id the holder wrote, for the message; empty when it cannot be read.
std::string holder_of(int fd) {
    std::array<char, 32> buffer{};
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size() - 1, 0);
    if (n <= 0) {
        return {};
    }
    std::string text(buffer.data(), static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.find_first_not_of("0123456789") == std::string::npos ? text : std::string();
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& path) {
    // A link is never followed and a second name refused: another user could point it at a file the daemon
    // would then create, lock and write.
    auto opened = open_nofollow(path, O_RDWR | O_CREAT, Sharing::private_file);
    if (!opened) {
        return fail("cannot take the instance lock: " + opened.error().message, opened.error().code);
    }
    UniqueFd fd = std::move(*opened);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) {
            return failure(path, error);
        }
        const std::string holder = holder_of(fd.get());
        return fail("another daemon already runs on this data directory" +
                        (holder.empty() ? std::string() : " (process " + holder + ")") + ": " + path.string() +
                        " is locked",
                    std::error_code(error, std::generic_category()));
    }
    // Ours now: private, and naming this process.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        return failure(path, errno);
    }
    return InstanceLock(std::move(fd));
}

}  // namespace zelk::os
