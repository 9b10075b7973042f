#pragma once

// A folder's append-only attribute (FS_IOC_SETFLAGS), for tests of what cannot be renamed or removed in it. Setting
// it needs root and a file system that keeps attributes.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace zelk::testing {

// Sets or clears the attribute; false where it could not be.
inline bool set_append_only(const std::filesystem::path& folder, bool on) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool done = dir >= 0 && ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    done = done && ::ioctl(dir, FS_IOC_SETFLAGS, &flags) == 0;
    if (dir >= 0) ::close(dir);
    return done;
}

// Clears the attribute when it goes, so that a test that fails half-way leaves a folder its root can remove.
class AppendOnlyFolder {
public:
    explicit AppendOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~AppendOnlyFolder() { set_append_only(folder_, false); }
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;

    // Whether the file system keeps the attribute at all (it is cleared to find out).
    bool supported() const { return set_append_only(folder_, false); }
    bool set(bool on) const { return set_append_only(folder_, on); }

private:
    std::filesystem::path folder_;
};

}  // namespace zelk::testing
