/*
 * Writes the GUI's log to a private folder of the user's and makes a zip archive from it on
 * demand. The folder and the log's name are checked for links before anything is opened, and new
 * files are created under a tight umask. That mask belongs to the whole process, so files made by
 * other threads during those moments get it too; it is put back on success and on exceptions.
 */
#include "gui/gui_program_log.h"

#include "core/logging.h"
#include "core/zip/zip_writer.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zelk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogName = "epp_gui.log";

// Makes the folder and its missing parents; the folder itself must be a real folder, not a link.
void make_private_folder(const fs::path& folder) {
    // Accepts a link to an existing folder without complaint, so the check has to follow. It uses
    // symlink_status, which looks at the link itself and not at its target.
    fs::create_directories(folder);
    if (fs::is_symlink(fs::symlink_status(folder)) || !fs::is_directory(fs::symlink_status(folder))) {
        throw fs::filesystem_error("the log folder is not a folder", folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    // Sets exactly 0700, also on a folder that existed with wider rights. Parents created above
    // keep the mode the umask gave them.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// A file that does not exist yet passes: symlink_status reports it as not found and does not
// throw.
void refuse_link(const fs::path& file) {
    if (fs::is_symlink(fs::symlink_status(file))) {
        throw fs::filesystem_error("refusing a symbolic link", file, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
}

}  // namespace

fs::path GuiProgramLog::default_folder() {
    // An empty or relative value counts as unset, since its first character is not a slash.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return fs::path(state) / "zelknetworks" / "epp_gui";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return fs::path(home) / ".local" / "state" / "zelknetworks" / "epp_gui";
    }
    return {};
}

GuiProgramLog::GuiProgramLog(fs::path folder) : folder_(std::move(folder)) {
    make_private_folder(folder_);
    // Must come before the sink opens the file, because opening would follow a link and create or
    // write its target.
    refuse_link(folder_ / kLogName);
    // Files usually asked for with 0666 come out as 0600 under this mask.
    const mode_t old_mask = ::umask(077);
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder_ / kLogName).string(), kMaxFileSize,
                                                                           kMaxFiles);
        ::umask(old_mask);
        logger_ = std::make_shared<spdlog::logger>("epp-gui", std::move(sink));
    } catch (...) {
        ::umask(old_mask);
        throw;
    }
    // The daemon's replies and pushes it logs are escaped as in the daemon's log.
    logger_->set_formatter(make_escaping_formatter(
        std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %X.%e UTC] [%L] %v", spdlog::pattern_time_type::utc)));
    // Lines below info are dropped, and each line that is kept is flushed at once.
    logger_->set_level(spdlog::level::info);
    logger_->flush_on(spdlog::level::info);
}

GuiProgramLog::~GuiProgramLog() = default;

fs::path GuiProgramLog::make_archive(std::uint64_t unix_ms) {
    logger_->flush();
    const fs::path archives = folder_ / "archives";
    make_private_folder(archives);
    for (const auto& entry : fs::directory_iterator(archives)) {
        std::error_code ec;
        // The error is ignored on purpose of the loop going on: an entry that cannot be removed
        // stays and does not prevent the new archive.
        fs::remove(entry.path(), ec);
    }
    const fs::path archive = archives / ("epp_gui_logs_" + std::to_string(unix_ms) + ".zip");
    const mode_t old_mask = ::umask(077);
    bool complete = false;
    try {
        ZipWriter zip(archive);
        // Only the log files: never the archives folder or anything else that lands here.
        zip.add_directory(folder_, false, [](const fs::directory_entry& entry) {
            // Answers true for entries to leave out. Searching from position 0 only tests the
            // start of the name: "epp_gui.log" gives 0 and is kept, "unrelated.txt" gives npos and
            // is skipped.
            return entry.path().filename().string().rfind(kLogName, 0) != 0;
        });
        complete = zip.close();
    } catch (...) {
        ::umask(old_mask);
        throw;
    }
    ::umask(old_mask);
    if (!complete) {
        throw std::runtime_error("the GUI log archive is not complete");
    }
    return archive;
}

}  // namespace zelk
