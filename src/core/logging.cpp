/*
 * Builds the program's named loggers over one shared set of sinks: a rotating file and, if asked
 * for, stdout. Set-up prepares the folder, opens the file sink in it, gives each sink its own
 * escaping formatter and then registers the loggers. Lookup, flushing and shutdown all go through
 * spdlog's global registry, so a logger fetched before set-up is not connected to the sinks later.
 */
#include "core/logging.h"

#include "core/console_output.h"
#include "core/data_files.h"
#include "core/log_file_sink.h"
#include "core/paths.h"
#include "runtime/escaped_text.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {
namespace {

// Creates the log folder 0700, reached through no symbolic link: a link planted in its place would send the root
// daemon's writes elsewhere. The file in it is the sink's to open, the same way.
void prepare_log_folder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    create_private_directories(folder);
    // The mode is set through the descriptor opened here, so it lands on the folder that was
    // checked, whatever the path names by then.
    const auto opened = open_nofollow(folder, O_RDONLY | O_DIRECTORY, Sharing::private_file);
    if (!opened) {
        throw FileError(opened.error(), folder);
    }
    ::fchmod(opened->get(), 0700);
}

class EscapingFormatter final : public spdlog::formatter {
public:
    explicit EscapingFormatter(std::unique_ptr<spdlog::formatter> inner) : inner_(std::move(inner)) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        // Most of the work is saved for plain messages: the record goes on unchanged, without a
        // copy.
        if (!rt::needs_escaping(payload)) {
            inner_->format(msg, dest);
            return;
        }
        const std::string escaped = rt::escaped_text(payload);
        spdlog::details::log_msg shown = msg;
        // The record holds only a view of its payload, so `escaped` must live until the inner
        // formatter returns.
        shown.payload = spdlog::string_view_t(escaped.data(), escaped.size());
        inner_->format(shown, dest);
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        // The inner formatter is cloned too, since each copy owns its own.
        return std::make_unique<EscapingFormatter>(inner_->clone());
    }

private:
    std::unique_ptr<spdlog::formatter> inner_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_escaping_formatter(std::unique_ptr<spdlog::formatter> inner) {
    return std::make_unique<EscapingFormatter>(std::move(inner));
}

void setup_logging_with_sinks(const std::vector<spdlog::sink_ptr>& sinks) {
    for (auto name : kLoggerNames) {
        // Registering a name that is already taken throws, so the old logger goes first; this lets
        // set-up run again. Code still holding the old logger keeps writing to the old sinks.
        spdlog::drop(std::string(name));
        auto logger = std::make_shared<spdlog::logger>(std::string(name), sinks.begin(), sinks.end());
        spdlog::register_logger(logger);
        spdlog::get(std::string(name))->set_level(spdlog::level::debug);
    }
}

void setup_logging(const std::filesystem::path& data_dir, const LoggingOptions& options) {
    spdlog::flush_every(std::chrono::seconds(1));

    const auto file = data_file_path(data_dir, DataFile::log_file);
    // Must come before the sink is made, whose constructor opens the file in this folder.
    prepare_log_folder(file.parent_path());
    auto file_sink = std::make_shared<RotatingLogFileSink>(file, options.max_file_size, options.max_files);
    file_sink->set_formatter(make_escaping_formatter(
        std::make_unique<spdlog::pattern_formatter>(kFilePattern, spdlog::pattern_time_type::utc)));

    std::vector<spdlog::sink_ptr> sinks{file_sink};
    if (options.console) {
        auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        // Under systemd the console is the journal: each line then carries its level.
        console->set_formatter(make_escaping_formatter(make_console_formatter(is_journal_stream(STDOUT_FILENO))));
        // The loggers pass debug and above, so debug lines reach the file but not the console.
        console->set_level(spdlog::level::info);
        sinks.push_back(console);
    }
    setup_logging_with_sinks(sinks);
}

std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
    if (auto logger = spdlog::get(std::string(name))) {
        return logger;
    }
    // This logger is not registered: each such call makes a new one, and what is logged to it goes
    // nowhere.
    return std::make_shared<spdlog::logger>(std::string(name));
}

void flush_main_logger() {
    // Does nothing when "main" is not registered, as before set-up or after shutdown.
    if (auto logger = spdlog::get("main")) {
        for (auto& sink : logger->sinks()) {
            sink->flush();
        }
    }
}

void shutdown_logging() {
    spdlog::shutdown();
}

}  // namespace zelk
