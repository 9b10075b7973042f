#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace zelk {

// The GUI program's own log: rotating files "epp_gui.log" in a folder of the user's, and the zip archive of them
// that the program hands the daemon when the daemon asks for its logs.
class GuiProgramLog {
public:
    static constexpr std::size_t kMaxFileSize = 1024 * 1024;
    static constexpr std::size_t kMaxFiles = 3;

    // "$XDG_STATE_HOME/zelknetworks/epp_gui", else "$HOME/.local/state/zelknetworks/epp_gui"; empty when neither
    // variable is set.
    static std::filesystem::path default_folder();

    // Creates the folder (0700) and opens the log in it. Throws std::filesystem::filesystem_error when the folder
    // or the log file is a symbolic link or cannot be made, spdlog::spdlog_ex when the file cannot be opened.
    explicit GuiProgramLog(std::filesystem::path folder);
    ~GuiProgramLog();
    GuiProgramLog(const GuiProgramLog&) = delete;
    GuiProgramLog& operator=(const GuiProgramLog&) = delete;

    spdlog::logger& logger() { return *logger_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Flushes the log and writes "archives/epp_gui_logs_<unix_ms>.zip" holding its files, after removing the
    // archives made before. Answers the archive's path; throws std::runtime_error when it is not complete.
    std::filesystem::path make_archive(std::uint64_t unix_ms);

private:
    std::filesystem::path folder_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace zelk
