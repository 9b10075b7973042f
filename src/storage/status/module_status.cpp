#include "storage/status/module_status.h"

#include "core/json_fields.h"

#include <array>
#include <utility>

namespace zelk {

using namespace json_fields;

namespace {

using CounterField = std::pair<const char*, CounterMetric OnAccessModuleStatus::*>;
constexpr std::array<CounterField, 10> kCounters = {{
    {"bw_files_scanned", &OnAccessModuleStatus::bw_files_scanned},
    {"bw_malwares_found", &OnAccessModuleStatus::bw_malwares_found},
    {"zelk_sha256_calculations", &OnAccessModuleStatus::zelk_sha256_calculations},
    {"zelk_sha256_create_section_failures", &OnAccessModuleStatus::zelk_sha256_create_section_failures},
    {"zelk_sha256_file_read_failures", &OnAccessModuleStatus::zelk_sha256_file_read_failures},
    {"times_malware_was_allowlisted_by_zelk", &OnAccessModuleStatus::times_malware_was_allowlisted_by_zelk},
    {"times_malware_was_blocklisted_by_zelk", &OnAccessModuleStatus::times_malware_was_blocklisted_by_zelk},
    {"zelk_onaccess_post_scan_wall_time_ns", &OnAccessModuleStatus::zelk_onaccess_post_scan_wall_time_ns},
    {"bw_onaccess_scan_wall_time_ns", &OnAccessModuleStatus::bw_onaccess_scan_wall_time_ns},
    {"zelk_onaccess_post_scan_general_error", &OnAccessModuleStatus::zelk_onaccess_post_scan_general_error},
}};

}  // namespace

void to_json(nlohmann::json& j, const ModuleStatusInfo& v) {
    j = nlohmann::json{{"status", enum_value(v.status)}, {"error", optional_value(v.error)}};
}

void to_json(nlohmann::json& j, const AtcModuleStatus& v) {
    j = nlohmann::json{{"unmatched_atc_detection_events", v.unmatched_atc_detection_events},
                       {"status", enum_value(v.status)},
                       {"error", optional_value(v.error)}};
}

void from_json(const nlohmann::json& j, AtcModuleStatus& v) {
    read_required(j, "unmatched_atc_detection_events", v.unmatched_atc_detection_events);
    read_enum(j, "status", v.status);
    read_required_nullable(j, "error", v.error);
}

void to_json(nlohmann::json& j, const AntiTamperModuleStatus& v) {
    j = nlohmann::json{{"cst_selfprotect", v.cst_selfprotect},
                       {"service_protection", v.service_protection},
                       {"errors", v.errors},
                       {"status", enum_value(v.status)},
                       {"error", optional_value(v.error)}};
}

void from_json(const nlohmann::json& j, AntiTamperModuleStatus& v) {
    read_required(j, "cst_selfprotect", v.cst_selfprotect);
    read_required(j, "service_protection", v.service_protection);
    read_required(j, "errors", v.errors);
    read_enum(j, "status", v.status);
    read_required_nullable(j, "error", v.error);
}

void to_json(nlohmann::json& j, const OnDemandScanStatus& v) {
    j = nlohmann::json{{"is_in_progress", v.is_in_progress},
                       {"last_scanned_file", v.last_scanned_file},
                       {"progress", v.progress},
                       {"current_scan_id", v.current_scan_id}};
}

void from_json(const nlohmann::json& j, OnDemandScanStatus& v) {
    read_required(j, "is_in_progress", v.is_in_progress);
    read_required(j, "last_scanned_file", v.last_scanned_file);
    read_required(j, "progress", v.progress);
    read_required(j, "current_scan_id", v.current_scan_id);
}

void to_json(nlohmann::json& j, const OnAccessModuleStatus& v) {
    j = nlohmann::json{{"status", enum_value(v.status)}, {"error", optional_value(v.error)}};
    for (const auto& [key, member] : kCounters) {
        j[key] = (v.*member).value();
    }
}

void from_json(const nlohmann::json& j, OnAccessModuleStatus& v) {
    read_enum(j, "status", v.status);
    read_required_nullable(j, "error", v.error);
    for (const auto& [key, member] : kCounters) {
        // Lands in slot 0, or in the spare value of a metric without slots.
        (v.*member)[0] = j.at(key).get<std::uint64_t>();
    }
}

}  // namespace zelk
