#include "os/process_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zelk::os {

std::optional<std::uint64_t> process_start_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    // The command name (field 2) is in parentheses and may hold spaces and ')': fields resume after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after ')'; field 22 is the 20th.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ProcessExecutable> open_process_executable(pid_t pid, std::string* error) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ProcessExecutable exe;
    exe.fd = UniqueFd(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
    if (!exe.fd) {
        if (error) *error = "cannot open " + link + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (::fstat(exe.fd.get(), &exe.status) != 0) {
        if (error) *error = "cannot stat " + link + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::error_code ec;
    exe.path = std::filesystem::read_symlink(link, ec);
    if (ec) {
        if (error) *error = "cannot read " + link + ": " + ec.message();
        return std::nullopt;
    }
    return exe;
}

}  // namespace zelk::os
