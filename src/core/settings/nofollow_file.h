#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace zelk {

// A small file read through one descriptor opened with O_NOFOLLOW, so that a symbolic link in its place is
// never followed and nothing can swap the file between a check and the read.
struct NoFollowRead {
    enum class Status {
        ok,
        missing,        // no such file
        symlink,        // a symbolic link stands in its place; not followed
        not_regular,    // a directory, FIFO, socket or device
        too_large,
        error,          // any other failure; see `error`
    };
    Status status = Status::error;
    std::string content;
    std::error_code error;
};

NoFollowRead read_file_nofollow(const std::filesystem::path& path, std::size_t max_size = 1024 * 1024);

// Text for a log line or an exception.
std::string describe(const NoFollowRead& result);

}  // namespace zelk
