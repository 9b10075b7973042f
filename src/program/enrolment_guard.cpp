#include "program/enrolment_guard.h"

#include "core/data_files.h"
#include "core/data_paths.h"
#include "core/start_refusal.h"
#include "program/start_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace zelk {
namespace {

// The environment folders of the data directory, other than `except`, that hold an enrolment, by name.
std::vector<std::string> enrolled_environments(const std::filesystem::path& data_dir, const std::string& except) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::string> enrolled;
    for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
        // A link in place of a folder is no environment of ours.
        if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
        const std::string name = entry.path().filename().string();
        if (name == except) continue;
        try {
            if (enrolment_of(data_paths_of(data_dir, name, false)) == Enrolment::enrolled) enrolled.push_back(name);
        } catch (const std::invalid_argument&) {
            // Not a name an environment can have.
        }
    }
    std::sort(enrolled.begin(), enrolled.end());
    return enrolled;
}

// Why the daemon would use `env`: what config.ini says, or does not.
std::string why_this_environment(const std::filesystem::path& config, const BaseConfig& base_config,
                                 const std::string& env) {
    namespace fs = std::filesystem;
    if (base_config.problem) {
        return *base_config.problem;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(config, ec))) {
        return config.string() + ": missing";
    }
    if (base_config.tree.get_child_optional("general.env")) {
        return fmt::format("{}: general.env names the environment '{}'", config.string(), env);
    }
    if (base_config.tree.empty()) {
        return config.string() + ": holds no settings";
    }
    std::string reason = config.string() + ": sets no general.env";
    if (const auto unknown = unknown_local_settings(base_config.tree); !unknown.empty()) {
        reason += fmt::format(" (unknown settings: {})", fmt::join(unknown, ", "));
    }
    return reason;
}

}  // namespace

void refuse_start_beside_lost_enrolment(const std::filesystem::path& data_dir, const BaseConfig& base_config,
                                        const std::string& env) {
    DataPaths paths;
    try {
        paths = data_paths_of(data_dir, env, false);
    } catch (const std::invalid_argument&) {
        return;
    }
    // Only a database that is absent, or readable and without an enrolment, is a new device: one that cannot be
    // read now (another program's lock, a fault) is left to the start, which may mend or report it.
    if (enrolment_of(paths) != Enrolment::not_enrolled) {
        return;
    }
    const auto enrolled = enrolled_environments(data_dir, env);
    if (enrolled.size() != 1) {
        return;
    }
    const auto& other = enrolled.front();
    throw StartRefused(
        kExitBadConfiguration,
        fmt::format("{}; the daemon would start in the environment '{}' as a new, unenrolled device, while the "
                    "endpoint is enrolled in '{}'. Mend {}, or remove or rename the folder {} to leave "
                    "that enrolment on purpose",
                    why_this_environment(data_file_path(data_dir, DataFile::config), base_config, env), env, other,
                    data_file_name(DataFile::config),
                    (data_dir / other).string()));
}

}  // namespace zelk
