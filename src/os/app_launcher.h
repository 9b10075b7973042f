#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk::os {

// Opens an application program.
class IAppLauncher {
public:
    virtual ~IAppLauncher() = default;
    // Starts the program and does not wait for it; false when it could not be started.
    virtual bool open(const std::filesystem::path& program) = 0;
};

// posix_spawn of an absolute path with no arguments beyond its name; never through a shell. The child
// is reaped by a detached thread so that it leaves no zombie.
class PosixAppLauncher final : public IAppLauncher {
public:
    bool open(const std::filesystem::path& program) override;
};

}  // namespace zelk::os
