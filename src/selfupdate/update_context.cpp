/*
 * Tracks which of two sibling folders is active through a one-character marker file, mirrored by
 * an index in memory. Construction makes the folders, then sets the marker's path, then reads it,
 * since the reader opens the path held in the member. A swap works the other way round, from the
 * computed index to the file and then to memory, so a failed write leaves memory as it was. The
 * folder accessors look up the list by that index, which therefore has to stay 0 or 1.
 */
#include "selfupdate/update_context.h"

#include "os/files/durable_file.h"
#include "core/logging.h"
#include "core/utils.h"

#include <fstream>
#include <stdexcept>

namespace zelk {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("updt-ctx"); }

}  // namespace

UpdateContext::UpdateContext(std::string label, std::filesystem::path target, int tag)
    : label_(std::move(label)), target_(std::move(target)), tag_(tag) {
    init_db_dirs();
    active_index_path_ = target_ / kActiveIndexFile;
    const auto index = read_active_db_dir_idx();
    // A missing or invalid marker falls back to folder "0"; the flag below lets callers tell that
    // fallback from a stored "0".
    active_index_ = index.value_or(0);
    has_active_db_index_ = index.has_value();
}

void UpdateContext::init_db_dirs() {
    namespace fs = std::filesystem;
    if (!fs::exists(target_)) {
        SPDLOG_LOGGER_DEBUG(logger(), "Creating target path: {}", target_.string());
        fs::create_directories(target_);
    }
    if (!fs::is_directory(target_)) {
        SPDLOG_LOGGER_WARN(logger(), "Target path does not exist as directory: {}", target_.string());
        throw std::runtime_error("Target path does not exist as directory: " + target_.string());
    }
    // Clearing first keeps the list at two entries when this is called again. A folder's position
    // equals its name, which the index relies on.
    db_dirs_.clear();
    for (const char* name : {"0", "1"}) {
        const auto dir = target_ / name;
        if (!fs::is_directory(dir)) {
            fs::create_directory(dir);  // a file in its place throws here
        }
        db_dirs_.push_back(dir);
    }
}

std::optional<unsigned> UpdateContext::read_active_db_dir_idx() const {
    std::ifstream in(active_index_path_, std::ios::binary);
    if (!in) {
        SPDLOG_LOGGER_DEBUG(logger(), "Can't file active db file");
        return std::nullopt;
    }
    char c = '\0';
    // On an empty file the read fails and clears the stream's good state, so c is not judged.
    // Bytes after the first are ignored: "1\n" reads as 1.
    in.get(c);
    if (in && c == '0') return 0U;
    if (in && c == '1') return 1U;
    SPDLOG_LOGGER_WARN(logger(), "Invalid data at {}: {}", active_index_path_.string(), in ? std::string(1, c) : "");
    return std::nullopt;
}

Result<void> UpdateContext::swap_dirs() {
    // With no marker the index is 0, so the first swap selects folder "1", the next one "0".
    const unsigned next = 1 - active_index_;
    if (auto written = write_file_durable(active_index_path_, next == 0 ? "0" : "1"); !written) {
        SPDLOG_LOGGER_WARN(logger(), "Can't open file active db file for writing: {}", active_index_path_.string());
        return written;
    }
    const auto previous = active_db_dir();
    active_index_ = next;
    has_active_db_index_ = true;
    SPDLOG_LOGGER_INFO(logger(), "Active db changed from {} to {}", previous.string(), active_db_dir().string());
    return {};
}

std::int64_t UpdateContext::last_swap_time() const {
    try {
        return file_last_write_unix_seconds(active_index_path_);
    } catch (const std::filesystem::filesystem_error&) {
        return 0;  // never swapped, or the marker is unreadable: the same to the update check
    }
}

}  // namespace zelk
