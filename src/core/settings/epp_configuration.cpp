/*
 * Reads the local INI file into a tree, checks that tree against the key table, and answers typed
 * lookups from it, the global JSON and a default. The file is read first; its tree then goes by
 * value into the configuration object, which does not look at the file again. A lookup moves to
 * the next layer when a value is absent, does not convert or may not come from that layer. The
 * list of mistyped settings uses the same conversions as the lookups, so the two must change
 * together.
 */
#include "core/settings/epp_configuration.h"

#include "core/data_files.h"

#include "core/logging.h"
#include "core/settings/cfg.h"
#include "os/files/nofollow.h"
#include "core/settings/setting_keys.h"

#include <boost/property_tree/ini_parser.hpp>

#include <algorithm>
#include <climits>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <unistd.h>

namespace zelk {
namespace {

constexpr const char* kMasked = "********";
constexpr std::size_t kMaxConfigSize = 1024 * 1024;

// readlink writes no terminating null, so the string is built from the returned length. A failure
// gives an empty string, which is enough here because the target only goes into messages.
std::string symlink_target(const std::filesystem::path& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// The text of a value for the log. The key decides, not the layer, so a secret setting's default
// is masked as well.
template <typename T>
std::string shown(const std::string& key, const T& value) {
    if (is_secret_setting(key)) {
        return kMasked;
    }
    return fmt::format("{}", value);
}

template <typename T>
constexpr const char* type_name() {
    if constexpr (std::is_same_v<T, int>) {
        return "integer";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else {
        return "string";
    }
}

// JSON to the value type of the lookup; throws nlohmann::json::exception for a value of the wrong type.
template <typename T>
T from_global(const nlohmann::json& value);

template <>
int from_global<int>(const nlohmann::json& value) {
    // A JSON true or false serves an integer setting as 1 or 0. This has to be asked before the
    // numeric conversion, which takes over for the other JSON types and reports a misfit by
    // throwing.
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    return json_to_int32(value);
}

template <>
bool from_global<bool>(const nlohmann::json& value) {
    // Stricter than the local layer: there the text "1" reads as true, while a JSON number 1
    // throws and the lookup goes on to the default.
    return value.get<bool>();
}

template <>
std::string from_global<std::string>(const nlohmann::json& value) {
    return value.get<std::string>();
}

}  // namespace

BaseConfig read_base_config(const std::filesystem::path& data_dir, const std::shared_ptr<spdlog::logger>& logger) {
    const auto path = data_file_path(data_dir, DataFile::config);
    SPDLOG_LOGGER_DEBUG(logger, "config file: {}", path.string());
    const auto read = read_file_nofollow(path, kMaxConfigSize);
    // Opening a link without following it fails with this error code. The case comes before the
    // general failure below so that the message can name the target, which a separate call reads
    // only after the open was refused.
    if (!read && read.error().code == std::errc::too_many_symbolic_link_levels) {
        const std::string target = symlink_target(path);
        // The problem goes back to the caller, which reports it once at error; here it is a detail of the log.
        SPDLOG_LOGGER_DEBUG(logger, "config file is a symlink, target: {}", target);
        return {{}, path.string() + ": a symbolic link (to " + target + "), not read"};
    }
    // The one failure that sets no problem: the file is optional, so its absence must not look
    // like a fault to the caller.
    if (!read && is_missing(read.error())) {
        SPDLOG_LOGGER_INFO(logger, "Failed to read base config file: {}", read.error().message);
        return {};
    }
    if (!read) {
        std::string reason = read.error().message;
        SPDLOG_LOGGER_DEBUG(logger, "Failed to read base config file: {}", reason);
        return {{}, std::move(reason)};
    }
    // Editors on some systems begin a UTF-8 file with a byte-order mark, which the INI reader would take as part
    // of the first line.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // A view into the buffer that read owns; dropping the mark moves the start of the view and
    // copies nothing. The stream below gets its own copy.
    std::string_view content = *read;
    if (content.starts_with(kByteOrderMark)) {
        content.remove_prefix(kByteOrderMark.size());
    }
    LocalSettings tree;
    std::istringstream in{std::string(content)};
    try {
        boost::property_tree::ini_parser::read_ini(in, tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
        // The line number counts from the start of the file, since the mark removed above contains
        // no line break. The tree is left behind here, so a file rejected halfway contributes none
        // of its settings.
        std::string reason = path.string() + "(" + std::to_string(e.line()) + "): " + e.message();
        SPDLOG_LOGGER_DEBUG(logger, "Failed to read base config file: {}", reason);
        return {{}, std::move(reason)};
    }
    return {std::move(tree), std::nullopt};
}

LocalSettings epp_setup_base_config(const std::filesystem::path& data_dir,
                                    const std::shared_ptr<spdlog::logger>& logger) {
    return read_base_config(data_dir, logger).tree;
}

std::vector<std::string> unknown_local_settings(const LocalSettings& tree) {
    std::vector<std::string> unknown;
    for (const auto& [section, names] : tree) {
        // An INI tree has two levels, sections and their names. A node without children is
        // therefore not a usable section: "env=dev" above the first section arrives as a node
        // "env" with the data "dev" and is listed as "env".
        if (names.empty()) {
            // A name outside any section, or a section without names.
            const bool is_section = names.data().empty();
            unknown.push_back(is_section ? "[" + section + "]" : section);
            continue;
        }
        // The dot belongs to the comparison: without it a section "gen" would count as known
        // because of keys that start with "general.".
        const std::string prefix = section + ".";
        const bool known_section = std::any_of(kSettingKeys.begin(), kSettingKeys.end(),
                                                [&](const SettingKey& entry) { return entry.key.starts_with(prefix); });
        // A misspelt section is reported once as a whole instead of once for each name in it, so
        // "[genral]" gives a single entry.
        if (!known_section) {
            unknown.push_back("[" + section + "]");
            continue;
        }
        for (const auto& entry : names) {
            if (find_setting_key(prefix + entry.first) == nullptr) {
                unknown.push_back(prefix + entry.first);
            }
        }
    }
    return unknown;
}

std::vector<std::string> mistyped_local_settings(const LocalSettings& tree) {
    std::vector<std::string> mistyped;
    // In the file's order, as the reader took it; read as get_impl reads them.
    for (const auto& [section, names] : tree) {
        for (const auto& [name, node] : names) {
            const std::string key = section + "." + name;
            const SettingKey* entry = find_setting_key(key);
            // Unknown names belong to unknown_local_settings and are not reported a second time.
            // String settings pass both checks below, as any text is a valid string.
            if (entry == nullptr) {
                continue;
            }
            if (entry->type == SettingType::boolean && !node.get_value_optional<bool>()) {
                mistyped.push_back(key + " (true or false)");
            } else if (entry->type == SettingType::integer && !node.get_value_optional<int>()) {
                mistyped.push_back(key + " (an integer)");
            }
        }
    }
    return mistyped;
}

std::string get_base_config_string(const LocalSettings& tree, const std::string& key, const char* default_value) {
    // The dot in the key separates the levels of the tree: "general.env" is the name env in the
    // section general.
    if (const auto value = tree.get_optional<std::string>(key)) {
        return *value;
    }
    return default_value;
}

std::string get_base_config_string(const LocalSettings& tree, StringSetting key) {
    // The table's default is copied into a std::string to get a terminated text; that temporary
    // lives until the call has returned its own copy.
    return get_base_config_string(tree, std::string(key.key()), std::string(key.default_value()).c_str());
}

bool get_base_config_bool(const LocalSettings& tree, BoolSetting key) {
    return tree.get_optional<bool>(std::string(key.key())).value_or(key.default_value());
}

// These overloads add the table's default and then call the virtual getters, so a lookup by key
// alone goes through the same layers and the same limit on timer periods.
int IConfiguration::get_int(IntSetting key) const { return get_int(std::string(key.key()), key.default_value()); }

bool IConfiguration::get_bool(BoolSetting key) const {
    return get_bool(std::string(key.key()), key.default_value());
}

std::string IConfiguration::get_string(StringSetting key) const {
    return get_string(std::string(key.key()), std::string(key.default_value()));
}

std::optional<nlohmann::json> global_configuration_of(const std::shared_ptr<const Cfg>& cfg) {
    if (!cfg) {
        return std::nullopt;
    }
    return cfg->globalConfiguration;
}

EppConfiguration::EppConfiguration(LocalSettings local, std::optional<nlohmann::json> global)
    : local_(std::move(local)), global_(std::move(global)), logger_(get_logger("prog-cfg")) {}

// Walks the layers in order and returns from the first that yields a T. With "12abc" in the file
// and 99 in the global object, an integer lookup warns about the first and returns 99; without the
// global value it returns the default.
template <typename T>
T EppConfiguration::get_impl(const std::string& key, T default_value) const {
    // The node is looked up apart from its conversion, so that a value that is present but
    // malformed gets a warning while an absent one passes silently.
    if (const auto node = local_.get_child_optional(key)) {
        if (const auto value = node->get_value_optional<T>()) {
            SPDLOG_LOGGER_INFO(logger_, "'{}' = {} (taken from local configuration)", key, shown(key, *value));
            return *value;
        }
        // A typo here silently changes the daemon's behaviour; the value may be a secret, so only the key is shown.
        SPDLOG_LOGGER_WARN(logger_, "local configuration value '{}' is not a valid {}; ignored", key, type_name<T>());
    }
    if (global_ && global_->is_object()) {
        // The global object is flat: its member names are the full dotted keys, not sections with
        // names inside.
        const auto it = global_->find(key);
        if (it != global_->end()) {
            // Checked before the value is converted, so a local-only key gives the same warning
            // whatever its JSON type, and the value stays out of that warning.
            if (is_local_only_setting(key)) {
                SPDLOG_LOGGER_WARN(logger_, "global configuration may not set '{}'; ignored", key);
            } else {
                try {
                    // Converted before anything is logged: if this throws, no line claims the
                    // global layer as the source and control falls to the default below.
                    T value = from_global<T>(*it);
                    SPDLOG_LOGGER_INFO(logger_, "'{}' = {} (taken from global configuration)", key,
                                       shown(key, value));
                    return value;
                } catch (const nlohmann::json::exception& e) {
                    SPDLOG_LOGGER_ERROR(logger_, "failed to load global configuration value '{}'. reason: {}", key,
                                        e.what());
                }
            }
        }
    }
    SPDLOG_LOGGER_INFO(logger_, "'{}' = {} (taken from default value)", key, shown(key, default_value));
    return default_value;
}

int EppConfiguration::get_int(const std::string& key, int default_value) const {
    const int value = get_impl<int>(key, default_value);
    const SettingKey* entry = find_setting_key(key);
    // The limit applies to the result of whichever layer answered, the caller's default included.
    // The line logged by get_impl still shows the value as stored: a stored 0 is logged as 0 and
    // returned as 1.
    return entry != nullptr && entry->timer_period ? clamp_timer_period(key, value) : value;
}

bool EppConfiguration::get_bool(const std::string& key, bool default_value) const {
    return get_impl<bool>(key, default_value);
}

std::string EppConfiguration::get_string(const std::string& key, std::string default_value) const {
    return get_impl<std::string>(key, std::move(default_value));
}

std::string EppConfiguration::get_string(const std::string& key, const char* default_value) const {
    // Constructing a std::string from a null pointer is undefined, so null stands for the empty
    // string.
    return get_impl<std::string>(key, std::string(default_value != nullptr ? default_value : ""));
}

}  // namespace zelk
