#pragma once

#include "storage/status/module_status.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace zelk {

// One entry of the engine's quarantine.
struct QuarantinedFile {
    std::string id;
    std::string path;
    std::uint64_t timestamp = 0;
    std::optional<std::string> threatname;
    std::optional<std::string> sha256;
    // The path's exact bytes when `path` cannot carry them (not UTF-8, or holding U+FFFD): shown by the GUI channel,
    // not part of the JSON form.
    std::optional<std::string> exact_path = std::nullopt;
    bool operator==(const QuarantinedFile&) const = default;
};

// What the security task publishes every refresh (row "security_status").
struct SecurityTaskStatus {
    // 0 nothing established, 1 protecting, 2 not protecting, 3 a component failed, 4 engine failed to start.
    // Not part of the JSON form, nor are edr, anti_exploit and quarantined_total.
    std::int32_t protection_state = 0;
    std::optional<std::string> error;
    OnAccessModuleStatus onaccess;
    AtcModuleStatus atc;
    OnDemandScanStatus on_demand_scan;
    AntiTamperModuleStatus anti_tamper;
    ModuleStatusInfo edr;
    ModuleStatusInfo anti_exploit;
    std::optional<std::vector<QuarantinedFile>> quarantined_files;  // empty: the engine could not be asked
    // How many entries the quarantine holds when quarantined_files is cut to the newest; empty: the list's size.
    // Not part of the JSON form either: only the GUI channel reads it, from the snapshot the security task
    // published (a record loaded at start-up lacks it until the first refresh).
    std::optional<std::uint64_t> quarantined_total;
    std::optional<std::unordered_set<std::string>> installed_anti_virus_products;
    std::optional<std::string> cst_init_error_msg;
    bool operator==(const SecurityTaskStatus&) const = default;
};

// atc, onaccess, edr and anti_exploit all Disabled (anti_tamper is not looked at).
bool all_components_disabled(const SecurityTaskStatus& status);
// Any of atc, onaccess, anti_tamper, edr, anti_exploit in Error.
bool any_component_failed(const SecurityTaskStatus& status);
// Names of the components in Error, in that order, joined with ", ".
std::string failed_component_names(const SecurityTaskStatus& status);

void to_json(nlohmann::json& j, const QuarantinedFile& v);
void from_json(const nlohmann::json& j, QuarantinedFile& v);
void to_json(nlohmann::json& j, const SecurityTaskStatus& v);
void from_json(const nlohmann::json& j, SecurityTaskStatus& v);

}  // namespace zelk
