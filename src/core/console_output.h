#pragma once

// The console copy of the log and the daemon's own lines on stderr. Under systemd both streams usually go to the
// journal, which reads a line's level from a "<N>" prefix (sd-daemon(3)); elsewhere they stay plain.

#include <spdlog/common.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace zelk {

// True when the descriptor is the stream that systemd connected to the journal: $JOURNAL_STREAM holds its
// "device:inode".
bool is_journal_stream(int fd);

// The console's formatter: the message alone, after its journal priority ("<3>" for an error) when `journal`.
std::unique_ptr<spdlog::formatter> make_console_formatter(bool journal);

// One line on stderr for whoever started the daemon by hand or reads the journal:
// "<program>: <level>: <text>", the text escaped as a log message is, after its journal priority when stderr is the
// journal. Not a log line: the caller logs the same thing where the log needs it.
void print_stderr_line(spdlog::level::level_enum level, std::string_view text);

// The same logger without its console copy, for the log line of something print_stderr_line says: under systemd
// both streams reach the journal, which should hold such a fault once.
std::shared_ptr<spdlog::logger> without_console(const spdlog::logger& logger);

}  // namespace zelk
