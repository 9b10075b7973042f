#pragma once

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zelk {

enum class SettingType { boolean, integer, string };

// The default a caller passes; `std::monostate` where the default is computed at run time (the service
// addresses default to the resolved address of the environment).
using SettingDefault = std::variant<std::monostate, bool, int, std::string_view>;

struct SettingKey {
    std::string_view key;
    SettingType type;
    SettingDefault default_value;
    bool timer_period;  // a timer period: values below 1 are raised to 1 with a warning
};

// Every setting of the program with its default.
inline constexpr std::array<SettingKey, 30> kSettingKeys = {{
    {"general.env", SettingType::string, std::string_view("prod"), false},
    {"general.http_verbose", SettingType::boolean, false, false},
    {"general.ssl_verify_peer", SettingType::boolean, true, false},
    {"general.local_env_ip", SettingType::string, std::string_view("127.0.0.1"), false},
    {"general.local_region_lookup_url", SettingType::string, std::string_view("https://TODO"), false},
    {"general.registration_url", SettingType::string, std::monostate{}, false},
    {"general.config_server_url", SettingType::string, std::monostate{}, false},
    {"general.online_server_url", SettingType::string, std::monostate{}, false},
    {"general.report_perf_counters", SettingType::boolean, true, false},
    {"general.cert_expire_threshold_sec", SettingType::integer, 7776000, false},
    {"mockers.machine_name", SettingType::string, std::string_view(""), false},
    {"mockers.machine_os_name", SettingType::string, std::string_view(""), false},
    {"mockers.machine_os_version", SettingType::string, std::string_view(""), false},
    {"mockers.logged_in_user", SettingType::string, std::string_view(""), false},
    {"mockers.anti_tamper_bypass_upgrade_seed", SettingType::string, std::string_view(""), false},
    {"mockers.anti_tamper_bypass_uninstall_seed", SettingType::string, std::string_view(""), false},
    {"general.use_legacy_triple_des", SettingType::boolean, false, false},
    {"general.server_communication_timeout_sec", SettingType::integer, 10, true},
    {"general.server_communication_status_update_timeout_sec", SettingType::integer, 30, true},
    {"general.cert_check_initial_delay_min", SettingType::integer, 10, false},
    {"general.cert_check_timeout_min", SettingType::integer, 240, true},
    {"general.update_cfg_period_seconds", SettingType::integer, 18000, true},
    {"general.update_regional_urls_period_seconds", SettingType::integer, 86400, true},
    {"general.telemetry_timeout_sec", SettingType::integer, 60, true},
    {"epsdk.enable_brightwall_ui", SettingType::boolean, false, false},
    {"edr.enabled", SettingType::boolean, false, false},
    {"general.self_update_delay_min", SettingType::integer, 30, false},
    {"general.self_update_timeout_min", SettingType::integer, 30, true},
    {"general.upgrade_skip_certificate_validation", SettingType::boolean, false, false},
    {"mockers.security_status_period_sec", SettingType::integer, 10, true},
}};

// A key of the table with a fixed default, checked when compiled: a key the table does not hold, one of another
// type or one whose default is computed at run time does not build. Converts from a string literal, so that a
// read without a default names the key alone.
template <SettingType Type>
class TableSetting {
public:
    using Value = std::conditional_t<Type == SettingType::boolean, bool,
                                     std::conditional_t<Type == SettingType::integer, int, std::string_view>>;

    // Implicit: the literal alone names the setting at a call site.
    consteval TableSetting(const char* key) : entry_(&entry_of(key)) {}

    constexpr std::string_view key() const { return entry_->key; }
    constexpr Value default_value() const { return std::get<Value>(entry_->default_value); }

private:
    static consteval const SettingKey& entry_of(std::string_view key) {
        for (const SettingKey& entry : kSettingKeys) {
            if (entry.key != key) {
                continue;
            }
            if (entry.type != Type) {
                throw "the setting has another type";
            }
            if (!std::holds_alternative<Value>(entry.default_value)) {
                throw "the setting's default is computed at run time; pass it";
            }
            return entry;
        }
        throw "not a key of kSettingKeys";
    }

    const SettingKey* entry_;
};

using BoolSetting = TableSetting<SettingType::boolean>;
using IntSetting = TableSetting<SettingType::integer>;
using StringSetting = TableSetting<SettingType::string>;

// The entry of a key, or null for a key the table does not hold.
const SettingKey* find_setting_key(std::string_view key);

// Keys that only the local settings file may set: the management service's global configuration may not
// weaken peer checks, redirect the region lookup or replace test values.
bool is_local_only_setting(std::string_view key);

// Keys whose values are not shown in a log line (they name a secret or a seed).
bool is_secret_setting(std::string_view key);

// A timer period below 1 (in the key's unit) is raised to 1 with a warning on "prog-cfg".
int clamp_timer_period(std::string_view key, int value);

}  // namespace zelk
