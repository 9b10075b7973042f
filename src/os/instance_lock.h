#pragma once

// One process per data directory: an exclusive lock on a file in it, held for the life of the process.

#include "os/error.h"
#include "os/files/unique_fd.h"

#include <filesystem>

namespace zelk::os {

class InstanceLock {
public:
    // Takes the lock on `path` without waiting, creating the file (0600) when it is missing, and writes this
    // process's id into it. Fails with a message naming the path when another process holds the lock, or when
    // the path is a symbolic link, not a regular file, or owned by another user than the effective one.
    static Result<InstanceLock> acquire(const std::filesystem::path& path);

    InstanceLock(InstanceLock&&) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) noexcept = default;

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}

    // Closing the last descriptor releases the lock. Never inherited by programs this process starts.
    UniqueFd fd_;
};

}  // namespace zelk::os
