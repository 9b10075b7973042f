#pragma once

#include "server/gui_log_archive.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The support bundle of logs that the server communicator uploads on request; logs on "http".
namespace zelk {

// Where the bundle's parts come from; the server communicator fills it from its own folders.
struct LogBundleSources {
    std::filesystem::path data_folder;
    std::filesystem::path env_folder;
    std::filesystem::path support_folder;
    std::filesystem::path log_folder;
    std::filesystem::path core_dumps_folder;   // data_folder / "core_dumps"
    std::filesystem::path zipped_logs_folder;  // data_folder / "zipped_logs"
    // Goes in as a consistent copy (online backup), never as the live file; left out when it cannot be copied.
    std::filesystem::path database_file;
    // Never in a bundle under any name or link: "core_cfg", the secrets file, the private key.
    std::vector<std::filesystem::path> excluded_files;
};

inline constexpr std::uint64_t kMaxCoreDumpBytes = 104857599;

// Removes the previous bundle and builds a new one, "zelk_epp_logs_<unix_seconds>.zip" in zipped_logs_folder:
// the GUI's archive (only a regular file owned by owner_uid, opened without following a link, within the size
// cap, and no more of it than its size at that check), "config.ini", the last crash dump up to kMaxCoreDumpBytes, the files of the environment folder with
// the database copy, the "logs" folder, the support and log folders. Answers the bundle's path. Throws
// std::runtime_error when the bundle cannot be created, the environment or logs folder is missing, or the
// archive is not complete (a failed write, read or close): such a bundle is never handed on.
std::filesystem::path collect_logs(const LogBundleSources& sources, const std::optional<GuiLogArchive>& gui_archive,
                                   std::int64_t unix_seconds);

}  // namespace zelk
