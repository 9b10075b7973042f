#pragma once

#include <filesystem>

namespace zelk::os::testing {

// A private temporary folder, removed with its content afterwards.
// Short on purpose: socket paths under it must stay below 108 bytes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zelk::os::testing
