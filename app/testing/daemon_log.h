#pragma once

// The daemon's log file in a test's data directory, read back: its text, how often a line occurs, and a bounded
// wait for it.

#include "core/testing/eventually.h"
#include "core/utils.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace zelk::testing {

inline std::string daemon_log(const std::filesystem::path& data_dir) {
    return read_file(data_dir / "logs" / "epp.log").value_or("");
}

inline std::size_t count_in_daemon_log(const std::filesystem::path& data_dir, const std::string& text) {
    const std::string all = daemon_log(data_dir);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// Until `text` occurs `times` times, at most `limit`.
inline bool wait_for_daemon_log(const std::filesystem::path& data_dir, const std::string& text, std::size_t times,
                                std::chrono::milliseconds limit) {
    return eventually([&] { return count_in_daemon_log(data_dir, text) >= times; }, limit);
}

}  // namespace zelk::testing
