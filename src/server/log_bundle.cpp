/*
 * Gathers logs, configuration, a core dump and a database copy into one zip file for support. The
 * target folder is emptied first, then the sources are added one after another, and the path is
 * returned once the zip has closed properly. A filter built from the sources is passed to each
 * folder walk to keep excluded files and the live database out. A refused GUI archive, an
 * oversized dump or a failed database backup is logged and left out, and the bundle goes on
 * without it.
 */
#include "server/log_bundle.h"

#include "core/data_files.h"
#include "core/logging.h"
#include "core/utils.h"
#include "core/zip/zip_writer.h"
#include "storage/sqlite_backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <stdexcept>
#include <system_error>

namespace zelk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempMarker = ".tmp-";  // the durable writer's temporary copies: ".<name>.tmp-XXXX"

std::shared_ptr<spdlog::logger> http_logger() {
    return get_logger("http");
}

// Goes one level deep and takes earlier bundles with it, as well as a database copy left by an
// interrupted run. A failed removal is logged and the loop moves on; a listing error ends the loop
// without throwing.
void clean_zipped_logs_folder(const fs::path& folder) {
    auto logger = http_logger();
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code removed;
        // Removes files and empty folders; a folder with content stays.
        if (!fs::remove(it->path(), removed) || removed) {
            SPDLOG_LOGGER_WARN(logger, "failed removing '{}' while cleaning the zipped logs directory: {}",
                               it->path().string(), removed ? removed.value() : ENOTEMPTY);
        }
    }
}

// Files that never go into a bundle: the excluded ones with their temporary copies, the copies set aside as
// damaged or oversized ("<name>.corrupt-…", "<name>.oversized-…": a set-aside reserve file may be huge and sparse)
// and any link to them, and the live database with its journal files (a copy goes in instead).
class LeaveOut {
public:
    // Excluded files are also remembered in set_aside_, which the database is not, so the
    // ".corrupt-" and ".oversized-" rules cover excluded files alone.
    explicit LeaveOut(const LogBundleSources& sources) {
        for (const auto& path : sources.excluded_files) {
            add(path);
            set_aside_.push_back(path.lexically_normal());
        }
        add(sources.database_file);
        // SQLite names its side files by appending these to the full database file name, so
        // "main.db" gives "main.db-wal".
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            add(sources.database_file.string() + suffix);
        }
    }

    // Tests by name, then by set-aside prefix, then by file identity. With "/data/key" excluded,
    // "/data/key", "/data/.key.tmp-ab12" and "/data/key.corrupt-1" are left out. "/other/key"
    // passes the first two tests, which need the same folder, and is left out only if it is the
    // same file on disk.
    bool operator()(const fs::directory_entry& entry) const {
        const auto folder = entry.path().parent_path().lexically_normal();
        const auto name = entry.path().filename().string();
        for (const auto& path : paths_) {
            if (folder == path.parent_path() &&
                (name == path.filename().string() ||
                 name.starts_with("." + path.filename().string() + std::string(kTempMarker)))) {
                return true;
            }
        }
        for (const auto& path : set_aside_) {
            if (folder == path.parent_path() && (name.starts_with(path.filename().string() + ".corrupt-") ||
                                                 name.starts_with(path.filename().string() + ".oversized-"))) {
                return true;
            }
        }
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) == 0) {
            for (const auto& id : ids_) {
                if (id.first == st.st_dev && id.second == st.st_ino) {
                    return true;  // a hard link under another name
                }
            }
        }
        return false;
    }

private:
    void add(const fs::path& path) {
        if (path.empty()) {
            return;
        }
        // Normalised because the call operator compares folders as normalised paths; "/data/./key"
        // would otherwise not match "/data/key".
        paths_.push_back(path.lexically_normal());
        struct stat st{};
        // A file that does not exist yet has no identity to record, so it is covered by the name
        // rules alone.
        if (::stat(path.c_str(), &st) == 0) {
            ids_.emplace_back(st.st_dev, st.st_ino);
        }
    }

    std::vector<fs::path> paths_;
    std::vector<fs::path> set_aside_;
    std::vector<std::pair<dev_t, ino_t>> ids_;
};

// The GUI's archive, taken only as a regular file of the sending user within the size cap, and only as much of it
// as the check saw.
void add_gui_archive(ZipWriter& zip, const GuiLogArchive& archive) {
    const auto checked = CheckedGuiArchive::open(archive);
    if (!checked) {
        SPDLOG_LOGGER_WARN(http_logger(), "GUI log archive '{}' not used: {}", archive.path.string(),
                           checked.error().message);
        return;
    }
    // A read error in the middle of the archive can surface here as an exception. It is caught so
    // that the remaining sources still get into the bundle.
    try {
        zip.add_stream((*checked)->stream(), archive.path.filename().string());
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(get_logger("zip-utils"), "failed to add file '{}' to the zip. reason: {}",
                           archive.path.string(), e.what());
    }
}

void add_database_copy(ZipWriter& zip, const LogBundleSources& sources, std::int64_t unix_seconds) {
    auto logger = http_logger();
    if (sources.database_file.empty()) {
        return;
    }
    // The copy lives in the zipped logs folder, so if it is left behind, the cleaning at the start
    // of the next run picks it up.
    const auto copy = sources.zipped_logs_folder / fmt::format(".db-copy-{}", unix_seconds);
    try {
        // Recent changes to a live database may still sit in its journal files, so it is copied
        // through the backup call rather than added as a plain file.
        backup_database(sources.database_file, copy);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(logger, "database '{}' left out of the log bundle: {}", sources.database_file.string(),
                           e.what());
        return;
    }
    // The entry is named after the environment folder: "/var/zelk/env" and "main.db" give
    // "env/main.db".
    const auto folder_name = sources.env_folder.lexically_normal().filename().string();
    zip.try_add_file(copy, folder_name + "/" + sources.database_file.filename().string());
    std::error_code ignored;
    fs::remove(copy, ignored);
}

}  // namespace

// Builds the bundle and returns its path; throws when the zip cannot be closed. The value of
// unix_seconds goes into both the bundle's name and that of the temporary database copy.
fs::path collect_logs(const LogBundleSources& sources, const std::optional<GuiLogArchive>& gui_archive,
                      std::int64_t unix_seconds) {
    auto logger = http_logger();
    // Must come before the zip is created, since it would delete the new bundle as well.
    clean_zipped_logs_folder(sources.zipped_logs_folder);
    const auto bundle = sources.zipped_logs_folder / fmt::format("{}_{}.{}", "zelk_epp_logs", unix_seconds, "zip");
    // Records file identities now, so a file that is replaced during the run is matched by its
    // name and no longer by its identity.
    const LeaveOut leave_out(sources);
    ZipWriter zip(bundle);
    if (gui_archive) {
        add_gui_archive(zip, *gui_archive);
    } else {
        SPDLOG_LOGGER_DEBUG(logger, "No log file from GUI");
    }
    zip.try_add_file(data_file_path(sources.data_folder, DataFile::config));
    const auto dump = sources.core_dumps_folder / "last.dmp";
    // A dump whose size cannot be obtained is skipped without a message; one exactly at the limit
    // still goes in.
    if (auto size = get_file_size(dump)) {
        if (*size <= kMaxCoreDumpBytes) {
            zip.try_add_file(dump);
        } else {
            SPDLOG_LOGGER_WARN(logger, "Omitting core dump {} because {} bytes exceed 100MB", dump.string(), *size);
        }
    }
    zip.add_directory(sources.env_folder, false, leave_out);
    // The walk above leaves the live database out, and this puts the copy in its stead.
    add_database_copy(zip, sources, unix_seconds);
    // Writes out buffered log lines before the log folder is read, so the bundle holds the
    // messages logged up to here, including the warnings above.
    flush_main_logger();
    zip.add_directory(data_file_path(sources.data_folder, DataFile::log_folder), true, leave_out);
    zip.try_add_directory(sources.support_folder, true, leave_out);
    zip.try_add_directory(sources.log_folder, true, leave_out);
    // The path is handed out only after a successful close, so a caller does not get the name of
    // an unfinished zip.
    if (!zip.close()) {
        throw std::runtime_error("failed to close zip file");
    }
    return bundle;
}

}  // namespace zelk
