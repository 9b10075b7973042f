#pragma once

// The scan configuration that the management service assigns to the device, and its one JSON form:
// the same text is what the service sends and what is stored in "cfg.json".

#include "core/json_fields.h"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zelk {

struct PolicyInfo {
    std::int32_t id = 0;
    std::string name;
    bool operator==(const PolicyInfo&) const = default;
};

struct ParanoidConfiguration {
    std::string targeted_attacks = "off";
    std::string suspicious_files = "off";
    std::string exploits = "off";
    std::string ransomware = "off";
    std::string greyware = "off";
    bool operator==(const ParanoidConfiguration&) const = default;
};

struct OnAccessScanOptions {
    bool scan_adware = true;
    bool scan_spyware = true;
    bool scan_dialer = true;
    bool scan_application = true;
    bool scan_key_loggers = true;
    bool scan_PUA = true;
    std::vector<std::string> actions_for_infected_local{"delete", "deny"};
    std::vector<std::string> actions_for_suspicious_local{"delete", "deny"};
    std::vector<std::string> actions_for_infected_network{"delete", "deny"};
    std::vector<std::string> actions_for_suspicious_network{"delete", "deny"};
    bool scan_archives = true;
    std::int32_t max_archive_file_size_bytes = 10000000;
    std::int32_t max_archive_depth_level = 2;
    std::int32_t max_file_size_bytes = 100000000;
    ParanoidConfiguration paranoid_configuration;
    bool use_smart_scan = true;
    bool use_exclusions = true;
    bool scan_process_start = true;
    bool scan_process_cmdline = true;
    bool scan_process_memory = true;
    std::optional<std::uint64_t> compute_sha256_max_file_size_bytes;
    bool operator==(const OnAccessScanOptions&) const = default;
};

struct Exclusions {
    std::optional<std::vector<std::string>> folders;
    std::optional<std::vector<std::string>> files;
    std::optional<std::vector<std::string>> local_extensions;
    std::optional<std::vector<std::string>> network_extensions;
    std::optional<std::vector<std::string>> file_hashes;
    bool operator==(const Exclusions&) const = default;
};

struct BlockCfg {
    std::optional<std::vector<std::string>> file_hashes;
    bool operator==(const BlockCfg&) const = default;
};

struct ApplicationRule {
    std::string rule_name;
    std::vector<std::string> process_list;
    bool operator==(const ApplicationRule&) const = default;
};

struct ApplicationControlCfg {
    std::vector<ApplicationRule> rules;
    bool block_unverified = false;
    std::unordered_set<std::string> unverified_whitelist;
    bool operator==(const ApplicationControlCfg&) const = default;
};

struct OnAccessCfg {
    OnAccessScanOptions cst_cfg;
    Exclusions exclusions_cfg;
    std::optional<BlockCfg> block_cfg;
    std::optional<ApplicationControlCfg> application_control_cfg;
    bool operator==(const OnAccessCfg&) const = default;
};

struct AtcScanOptions {
    std::optional<bool> cloud_communication_enabled;
    std::optional<std::string> rules_folder;
    std::string default_action = "kill";
    std::int32_t threshold = 50;
    bool code_buffers = true;
    std::string code_buffers_detection_action = "kill";
    std::int32_t sha256_max_file_size_bytes = 1024;
    std::optional<std::string> feedback_folder;
    std::optional<bool> feedback_generation;
    std::optional<bool> feedback_upload;
    bool operator==(const AtcScanOptions&) const = default;
};

struct AtcCfg {
    AtcScanOptions cst_cfg;
    std::optional<std::vector<std::string>> file_exclusions;
    bool operator==(const AtcCfg&) const = default;
};

struct OnDemandScanOptions {
    bool scan_adware = true;
    bool scan_spyware = true;
    bool scan_dialer = true;
    bool scan_email = true;
    bool scan_key_loggers = true;
    bool scan_PUA = true;
    std::vector<std::string> actions_for_infected{"ignore", "ignore"};
    std::vector<std::string> actions_for_suspicious{"ignore", "ignore"};
    bool scan_archives = true;
    std::int32_t max_archive_file_size_bytes = 10000000;
    std::int32_t max_archive_depth_level = 5;
    bool use_smart_scan = true;
    std::uint64_t compute_sha256_max_file_size_bytes = 100000000;
    bool operator==(const OnDemandScanOptions&) const = default;
};

struct SystemScanOptions {
    bool scan_drives = true;
    bool scan_processes = true;
    bool scan_boot = true;
    bool scan_registry = true;
    bool operator==(const SystemScanOptions&) const = default;
};

struct OnDemandScanCfg {
    OnDemandScanOptions cst_cfg;
    SystemScanOptions cst_system_scan_options;
    std::optional<Exclusions> exclusions_cfg;
    bool operator==(const OnDemandScanCfg&) const = default;
};

struct AntiExploitExclusion {
    std::int32_t detection_id = 0;
    bool kernel_detection = false;
    std::string process_name;
    bool require_executable_verification = false;
    bool operator==(const AntiExploitExclusion&) const = default;
};

struct AntiExploitCfg {
    std::string action;
    std::optional<std::vector<AntiExploitExclusion>> exclusions;
    bool operator==(const AntiExploitCfg&) const = default;
};

struct EdrCfg {
    bool enable_alerts = false;
    bool enable_incidents = false;
    bool operator==(const EdrCfg&) const = default;
};

struct AntiTamperCfg {
    bool enabled = false;
    bool operator==(const AntiTamperCfg&) const = default;
};

struct UpdateDbCfg {
    bool enabled = false;
    bool operator==(const UpdateDbCfg&) const = default;
};

struct Cfg {
    std::int32_t profileId = 0;
    std::string profileName;
    std::optional<PolicyInfo> policy;
    std::int32_t cfgVersion = 0;
    std::optional<OnAccessCfg> onAccessCfg;  // empty: on-access scanning is off
    std::optional<AtcCfg> atcCfg;
    std::optional<OnDemandScanCfg> onDemandScanCfg;
    std::optional<AntiExploitCfg> antiExploitCfg;
    std::optional<EdrCfg> edrCfg;
    std::optional<nlohmann::json> globalConfiguration;  // kept exactly as received
    AntiTamperCfg antiTamperCfg;
    UpdateDbCfg updateDbCfg;

    // A configuration is identified by its profile and version; nothing else is compared.
    bool operator==(const Cfg& other) const {
        return profileId == other.profileId && cfgVersion == other.cfgVersion;
    }
};

// True when the optional holds a configuration with the same profile and version.
bool operator==(const Cfg& lhs, const std::optional<Cfg>& rhs);

// Every member compared (sets as sets); for checks that need more than the identity.
bool same_content(const Cfg& lhs, const Cfg& rhs);

void to_json(nlohmann::json& j, const PolicyInfo& v);
void from_json(const nlohmann::json& j, PolicyInfo& v);
void to_json(nlohmann::json& j, const ParanoidConfiguration& v);
void from_json(const nlohmann::json& j, ParanoidConfiguration& v);
void to_json(nlohmann::json& j, const OnAccessScanOptions& v);
void from_json(const nlohmann::json& j, OnAccessScanOptions& v);
void to_json(nlohmann::json& j, const Exclusions& v);
void from_json(const nlohmann::json& j, Exclusions& v);
void to_json(nlohmann::json& j, const BlockCfg& v);
void from_json(const nlohmann::json& j, BlockCfg& v);
void to_json(nlohmann::json& j, const ApplicationRule& v);
void from_json(const nlohmann::json& j, ApplicationRule& v);
void to_json(nlohmann::json& j, const ApplicationControlCfg& v);
void from_json(const nlohmann::json& j, ApplicationControlCfg& v);
void to_json(nlohmann::json& j, const OnAccessCfg& v);
void from_json(const nlohmann::json& j, OnAccessCfg& v);
void to_json(nlohmann::json& j, const AtcScanOptions& v);
void from_json(const nlohmann::json& j, AtcScanOptions& v);
void to_json(nlohmann::json& j, const AtcCfg& v);
void from_json(const nlohmann::json& j, AtcCfg& v);
void to_json(nlohmann::json& j, const OnDemandScanOptions& v);
void from_json(const nlohmann::json& j, OnDemandScanOptions& v);
void to_json(nlohmann::json& j, const SystemScanOptions& v);
void from_json(const nlohmann::json& j, SystemScanOptions& v);
void to_json(nlohmann::json& j, const OnDemandScanCfg& v);
void from_json(const nlohmann::json& j, OnDemandScanCfg& v);
void to_json(nlohmann::json& j, const AntiExploitExclusion& v);
void from_json(const nlohmann::json& j, AntiExploitExclusion& v);
void to_json(nlohmann::json& j, const AntiExploitCfg& v);
void from_json(const nlohmann::json& j, AntiExploitCfg& v);
void to_json(nlohmann::json& j, const EdrCfg& v);
void from_json(const nlohmann::json& j, EdrCfg& v);
void to_json(nlohmann::json& j, const AntiTamperCfg& v);
void from_json(const nlohmann::json& j, AntiTamperCfg& v);
void to_json(nlohmann::json& j, const UpdateDbCfg& v);
void from_json(const nlohmann::json& j, UpdateDbCfg& v);
void to_json(nlohmann::json& j, const Cfg& v);
void from_json(const nlohmann::json& j, Cfg& v);

// The stored text of "cfg.json": compact, members in ascending byte order.
std::string serialize_cfg(const Cfg& cfg);
// Parses and reads a configuration; throws nlohmann::json::exception on any fault. A number beyond its member's
// range is no fault: it takes the nearest value the member holds.
Cfg deserialize_cfg(std::string_view text);
// The same, with a warning on `logger` for every member whose number was brought into its range.
Cfg deserialize_cfg(std::string_view text, spdlog::logger& logger);
// Reads a configuration received as JSON (the service's reply) like deserialize_cfg.
Cfg read_cfg(const nlohmann::json& j, spdlog::logger& logger);

// A member whose number the read brought into its range: its path ("onAccessCfg.cst_cfg.max_file_size_bytes",
// "antiExploitCfg.exclusions[0].detection_id") and the value it took.
struct ClampedMember {
    std::string path;
    nlohmann::json value;
    bool operator==(const ClampedMember&) const = default;
};
// The members of `read` (a configuration read from `received`) whose number differs from the one received.
std::vector<ClampedMember> clamped_members(const nlohmann::json& received, const Cfg& read);

// Whether the global configuration of a newly received configuration differs from the one held before in a
// way that needs a restart: at least one side is non-empty (not absent, null, {} or []) and the two differ.
bool global_configuration_changed(const std::optional<nlohmann::json>& before,
                                  const std::optional<nlohmann::json>& after);

}  // namespace zelk
