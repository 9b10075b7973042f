#pragma once

#include "os/testing/temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zelk::testing {

// A temporary folder without touching EPP_ROOT.
using os::testing::TempDir;

// A private temporary folder set as EPP_ROOT for the life of the object; removed afterwards.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path data_dir() const;

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

}  // namespace zelk::testing
