#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelk::testing {

// A private temporary folder set as EPP_ROOT for the life of the object; removed afterwards.
// Short on purpose: socket paths under it must stay below 108 bytes.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path data_dir() const;

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

// A temporary folder without touching EPP_ROOT.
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

}  // namespace zelk::testing
