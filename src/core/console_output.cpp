#include "core/console_output.h"

#include "runtime/escaped_text.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelk {
namespace {

// The priorities of syslog(3), which the journal takes from a "<N>" prefix.
char journal_priority(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
            return '2';
        case spdlog::level::err:
            return '3';
        case spdlog::level::warn:
            return '4';
        case spdlog::level::info:
            return '6';
        default:
            return '7';
    }
}

class JournalPriorityFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char prefix[] = {'<', journal_priority(msg.level), '>'};
        dest.append(prefix, prefix + sizeof prefix);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalPriorityFlag>(); }
};

}  // namespace

bool is_journal_stream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    char rest = 0;
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
        return false;
    }
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

std::unique_ptr<spdlog::formatter> make_console_formatter(bool journal) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    if (journal) {
        formatter->add_flag<JournalPriorityFlag>('*').set_pattern("%*%v");
    } else {
        formatter->set_pattern("%v");
    }
    return formatter;
}

void print_stderr_line(spdlog::level::level_enum level, std::string_view text) {
    std::string line;
    if (is_journal_stream(STDERR_FILENO)) {
        line = {'<', journal_priority(level), '>'};
    }
    const auto level_name = spdlog::level::to_string_view(level);
    line += fmt::format("{}: {}: {}\n", program_invocation_short_name,
                        std::string_view(level_name.data(), level_name.size()), rt::escaped_text(text));
    // One write, so that lines of other threads do not cut into it.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::shared_ptr<spdlog::logger> without_console(const spdlog::logger& logger) {
    auto copy = std::make_shared<spdlog::logger>(logger);
    auto& sinks = copy->sinks();
    std::erase_if(sinks, [](const spdlog::sink_ptr& sink) {
        return std::dynamic_pointer_cast<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(sink) !=
               nullptr;
    });
    return copy;
}

}  // namespace zelk
