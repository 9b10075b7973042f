#pragma once

#include <optional>

namespace zelk {

// The daemon runs only without arguments. For any other command line, answers the exit code after printing:
// "--help" (or "-h") and "--version" on stdout with 0, anything else an error line and the usage on stderr with
// 64 (EX_USAGE). None of them touches a file, folder, lock or log.
std::optional<int> handle_daemon_command_line(int argc, char** argv);

}  // namespace zelk
