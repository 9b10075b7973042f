/*
 * Defines the JSON form of the component states as constant field tables, one per struct, which
 * the macros at the end turn into conversion functions. Each entry ties a member to its key and,
 * where needed, to a rule for empty values or to a custom converter. The on-access counters go
 * through Counter, which stores only their sum, so the split into slots does not survive a round
 * trip.
 */
#include "storage/status/module_status.h"

#include "core/json_fields.h"

#include <array>

namespace zelk {

using namespace json_fields;

namespace {

// A counter travels as its total and comes back in slot 0 (or in the spare value of a metric without slots).
struct Counter {
    // Slots {3, 4} are written as 7.
    static nlohmann::json write(const CounterMetric& metric) { return metric.value(); }
    // Only slot 0 is replaced: reading 7 into slots {1, 2} gives {7, 2}, which reports 9. Without
    // slots the 7 lands in dummy_val and value() stays 0.
    static void read(const nlohmann::json& j, CounterMetric& metric) { metric[0] = j.get<std::uint64_t>(); }
};

// These entries only write, matching the header, which declares to_json but no from_json for this
// struct.
constexpr std::array kModuleStatusInfo{
    written<&ModuleStatusInfo::status>("status"),
    written<&ModuleStatusInfo::error, Rule::NullForEmpty>("error"),
};

constexpr std::array kAtcModuleStatus{
    field<&AtcModuleStatus::unmatched_atc_detection_events>("unmatched_atc_detection_events"),
    field<&AtcModuleStatus::status>("status"),
    field<&AtcModuleStatus::error, Rule::NullForEmpty>("error"),
};

constexpr std::array kAntiTamperModuleStatus{
    field<&AntiTamperModuleStatus::cst_selfprotect>("cst_selfprotect"),
    field<&AntiTamperModuleStatus::service_protection>("service_protection"),
    field<&AntiTamperModuleStatus::errors>("errors"),
    field<&AntiTamperModuleStatus::status>("status"),
    field<&AntiTamperModuleStatus::error, Rule::NullForEmpty>("error"),
};

constexpr std::array kOnDemandScanStatus{
    field<&OnDemandScanStatus::is_in_progress>("is_in_progress"),
    field<&OnDemandScanStatus::last_scanned_file>("last_scanned_file"),
    field<&OnDemandScanStatus::progress>("progress"),
    field<&OnDemandScanStatus::current_scan_id>("current_scan_id"),
};

using OA = OnAccessModuleStatus;
// Counter is named on each metric because the JSON holds a plain number where the member is a
// struct of slots.
constexpr std::array kOnAccessModuleStatus{
    field<&OA::status>("status"),
    field<&OA::error, Rule::NullForEmpty>("error"),
    field<&OA::bw_files_scanned, Rule::Required, Counter>("bw_files_scanned"),
    field<&OA::bw_malwares_found, Rule::Required, Counter>("bw_malwares_found"),
    field<&OA::zelk_sha256_calculations, Rule::Required, Counter>("zelk_sha256_calculations"),
    field<&OA::zelk_sha256_create_section_failures, Rule::Required, Counter>("zelk_sha256_create_section_failures"),
    field<&OA::zelk_sha256_file_read_failures, Rule::Required, Counter>("zelk_sha256_file_read_failures"),
    field<&OA::times_malware_was_allowlisted_by_zelk, Rule::Required, Counter>("times_malware_was_allowlisted_by_zelk"),
    field<&OA::times_malware_was_blocklisted_by_zelk, Rule::Required, Counter>("times_malware_was_blocklisted_by_zelk"),
    field<&OA::zelk_onaccess_post_scan_wall_time_ns, Rule::Required, Counter>("zelk_onaccess_post_scan_wall_time_ns"),
    field<&OA::bw_onaccess_scan_wall_time_ns, Rule::Required, Counter>("bw_onaccess_scan_wall_time_ns"),
    field<&OA::zelk_onaccess_post_scan_general_error, Rule::Required, Counter>("zelk_onaccess_post_scan_general_error"),
};

}  // namespace

ZELK_JSON_WRITTEN_RECORD(ModuleStatusInfo, kModuleStatusInfo)
ZELK_JSON_RECORD(AtcModuleStatus, kAtcModuleStatus)
ZELK_JSON_RECORD(AntiTamperModuleStatus, kAntiTamperModuleStatus)
ZELK_JSON_RECORD(OnDemandScanStatus, kOnDemandScanStatus)
ZELK_JSON_RECORD(OnAccessModuleStatus, kOnAccessModuleStatus)

}  // namespace zelk
