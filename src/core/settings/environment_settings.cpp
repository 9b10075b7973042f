/*
 * Holds values that differ by environment and picks the one for the environment the settings name.
 * A lookup reads general.env through the configuration it is given, tries that environment's
 * entries, then those under "default", and converts the result to the requested type. The table is
 * shared by the lookups and only read once it is built.
 */
#include "core/settings/environment_settings.h"

#include "core/logging.h"

#include <algorithm>

namespace zelk {

const std::map<std::string, EnvironmentSettings::Entries, std::less<>>& EnvironmentSettings::table() {
    static const std::map<std::string, Entries, std::less<>> kTable = {
        {"prod", {}},
        {"sta", {}},
        {"ci", {}},
        {"dev", {{"ignore_unavailable_revocation", std::any(true)}}},
        {"test", {{"ignore_unavailable_revocation", std::any(true)}}},
        {"local", {}},
        {"default", {{"ignore_unavailable_revocation", std::any(false)}}},
    };
    return kTable;
}

bool is_known_environment(std::string_view env) {
    return std::find(kEnvironments.begin(), kEnvironments.end(), env) != kEnvironments.end();
}

template <typename T>
T get_env_config(const IConfiguration& config, const std::string& key) {
    const auto logger = get_logger("prog-cfg");
    std::string env = config.get_string("general.env");
    const auto& table = EnvironmentSettings::table();
    auto entry = table.find(env);
    // An environment the table lacks and one without this key go the same way: qa-unknown and
    // prod, whose entries are empty, both end at "default".
    if (entry == table.end() || entry->second.find(key) == entry->second.end()) {
        SPDLOG_LOGGER_DEBUG(logger, "Could not find env specific match for key {} in env {}, using default value",
                            key, env);
        entry = table.find("default");
    }
    const auto found = entry->second.find(key);
    if (found == entry->second.end()) {
        throw std::bad_any_cast();
    }
    // any_cast does not convert: a stored bool requested as an int throws.
    const T value = std::any_cast<T>(found->second);
    SPDLOG_LOGGER_DEBUG(logger, "Found value for config {} is {}", key, value);
    return value;
}

// The template's body is in this file, so a use with another type would fail to link.
template bool get_env_config<bool>(const IConfiguration&, const std::string&);
template int get_env_config<int>(const IConfiguration&, const std::string&);
template std::string get_env_config<std::string>(const IConfiguration&, const std::string&);

}  // namespace zelk
