#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Every named logger of the program, in creation order.
inline constexpr std::array<std::string_view, 21> kLoggerNames = {
    "http",      "main",          "epp-prog",   "win-service", "mw-updater",    "scheduler",
    "gui-comm",  "mchn-info",     "updt-ctx",   "cst-sdk",     "sec-tsk",       "srvc-man",
    "drv-utils", "uninstall",     "ssl-utils",  "tlmtry",      "self-update",   "zip-utils",
    "prog-cfg",  "general-utils", "endpoint-actions"};

inline constexpr const char* kFilePattern = "[%Y-%m-%d %X.%e UTC] [%-7!n] [%L] [%-5t] [%-45!!] %v";

struct LoggingOptions {
    std::size_t max_file_size = 10 * 1024 * 1024;
    std::size_t max_files = 10;
    bool console = true;
};

// Creates every named logger on the rotating file "<data_dir>/logs/epp.log" and stdout, both through
// make_escaping_formatter.
// The log folder is created 0700 and the file 0600. Throws std::filesystem::filesystem_error when either is a
// symbolic link or cannot be made, spdlog::spdlog_ex when the sink fails.
void setup_logging(const std::filesystem::path& data_dir, const LoggingOptions& options = {});

// A formatter that hands each record to `inner` with its message escaped (rt::escaped_text): a file name, a reply
// or any other text from outside that a message carries keeps to its one line and brings no control character into
// the log or onto a terminal. The message's own line breaks show as "\n" too.
std::unique_ptr<spdlog::formatter> make_escaping_formatter(std::unique_ptr<spdlog::formatter> inner);

// Registers every named logger on the given sinks (replacing any registered before).
void setup_logging_with_sinks(const std::vector<spdlog::sink_ptr>& sinks);

// The named logger; a logger without sinks when the name is not registered, so that
// components used before or without set-up never hold a null logger.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

// Flushes "main" and with it every sink (all loggers share them).
void flush_main_logger();

// Stops the periodic flusher and empties the registry.
void shutdown_logging();


}  // namespace zelk
