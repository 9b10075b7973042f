#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace zelk::os::testing {

// Temporary file and rename: enough for tests of the layers that take a writer.
inline std::error_code write_by_rename(const std::filesystem::path& path, std::string_view content) {
    const auto tmp = path.string() + ".tmp-test";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out.write(content.data(), static_cast<std::streamsize>(content.size()))) {
            return std::make_error_code(std::errc::io_error);
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return ec;
}

}  // namespace zelk::os::testing
