#include "core/settings/cfg.h"

#include "core/json_fields.h"
#include "core/utils.h"

#include <cmath>
#include <limits>

namespace zelk {

using nlohmann::json;

namespace {

[[noreturn]] void fail_number(const json& value, const char* wanted) {
    // The value itself stays out of the message: it may come from a setting that must not be shown.
    throw json::type_error::create(302, std::string("number does not fit ") + wanted, &value);
}

// An integral double within [lo, hi]; anything else (fraction, NaN, infinity, out of range) fails.
template <typename T>
T integral_double(const json& value, const char* wanted) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) {
        fail_number(value, wanted);
    }
    // Both bounds are powers of two (or their negatives) and so exact as doubles.
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi_exclusive = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (d < lo || d >= hi_exclusive) {
        fail_number(value, wanted);
    }
    return static_cast<T>(d);
}


// Reads a member that may be null; null empties the optional.
template <typename T>
void read_nullable(const json& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
    } else {
        out = value.get<T>();
    }
}

template <typename T>
void read_required_nullable(const json& j, const char* key, std::optional<T>& out) {
    read_nullable(j.at(key), out);
}

template <typename T>
void read_if_present(const json& j, const char* key, std::optional<T>& out) {
    const auto it = j.find(key);
    if (it != j.end()) {
        read_nullable(*it, out);
    }
}

void read_int(const json& j, const char* key, std::int32_t& out) { out = json_to_int32(j.at(key)); }

void read_uint64(const json& j, const char* key, std::uint64_t& out) { out = json_to_uint64(j.at(key)); }

template <typename T>
void read(const json& j, const char* key, T& out) {
    out = j.at(key).get<T>();
}

// nlohmann's own from_json for objects is lenient on null; every record here must be an object.
void require_object(const json& j) {
    if (!j.is_object()) {
        throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
    }
}

}  // namespace

std::int32_t json_to_int32(const json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
            fail_number(value, "a 32-bit integer");
        }
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            fail_number(value, "a 32-bit integer");
        }
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_float()) {
        return integral_double<std::int32_t>(value, "a 32-bit integer");
    }
    throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

std::uint64_t json_to_uint64(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) {
            fail_number(value, "an unsigned 64-bit integer");
        }
        return static_cast<std::uint64_t>(v);
    }
    if (value.is_number_float()) {
        return integral_double<std::uint64_t>(value, "an unsigned 64-bit integer");
    }
    throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

void to_json(json& j, const PolicyInfo& v) { j = json{{"id", v.id}, {"name", v.name}}; }

void from_json(const json& j, PolicyInfo& v) {
    require_object(j);
    read_int(j, "id", v.id);
    read(j, "name", v.name);
}

void to_json(json& j, const ParanoidConfiguration& v) {
    j = json{{"targeted_attacks", v.targeted_attacks},
             {"suspicious_files", v.suspicious_files},
             {"exploits", v.exploits},
             {"ransomware", v.ransomware},
             {"greyware", v.greyware}};
}

void from_json(const json& j, ParanoidConfiguration& v) {
    require_object(j);
    read(j, "targeted_attacks", v.targeted_attacks);
    read(j, "suspicious_files", v.suspicious_files);
    read(j, "exploits", v.exploits);
    read(j, "ransomware", v.ransomware);
    read(j, "greyware", v.greyware);
}

void to_json(json& j, const OnAccessScanOptions& v) {
    j = json::object();
    j["scan_adware"] = v.scan_adware;
    j["scan_spyware"] = v.scan_spyware;
    j["scan_dialer"] = v.scan_dialer;
    j["scan_application"] = v.scan_application;
    j["scan_key_loggers"] = v.scan_key_loggers;
    j["scan_PUA"] = v.scan_PUA;
    j["actions_for_infected_local"] = v.actions_for_infected_local;
    j["actions_for_suspicious_local"] = v.actions_for_suspicious_local;
    j["actions_for_infected_network"] = v.actions_for_infected_network;
    j["actions_for_suspicious_network"] = v.actions_for_suspicious_network;
    j["scan_archives"] = v.scan_archives;
    j["max_archive_file_size_bytes"] = v.max_archive_file_size_bytes;
    j["max_archive_depth_level"] = v.max_archive_depth_level;
    j["max_file_size_bytes"] = v.max_file_size_bytes;
    j["paranoid_configuration"] = v.paranoid_configuration;
    j["use_smart_scan"] = v.use_smart_scan;
    j["use_exclusions"] = v.use_exclusions;
    j["scan_process_start"] = v.scan_process_start;
    j["scan_process_cmdline"] = v.scan_process_cmdline;
    j["scan_process_memory"] = v.scan_process_memory;
    j["compute_sha256_max_file_size_bytes"] = json_fields::optional_value(v.compute_sha256_max_file_size_bytes);
}

void from_json(const json& j, OnAccessScanOptions& v) {
    require_object(j);
    read(j, "scan_adware", v.scan_adware);
    read(j, "scan_spyware", v.scan_spyware);
    read(j, "scan_dialer", v.scan_dialer);
    read(j, "scan_application", v.scan_application);
    read(j, "scan_key_loggers", v.scan_key_loggers);
    read(j, "scan_PUA", v.scan_PUA);
    read(j, "actions_for_infected_local", v.actions_for_infected_local);
    read(j, "actions_for_suspicious_local", v.actions_for_suspicious_local);
    read(j, "actions_for_infected_network", v.actions_for_infected_network);
    read(j, "actions_for_suspicious_network", v.actions_for_suspicious_network);
    read(j, "scan_archives", v.scan_archives);
    read_int(j, "max_archive_file_size_bytes", v.max_archive_file_size_bytes);
    read_int(j, "max_archive_depth_level", v.max_archive_depth_level);
    read_int(j, "max_file_size_bytes", v.max_file_size_bytes);
    read(j, "use_smart_scan", v.use_smart_scan);
    read(j, "use_exclusions", v.use_exclusions);
    read(j, "paranoid_configuration", v.paranoid_configuration);
    read(j, "scan_process_start", v.scan_process_start);
    read(j, "scan_process_cmdline", v.scan_process_cmdline);
    read(j, "scan_process_memory", v.scan_process_memory);
    const auto it = j.find("compute_sha256_max_file_size_bytes");
    if (it != j.end()) {
        if (it->is_null()) {
            v.compute_sha256_max_file_size_bytes.reset();
        } else {
            v.compute_sha256_max_file_size_bytes = json_to_uint64(*it);
        }
    }
}

void to_json(json& j, const Exclusions& v) {
    j = json{{"folders", json_fields::optional_value(v.folders)},
             {"files", json_fields::optional_value(v.files)},
             {"local_extensions", json_fields::optional_value(v.local_extensions)},
             {"network_extensions", json_fields::optional_value(v.network_extensions)},
             {"file_hashes", json_fields::optional_value(v.file_hashes)}};
}

void from_json(const json& j, Exclusions& v) {
    require_object(j);
    read_required_nullable(j, "folders", v.folders);
    read_required_nullable(j, "files", v.files);
    read_required_nullable(j, "local_extensions", v.local_extensions);
    read_required_nullable(j, "network_extensions", v.network_extensions);
    read_required_nullable(j, "file_hashes", v.file_hashes);
}

void to_json(json& j, const BlockCfg& v) { j = json{{"file_hashes", json_fields::optional_value(v.file_hashes)}}; }

void from_json(const json& j, BlockCfg& v) {
    require_object(j);
    read_required_nullable(j, "file_hashes", v.file_hashes);
}

void to_json(json& j, const ApplicationRule& v) {
    j = json{{"rule_name", v.rule_name}, {"process_list", v.process_list}};
}

void from_json(const json& j, ApplicationRule& v) {
    require_object(j);
    read(j, "rule_name", v.rule_name);
    read(j, "process_list", v.process_list);
}

void to_json(json& j, const ApplicationControlCfg& v) {
    json whitelist = json::array();
    for (const auto& entry : v.unverified_whitelist) {
        whitelist.push_back(entry);
    }
    j = json{{"rules", json{{"application_rules", v.rules}}},
             {"block_unverified", v.block_unverified},
             {"unverified_whitelist", std::move(whitelist)}};
}

void from_json(const json& j, ApplicationControlCfg& v) {
    require_object(j);
    const json& rules = j.at("rules");
    require_object(rules);
    read(rules, "application_rules", v.rules);
    read(j, "block_unverified", v.block_unverified);
    const json& whitelist = j.at("unverified_whitelist");
    if (!whitelist.is_array()) {
        throw json::type_error::create(302, std::string("type must be array, but is ") + whitelist.type_name(),
                                       &whitelist);
    }
    v.unverified_whitelist.clear();
    for (const auto& entry : whitelist) {
        v.unverified_whitelist.insert(entry.get<std::string>());
    }
}

void to_json(json& j, const OnAccessCfg& v) {
    j = json{{"cst_cfg", v.cst_cfg},
             {"exclusions_cfg", v.exclusions_cfg},
             {"block_cfg", json_fields::optional_value(v.block_cfg)},
             {"application_control_cfg", json_fields::optional_value(v.application_control_cfg)}};
}

void from_json(const json& j, OnAccessCfg& v) {
    require_object(j);
    read(j, "cst_cfg", v.cst_cfg);
    read(j, "exclusions_cfg", v.exclusions_cfg);
    read_if_present(j, "block_cfg", v.block_cfg);
    read_if_present(j, "application_control_cfg", v.application_control_cfg);
}

void to_json(json& j, const AtcScanOptions& v) {
    j = json{{"cloud_communication_enabled", json_fields::optional_value(v.cloud_communication_enabled)},
             {"rules_folder", json_fields::optional_value(v.rules_folder)},
             {"default_action", v.default_action},
             {"threshold", v.threshold},
             {"code_buffers", v.code_buffers},
             {"code_buffers_detection_action", v.code_buffers_detection_action},
             {"sha256_max_file_size_bytes", v.sha256_max_file_size_bytes},
             {"feedback_folder", json_fields::optional_value(v.feedback_folder)},
             {"feedback_generation", json_fields::optional_value(v.feedback_generation)},
             {"feedback_upload", json_fields::optional_value(v.feedback_upload)}};
}

void from_json(const json& j, AtcScanOptions& v) {
    require_object(j);
    read_if_present(j, "cloud_communication_enabled", v.cloud_communication_enabled);
    read_required_nullable(j, "rules_folder", v.rules_folder);
    read(j, "default_action", v.default_action);
    read_int(j, "threshold", v.threshold);
    read(j, "code_buffers", v.code_buffers);
    read(j, "code_buffers_detection_action", v.code_buffers_detection_action);
    read_int(j, "sha256_max_file_size_bytes", v.sha256_max_file_size_bytes);
    read_if_present(j, "feedback_folder", v.feedback_folder);
    read_if_present(j, "feedback_generation", v.feedback_generation);
    read_if_present(j, "feedback_upload", v.feedback_upload);
}

void to_json(json& j, const AtcCfg& v) {
    j = json{{"cst_cfg", v.cst_cfg}, {"file_exclusions", json_fields::optional_value(v.file_exclusions)}};
}

void from_json(const json& j, AtcCfg& v) {
    require_object(j);
    read(j, "cst_cfg", v.cst_cfg);
    read_if_present(j, "file_exclusions", v.file_exclusions);
}

void to_json(json& j, const OnDemandScanOptions& v) {
    j = json::object();
    j["scan_adware"] = v.scan_adware;
    j["scan_spyware"] = v.scan_spyware;
    j["scan_dialer"] = v.scan_dialer;
    j["scan_email"] = v.scan_email;
    j["scan_key_loggers"] = v.scan_key_loggers;
    j["scan_PUA"] = v.scan_PUA;
    j["actions_for_infected"] = v.actions_for_infected;
    j["actions_for_suspicious"] = v.actions_for_suspicious;
    j["scan_archives"] = v.scan_archives;
    j["max_archive_file_size_bytes"] = v.max_archive_file_size_bytes;
    j["max_archive_depth_level"] = v.max_archive_depth_level;
    j["use_smart_scan"] = v.use_smart_scan;
    j["compute_sha256_max_file_size_bytes"] = v.compute_sha256_max_file_size_bytes;
}

void from_json(const json& j, OnDemandScanOptions& v) {
    require_object(j);
    read(j, "scan_adware", v.scan_adware);
    read(j, "scan_spyware", v.scan_spyware);
    read(j, "scan_dialer", v.scan_dialer);
    read(j, "scan_email", v.scan_email);
    read(j, "scan_key_loggers", v.scan_key_loggers);
    read(j, "scan_PUA", v.scan_PUA);
    read(j, "actions_for_infected", v.actions_for_infected);
    read(j, "actions_for_suspicious", v.actions_for_suspicious);
    read(j, "scan_archives", v.scan_archives);
    read_int(j, "max_archive_file_size_bytes", v.max_archive_file_size_bytes);
    read_int(j, "max_archive_depth_level", v.max_archive_depth_level);
    read(j, "use_smart_scan", v.use_smart_scan);
    read_uint64(j, "compute_sha256_max_file_size_bytes", v.compute_sha256_max_file_size_bytes);
}

void to_json(json& j, const SystemScanOptions& v) {
    j = json{{"scan_drives", v.scan_drives},
             {"scan_processes", v.scan_processes},
             {"scan_boot", v.scan_boot},
             {"scan_registry", v.scan_registry}};
}

void from_json(const json& j, SystemScanOptions& v) {
    require_object(j);
    read(j, "scan_drives", v.scan_drives);
    read(j, "scan_processes", v.scan_processes);
    read(j, "scan_boot", v.scan_boot);
    read(j, "scan_registry", v.scan_registry);
}

void to_json(json& j, const OnDemandScanCfg& v) {
    j = json{{"cst_cfg", v.cst_cfg},
             {"cst_system_scan_options", v.cst_system_scan_options},
             {"exclusions_cfg", json_fields::optional_value(v.exclusions_cfg)}};
}

void from_json(const json& j, OnDemandScanCfg& v) {
    require_object(j);
    read(j, "cst_cfg", v.cst_cfg);
    read(j, "cst_system_scan_options", v.cst_system_scan_options);
    read_if_present(j, "exclusions_cfg", v.exclusions_cfg);
}

void to_json(json& j, const AntiExploitExclusion& v) {
    j = json{{"detection_id", v.detection_id},
             {"kernel_detection", v.kernel_detection},
             {"process_name", v.process_name},
             {"require_executable_verification", v.require_executable_verification}};
}

void from_json(const json& j, AntiExploitExclusion& v) {
    require_object(j);
    read_int(j, "detection_id", v.detection_id);
    read(j, "kernel_detection", v.kernel_detection);
    read(j, "process_name", v.process_name);
    read(j, "require_executable_verification", v.require_executable_verification);
}

void to_json(json& j, const AntiExploitCfg& v) {
    j = json{{"action", v.action}, {"exclusions", json_fields::optional_value(v.exclusions)}};
}

void from_json(const json& j, AntiExploitCfg& v) {
    require_object(j);
    read(j, "action", v.action);
    read_if_present(j, "exclusions", v.exclusions);
}

void to_json(json& j, const EdrCfg& v) {
    j = json{{"enable_alerts", v.enable_alerts}, {"enable_incidents", v.enable_incidents}};
}

void from_json(const json& j, EdrCfg& v) {
    require_object(j);
    read(j, "enable_alerts", v.enable_alerts);
    read(j, "enable_incidents", v.enable_incidents);
}

void to_json(json& j, const AntiTamperCfg& v) { j = json{{"enabled", v.enabled}}; }

void from_json(const json& j, AntiTamperCfg& v) {
    require_object(j);
    read(j, "enabled", v.enabled);
}

void to_json(json& j, const UpdateDbCfg& v) { j = json{{"enabled", v.enabled}}; }

void from_json(const json& j, UpdateDbCfg& v) {
    require_object(j);
    read(j, "enabled", v.enabled);
}

void to_json(json& j, const Cfg& v) {
    j = json::object();
    j["profileId"] = v.profileId;
    j["profileName"] = v.profileName;
    j["policy"] = json_fields::optional_value(v.policy);
    j["cfgVersion"] = v.cfgVersion;
    j["onAccessCfg"] = json_fields::optional_value(v.onAccessCfg);
    j["atcCfg"] = json_fields::optional_value(v.atcCfg);
    j["onDemandScanCfg"] = json_fields::optional_value(v.onDemandScanCfg);
    j["antiExploitCfg"] = json_fields::optional_value(v.antiExploitCfg);
    j["edrCfg"] = json_fields::optional_value(v.edrCfg);
    j["globalConfiguration"] = v.globalConfiguration ? *v.globalConfiguration : json(nullptr);
    j["antiTamperCfg"] = v.antiTamperCfg;
    j["updateDbCfg"] = v.updateDbCfg;
}

void from_json(const json& j, Cfg& v) {
    require_object(j);
    read_int(j, "profileId", v.profileId);
    read(j, "profileName", v.profileName);
    read_int(j, "cfgVersion", v.cfgVersion);
    read_required_nullable(j, "onAccessCfg", v.onAccessCfg);
    read_required_nullable(j, "atcCfg", v.atcCfg);
    read_if_present(j, "onDemandScanCfg", v.onDemandScanCfg);
    read_if_present(j, "antiExploitCfg", v.antiExploitCfg);
    read_if_present(j, "edrCfg", v.edrCfg);
    if (const auto it = j.find("globalConfiguration"); it != j.end()) {
        if (it->is_null()) {
            v.globalConfiguration.reset();
        } else {
            v.globalConfiguration = *it;
        }
    }
    read_if_present(j, "policy", v.policy);
    read(j, "antiTamperCfg", v.antiTamperCfg);
    read(j, "updateDbCfg", v.updateDbCfg);
}

bool operator==(const Cfg& lhs, const std::optional<Cfg>& rhs) { return rhs.has_value() && lhs == *rhs; }

bool same_content(const Cfg& a, const Cfg& b) {
    return a.profileId == b.profileId && a.profileName == b.profileName && a.policy == b.policy &&
           a.cfgVersion == b.cfgVersion && a.onAccessCfg == b.onAccessCfg && a.atcCfg == b.atcCfg &&
           a.onDemandScanCfg == b.onDemandScanCfg && a.antiExploitCfg == b.antiExploitCfg &&
           a.edrCfg == b.edrCfg && a.globalConfiguration == b.globalConfiguration &&
           a.antiTamperCfg == b.antiTamperCfg && a.updateDbCfg == b.updateDbCfg;
}

std::string serialize_cfg(const Cfg& cfg) { return dump_json(json(cfg)); }

Cfg deserialize_cfg(std::string_view text) {
    const json j = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    Cfg cfg;
    from_json(j, cfg);
    return cfg;
}

namespace {

bool global_non_empty(const std::optional<json>& g) {
    if (!g || g->is_null()) {
        return false;
    }
    if ((g->is_object() || g->is_array()) && g->empty()) {
        return false;
    }
    return true;
}

}  // namespace

bool global_configuration_changed(const std::optional<json>& before, const std::optional<json>& after) {
    if (!global_non_empty(before) && !global_non_empty(after)) {
        return false;
    }
    if (before.has_value() != after.has_value()) {
        return true;
    }
    return *before != *after;
}

}  // namespace zelk
