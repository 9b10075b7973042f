#include "program/enrolment_guard.h"

#include "core/data_files.h"
#include "core/settings/environment_settings.h"
#include "core/start_refusal.h"
#include "storage/db_unit_storage.h"
#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"
#include "storage/status/server_communicator_status.h"
#include "storage/world_storage.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelk {
namespace {

EnrolmentFinding unknown(std::string why) { return {EnrolmentFinding::State::unknown, std::move(why)}; }

// An environment folder of the data directory and what its database says.
struct EnvironmentFound {
    std::string name;
    EnrolmentFinding enrolment;
};

// The environment folders of the data directory but `except`, with their databases' answers, by name. A link in
// place of a folder, and a folder whose name no environment has (a renamed copy), is none.
std::vector<EnvironmentFound> other_environments(const std::filesystem::path& data_dir, const std::string& except) {
    namespace fs = std::filesystem;
    std::vector<EnvironmentFound> found;
    for (const auto name : kEnvironments) {
        if (name == except) continue;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(data_dir / name, ec))) continue;
        found.push_back({std::string(name), enrolment_of(data_paths_of(data_dir, name, false))});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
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

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
std::string quoted_list(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + fmt::format("'{}'", items[i]);
    }
    return text;
}

}  // namespace

EnrolmentFinding enrolment_of(const DataPaths& paths) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Only an existing database is opened (as the enrolment check opens the configured one at every start):
    // nothing is made for an environment that was never used.
    const auto status = fs::symlink_status(paths.database_file, ec);
    if (status.type() == fs::file_type::not_found) {
        return {};
    }
    if (ec) {
        return unknown(ec.message());
    }
    if (!fs::is_regular_file(status)) {
        return unknown("not a file");
    }
    try {
        // Another program may hold the database a while; the start does not wait long for an answer.
        // Another environment's database is read as it lies: nothing made, written or replayed in its folder.
        auto db = SqliteDb::open_to_look(paths.database_file, std::chrono::milliseconds(500));
        SqliteStatement table(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", false);
        table.bind_text(1, kWorldStorageTable);
        if (!table.step()) {
            return {};
        }
        SqliteStatement read(db, make_row_unit_sql(kWorldStorageTable).read, false);
        read.bind_text(1, "server_communication_status");
        if (!read.step()) {
            return {};
        }
        const auto text = read.try_column_text(0);
        if (!text) {
            return unknown("the enrolment record does not read");
        }
        if (json_codec<ServerCommunicatorStatus>().deserialize(*text).was_ever_enrolled()) {
            return {EnrolmentFinding::State::enrolled, {}};
        }
        return {};
    } catch (const std::exception& error) {
        // Locked, busy, damaged, a record that does not read: the database cannot say.
        return unknown(error.what());
    }
}

void refuse_start_beside_lost_enrolment(const std::filesystem::path& data_dir, const BaseConfig& base_config,
                                        const std::string& env) {
    DataPaths paths;
    try {
        paths = data_paths_of(data_dir, env, false);
    } catch (const std::invalid_argument&) {
        return;
    }
    // Only a database that is absent, or readable and never enrolled, makes a new device: an enrolled one starts
    // in its state, one that cannot be read now is the start's to mend or report.
    if (enrolment_of(paths).state != EnrolmentFinding::State::not_enrolled) {
        return;
    }
    std::vector<std::string> enrolled;
    std::vector<std::string> unreadable;
    const auto others = other_environments(data_dir, env);
    for (const auto& other : others) {
        if (other.enrolment.state == EnrolmentFinding::State::enrolled) {
            enrolled.push_back(other.name);
        } else if (other.enrolment.state == EnrolmentFinding::State::unknown) {
            unreadable.push_back(other.name);
        }
    }
    const auto& named = enrolled.empty() ? unreadable : enrolled;
    if (named.empty()) {
        return;
    }
    std::vector<std::string> folders;
    for (const auto& name : named) {
        folders.push_back((data_dir / name).string());
    }
    const std::string why = why_this_environment(data_file_path(data_dir, DataFile::config), base_config, env);
    const std::string advice =
        fmt::format("Mend {}, or remove or rename the folder{} {} to leave {} on purpose",
                    data_file_name(DataFile::config), folders.size() == 1 ? "" : "s", fmt::join(folders, " and "),
                    folders.size() == 1 ? "that enrolment" : "those enrolments");
    if (!enrolled.empty()) {
        throw StartRefused(kExitBadConfiguration,
                           fmt::format("{}; the daemon would start in the environment '{}' as a new, unenrolled "
                                       "device, while the endpoint is enrolled in {}. {}",
                                       why, env, quoted_list(enrolled), advice));
    }
    // Perhaps enrolled: a later start may read it (once the other program lets go of it).
    std::vector<std::string> reasons;
    for (const auto& other : others) {
        if (other.enrolment.state == EnrolmentFinding::State::unknown) {
            reasons.push_back(fmt::format("'{}': {}", other.name, other.enrolment.why_unknown));
        }
    }
    throw StartRefused(kExitTemporaryFailure,
                       fmt::format("{}; the daemon would start in the environment '{}' as a new, unenrolled device, "
                                   "while whether the endpoint is enrolled in {} cannot be read now ({}); the start "
                                   "is tried again. {}",
                                   why, env, quoted_list(unreadable), fmt::join(reasons, "; "), advice));
}

}  // namespace zelk
