/*
 * Reads a regular file of limited size into memory and reports the outcome as a status plus, where
 * a system call failed, its error code. The path is opened once; the type check and the reads then
 * use that descriptor, and each exit after a successful open closes it. Content is complete only
 * with status ok, so a caller looks at the status first.
 */
#include "core/settings/nofollow_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {

NoFollowRead read_file_nofollow(const std::filesystem::path& path, std::size_t max_size) {
    NoFollowRead result;
    // O_NONBLOCK: opening a FIFO must not hang; it is refused below as not regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        result.error = {errno, std::generic_category()};
        if (errno == ENOENT) {
            result.status = NoFollowRead::Status::missing;
        } else if (errno == ELOOP) {
            result.status = NoFollowRead::Status::symlink;
        } else {
            result.status = NoFollowRead::Status::error;
        }
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.error = {errno, std::generic_category()};
        result.status = NoFollowRead::Status::error;
        ::close(fd);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.status = NoFollowRead::Status::not_regular;
        ::close(fd);
        return result;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that arrives before any data was read is not a failure, and the same read
            // is tried again.
            if (errno == EINTR) {
                continue;
            }
            result.error = {errno, std::generic_category()};
            result.status = NoFollowRead::Status::error;
            ::close(fd);
            return result;
        }
        if (n == 0) {
            break;
        }
        // Bytes actually read are counted, not the size fstat gave, so a file that grows meanwhile
        // is still capped. The limit is inclusive: with max_size 10000, reads of 8192 and 1808
        // bytes pass, and one byte more is refused.
        if (result.content.size() + static_cast<std::size_t>(n) > max_size) {
            result.status = NoFollowRead::Status::too_large;
            result.content.clear();
            ::close(fd);
            return result;
        }
        result.content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.status = NoFollowRead::Status::ok;
    return result;
}

std::string describe(const NoFollowRead& result) {
    switch (result.status) {
        case NoFollowRead::Status::ok:
            return "ok";
        case NoFollowRead::Status::missing:
            return "no such file";
        case NoFollowRead::Status::symlink:
            return "is a symbolic link";
        case NoFollowRead::Status::not_regular:
            return "not a regular file";
        case NoFollowRead::Status::too_large:
            return "file too large";
        case NoFollowRead::Status::error:
            break;
    }
    return result.error.message();
}

}  // namespace zelk
