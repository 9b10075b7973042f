/*
 * Holds the states that the protection components report, as plain structs that start out at
 * "Starting" or zero and compare by value. Producers add to their own slot of a counter, and
 * readers take the sum through value(). The functions declared at the end are found by the JSON
 * library through the argument's namespace, so they have to stay in zelk beside the types.
 */
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

// State of one protection component.
enum class ModuleStatus : std::int32_t {
    // The numbers themselves go into the JSON (Disabled is written as 2), so changing one changes
    // the meaning of records already stored.
    Starting = 0,
    Running = 1,
    Disabled = 2,
    CannotStart = 3,
    NotRunning = 4,  // replaced by Disabled or Error before a status is published
    Error = 5,
    Partial = 6,
};

// EDR and anti-exploit; written only, as part of the status report.
struct ModuleStatusInfo {
    ModuleStatus status = ModuleStatus::Starting;
    std::optional<std::string> error;
    bool operator==(const ModuleStatusInfo&) const = default;
};

struct AtcModuleStatus {
    // Member order matters: the struct is an aggregate and can be filled by position, as in
    // {Error, "atc down", 2}.
    ModuleStatus status = ModuleStatus::Starting;
    std::optional<std::string> error;
    std::uint64_t unmatched_atc_detection_events = 0;
    bool operator==(const AtcModuleStatus&) const = default;
};

struct AntiTamperModuleStatus {
    ModuleStatus status = ModuleStatus::Starting;
    std::optional<std::string> error;
    bool cst_selfprotect = false;
    bool service_protection = false;
    std::vector<std::string> errors;
    bool operator==(const AntiTamperModuleStatus&) const = default;
};

struct OnDemandScanStatus {
    bool is_in_progress = false;
    std::string last_scanned_file;
    float progress = 0;
    std::string current_scan_id;

    // Restores the default values, so the result equals a newly made OnDemandScanStatus.
    void reset() {
        is_in_progress = false;
        last_scanned_file.clear();
        progress = 0;
        current_scan_id.clear();
    }
    bool operator==(const OnDemandScanStatus&) const = default;
};

struct OpSum {
    template <class T>
    T operator()(const std::vector<T>& values) const {
        // T{} as the start value makes the sum run in T; a plain 0 would add 64-bit counters up in
        // an int. No values give 0.
        return std::accumulate(values.begin(), values.end(), T{});
    }
};

// A counter kept as partial values (one slot per producer); the reported value is their sum.
// A write to a slot that does not exist lands in dummy_val, which never counts.
template <class T, class Op>
struct AggregatedMetric {
    std::vector<T> values;
    T dummy_val{};

    // The reference points into the vector, so it must not be kept across a change of its size.
    T& operator[](std::size_t slot) { return slot < values.size() ? values[slot] : dummy_val; }
    T value() const { return Op{}(values); }
    // Compares the slots and dummy_val, not the sums: {3, 4} and {7} both report 7 and are
    // unequal.
    bool operator==(const AggregatedMetric&) const = default;
};

using CounterMetric = AggregatedMetric<std::uint64_t, OpSum>;

struct OnAccessModuleStatus {
    ModuleStatus status = ModuleStatus::Starting;
    std::optional<std::string> error;
    CounterMetric bw_files_scanned;
    CounterMetric bw_malwares_found;
    CounterMetric zelk_sha256_calculations;
    CounterMetric zelk_sha256_create_section_failures;
    CounterMetric zelk_sha256_file_read_failures;
    CounterMetric times_malware_was_allowlisted_by_zelk;
    CounterMetric times_malware_was_blocklisted_by_zelk;
    CounterMetric zelk_onaccess_post_scan_wall_time_ns;
    CounterMetric bw_onaccess_scan_wall_time_ns;
    CounterMetric zelk_onaccess_post_scan_general_error;
    bool operator==(const OnAccessModuleStatus&) const = default;
};

void to_json(nlohmann::json& j, const ModuleStatusInfo& v);
void to_json(nlohmann::json& j, const AtcModuleStatus& v);
void from_json(const nlohmann::json& j, AtcModuleStatus& v);
void to_json(nlohmann::json& j, const AntiTamperModuleStatus& v);
void from_json(const nlohmann::json& j, AntiTamperModuleStatus& v);
void to_json(nlohmann::json& j, const OnDemandScanStatus& v);
void from_json(const nlohmann::json& j, OnDemandScanStatus& v);
void to_json(nlohmann::json& j, const OnAccessModuleStatus& v);
void from_json(const nlohmann::json& j, OnAccessModuleStatus& v);

}  // namespace zelk
