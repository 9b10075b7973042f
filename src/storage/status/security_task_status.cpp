#include "storage/status/security_task_status.h"

#include "core/json_fields.h"

#include <array>
#include <utility>

namespace zelk {

using namespace json_fields;

namespace {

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
        if (!names.empty()) {
            names += ", ";
        }
        names += name;
    }
    return names;
}

void to_json(nlohmann::json& j, const QuarantinedFile& v) {
    j = nlohmann::json{{"id", v.id},
                       {"path", v.path},
                       {"timestamp", v.timestamp},
                       {"threatname", optional_value(v.threatname)},
                       {"sha256", optional_value(v.sha256)}};
}

void from_json(const nlohmann::json& j, QuarantinedFile& v) {
    read_required(j, "id", v.id);
    read_required(j, "path", v.path);
    read_required(j, "timestamp", v.timestamp);
    read_when_present(j, "threatname", v.threatname);
    read_when_present(j, "sha256", v.sha256);
}

void to_json(nlohmann::json& j, const SecurityTaskStatus& v) {
    nlohmann::json products = nullptr;
    if (v.installed_anti_virus_products) {
        products = nlohmann::json::array();
        for (const auto& name : *v.installed_anti_virus_products) {
            products.push_back(name);
        }
    }
    j = nlohmann::json{{"error", optional_value(v.error)},
                       {"onaccess", v.onaccess},
                       {"atc", v.atc},
                       {"anti_tamper", v.anti_tamper},
                       {"on_demand_scan", v.on_demand_scan},
                       {"quarantined_files", optional_value(v.quarantined_files)},
                       {"installed_anti_virus_products", std::move(products)},
                       {"cst_init_error_msg", optional_value(v.cst_init_error_msg)}};
}

void from_json(const nlohmann::json& j, SecurityTaskStatus& v) {
    read_required_nullable(j, "error", v.error);
    read_required(j, "onaccess", v.onaccess);
    read_required(j, "atc", v.atc);
    read_required(j, "anti_tamper", v.anti_tamper);
    read_required(j, "on_demand_scan", v.on_demand_scan);
    read_required_nullable(j, "quarantined_files", v.quarantined_files);
    // Read into a set: duplicates collapse.
    read_when_present(j, "installed_anti_virus_products", v.installed_anti_virus_products);
    read_when_present(j, "cst_init_error_msg", v.cst_init_error_msg);
}

}  // namespace zelk
