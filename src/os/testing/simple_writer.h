#pragma once

#include "os/error.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace zelk::os::testing {

// Temporary file and rename: enough for tests of the layers that take a writer.
inline Result<void> write_by_rename(const std::filesystem::path& path, std::string_view content) {
    const auto tmp = path.string() + ".tmp-test";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out.write(content.data(), static_cast<std::streamsize>(content.size()))) {
            return fail(std::make_error_code(std::errc::io_error));
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        return fail(ec);
    }
    return {};
}

}  // namespace zelk::os::testing
