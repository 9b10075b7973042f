/*
 * Answers questions about the security task's component states and defines the JSON form of its
 * status record. The two failure queries walk the same table of names and states, so they agree on
 * which components count. The field tables below leave out several members; a record read into a
 * new object has those at their defaults.
 */
#include "storage/status/security_task_status.h"

#include "core/json_fields.h"

#include <array>

namespace zelk {

using namespace json_fields;

namespace {

// The order here is the order of names in failed_component_names. The names are string literals,
// so the pointers stay valid after the array is gone.
std::array<std::pair<const char*, ModuleStatus>, 5> component_states(const SecurityTaskStatus& s) {
    return {{{"atc", s.atc.status},
             {"onaccess", s.onaccess.status},
             {"anti_tamper", s.anti_tamper.status},
             {"edr", s.edr.status},
             {"anti_exploit", s.anti_exploit.status}}};
}

}  // namespace

bool all_components_disabled(const SecurityTaskStatus& s) {
    return s.atc.status == ModuleStatus::Disabled && s.onaccess.status == ModuleStatus::Disabled &&
           s.edr.status == ModuleStatus::Disabled && s.anti_exploit.status == ModuleStatus::Disabled;
}

bool any_component_failed(const SecurityTaskStatus& s) {
    for (const auto& [name, state] : component_states(s)) {
        if (state == ModuleStatus::Error) {
            return true;
        }
    }
    return false;
}

std::string failed_component_names(const SecurityTaskStatus& s) {
    std::string names;
    for (const auto& [name, state] : component_states(s)) {
        if (state != ModuleStatus::Error) {
            continue;
        }
        // The separator goes in front of each name but the first: atc and edr in Error give "atc,
        // edr", and no failure gives an empty string.
        if (!names.empty()) {
            names += ", ";
        }
        names += name;
    }
    return names;
}

namespace {

constexpr std::array kQuarantinedFile{
    field<&QuarantinedFile::id>("id"),
    field<&QuarantinedFile::path>("path"),
    field<&QuarantinedFile::timestamp>("timestamp"),
    field<&QuarantinedFile::threatname, Rule::Optional>("threatname"),
    field<&QuarantinedFile::sha256, Rule::Optional>("sha256"),
};

// protection_state, edr, anti_exploit and quarantined_total are not stored.
using SecStatus = SecurityTaskStatus;
// NullForEmpty members are written as null when empty, and their key must be present on reading;
// Optional ones may also lack the key. For quarantined_files null and [] differ: not known against
// no entries.
constexpr std::array kSecurityTaskStatus{
    field<&SecStatus::error, Rule::NullForEmpty>("error"),
    field<&SecStatus::onaccess>("onaccess"),
    field<&SecStatus::atc>("atc"),
    field<&SecStatus::anti_tamper>("anti_tamper"),
    field<&SecStatus::on_demand_scan>("on_demand_scan"),
    field<&SecStatus::quarantined_files, Rule::NullForEmpty>("quarantined_files"),
    // Read into a set: duplicates collapse.
    field<&SecStatus::installed_anti_virus_products, Rule::Optional>("installed_anti_virus_products"),
    field<&SecStatus::cst_init_error_msg, Rule::Optional>("cst_init_error_msg"),
};

}  // namespace

ZELK_JSON_RECORD(QuarantinedFile, kQuarantinedFile)
ZELK_JSON_RECORD(SecurityTaskStatus, kSecurityTaskStatus)

}  // namespace zelk
