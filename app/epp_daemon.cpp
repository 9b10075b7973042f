// The daemon's process entry.
#include "core/logging.h"
#include "core/paths.h"
#include "core/version.h"

#include <cstdio>
#include <exception>
#include <sys/stat.h>

int main() {
    ::umask(077);
    std::filesystem::path data_dir;
    try {
        data_dir = zelk::get_data_dir();
        zelk::setup_logging(data_dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot set up the data directory or logging: %s\n", e.what());
        return 1;
    }
    auto log = zelk::get_logger("main");
    SPDLOG_LOGGER_INFO(log, "!!! STARTING !!! ");
    SPDLOG_LOGGER_INFO(log, "Agent version: v{}", zelk::get_agent_version());
    SPDLOG_LOGGER_INFO(log, "Compilation datetime: {}, {}", zelk::get_compilation_date(), zelk::get_compilation_time());
    SPDLOG_LOGGER_INFO(log, "data_dir: {}", data_dir.string());
    zelk::flush_main_logger();
    zelk::shutdown_logging();
    return 0;
}
