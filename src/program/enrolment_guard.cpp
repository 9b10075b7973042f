#include "program/enrolment_guard.h"

#include "core/data_files.h"
#include "core/settings/environment_settings.h"
#include "core/settings/secrets.h"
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

// The unit of the world storage that records the enrolment.
constexpr const char* kEnrolmentRecord = "server_communication_status";

// The files of the environment's folder that only an enrolment leaves, in the data-file table's order; one that
// cannot be looked at counts.
std::vector<std::string> enrolment_leftovers(const DataPaths& paths) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    for (const auto& entry : kDataFiles) {
        const auto is = [&](const auto& list) {
            return std::find(list.begin(), list.end(), entry.file) != list.end();
        };
        if (!is(kEnrolmentLeftovers) && !is(kSecretHoldersInFolders)) continue;
        std::error_code ec;
        if (fs::symlink_status(data_file_path(paths, entry.file), ec).type() != fs::file_type::not_found) {
            found.emplace_back(entry.name);
        }
    }
    return found;
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'"; `quote` false leaves the quotes out.
std::string listed(const std::vector<std::string>& items, bool quote = true) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") +
                (quote ? fmt::format("'{}'", items[i]) : items[i]);
    }
    return text;
}

// The database says nothing of an enrolment (`silence` tells how): never enrolled, unless the folder holds what
// an enrolment leaves.
EnrolmentFinding said_nothing(const DataPaths& paths, const std::string& silence) {
    const auto leftovers = enrolment_leftovers(paths);
    if (leftovers.empty()) {
        return {};
    }
    return {EnrolmentFinding::State::untold, fmt::format("{}, beside {}", silence, listed(leftovers, false))};
}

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

}  // namespace

EnrolmentFinding enrolment_of(const DataPaths& paths) {
    namespace fs = std::filesystem;
    const std::string database = paths.database_file.filename().string();
    std::error_code ec;
    // Only an existing database is opened (as the enrolment check opens the configured one at every start):
    // nothing is made for an environment that was never used.
    const auto status = fs::symlink_status(paths.database_file, ec);
    if (status.type() == fs::file_type::not_found) {
        return said_nothing(paths, "no " + database);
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
            return said_nothing(paths, fmt::format("{} holds no {} table", database, kWorldStorageTable));
        }
        SqliteStatement read(db, make_row_unit_sql(kWorldStorageTable).read, false);
        read.bind_text(1, kEnrolmentRecord);
        if (!read.step()) {
            return said_nothing(paths, fmt::format("{} holds no {} record", database, kEnrolmentRecord));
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
    // An enrolled environment starts in its state, one whose database cannot be read now is the start's to mend
    // or report. Any other start makes a new device: one whose database says nothing too, whatever its folder
    // holds, since the database is what the start makes anew.
    const auto own = enrolment_of(paths).state;
    if (own == EnrolmentFinding::State::enrolled || own == EnrolmentFinding::State::unknown) {
        return;
    }
    std::vector<std::string> enrolled;
    std::vector<std::string> untold;
    const auto others = other_environments(data_dir, env);
    for (const auto& other : others) {
        if (other.enrolment.state == EnrolmentFinding::State::enrolled) {
            enrolled.push_back(other.name);
        } else if (other.enrolment.state != EnrolmentFinding::State::not_enrolled) {
            untold.push_back(other.name);
        }
    }
    const auto& named = enrolled.empty() ? untold : enrolled;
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
                                       why, env, listed(enrolled), advice));
    }
    // Perhaps enrolled: a later start may read it (once the other program lets go of it, or the folder is
    // mended, removed or renamed).
    std::vector<std::string> reasons;
    for (const auto& other : others) {
        if (other.enrolment.state != EnrolmentFinding::State::not_enrolled) {
            reasons.push_back(fmt::format("'{}': {}", other.name, other.enrolment.why_unknown));
        }
    }
    throw StartRefused(kExitTemporaryFailure,
                       fmt::format("{}; the daemon would start in the environment '{}' as a new, unenrolled device, "
                                   "while whether the endpoint is enrolled in {} cannot be told now ({}); the start "
                                   "is tried again. {}",
                                   why, env, listed(untold), fmt::join(reasons, "; "), advice));
}

}  // namespace zelk
